/*
 * Checks SharedState, which keeps one shared object per C++ type and finds it by type alone, first
 * with the objects that register_initial_state puts in and then with a type added later.
 */
#include "app/initial_state.hpp"
#include "ipc/shared_state.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "desktop/close_guard/close_guard_state.hpp"
#include "persistence/state_db_fwd.hpp"
#include "provider_auth/provider_auth_state.hpp"
#include "runtimes/common/runtime_state.hpp"

namespace tavrin_vazi_lib {
namespace {

TEST(SharedState, one_object_per_type_found_from_any_thread)
{
    SharedState state;
    register_initial_state(state);
    auto runtime = state.try_get<RuntimeState>();
    ASSERT_NE(runtime, nullptr);
    EXPECT_NE(state.try_get<provider_auth::ProviderAuthState>(), nullptr);
    EXPECT_NE(state.try_get<close_guard::CloseGuardState>(), nullptr);

    // A second registration keeps the first object.
    EXPECT_FALSE(state.manage(std::make_shared<RuntimeState>()));
    EXPECT_EQ(state.try_get<RuntimeState>(), runtime);

    std::vector<std::thread> threads;
    std::atomic<int> same { 0 };
    // Each of the 8 threads makes 1000 lookups and adds 1 when the pointer is the first one, so a
    // single wrong answer leaves the sum below 8000.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 1000; ++j)
                same += state.try_get<RuntimeState>() == runtime;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(same.load(), 8000);
}

// A type known only to this test, so register_initial_state cannot have put one in.
struct LaterHandle {
    int value = 42;
};

TEST(SharedState, a_handle_registered_later_is_absent_until_then)
{
    SharedState state;
    register_initial_state(state);
    EXPECT_EQ(state.try_get<LaterHandle>(), nullptr);
    EXPECT_TRUE(state.manage(std::make_shared<LaterHandle>()));
    ASSERT_NE(state.try_get<LaterHandle>(), nullptr);
    EXPECT_EQ(state.try_get<LaterHandle>()->value, 42);
}

}
}
