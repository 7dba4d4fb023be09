#include "base/async_runtime.hpp"

#include <optional>
#include <string>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tavrin_vazi_lib {
namespace {

// Work that owns heap memory must be destroyed exactly once; the sanitizer build
// reports a double free otherwise.
TEST(RunBlocking, work_that_owns_memory_runs_and_is_released_once)
{
    AsyncRuntime runtime(2, 2);
    auto task = [&runtime]() -> boost::asio::awaitable<std::string> {
        std::string word = "a word long enough to live on the heap";
        std::optional<std::string> language = std::string("a language tag long enough for the heap");
        // Named, not temporaries: g++ 12 also destroys a non-trivial temporary inside a
        // co_await expression twice.
        auto join = [word = std::move(word), language = std::move(language)] { return word + " / " + *language; };
        auto joined = co_await run_blocking(runtime, std::move(join));
        auto discard = [owned = std::string(64, 'x')] { (void)owned; };
        co_await run_blocking(runtime, std::move(discard));
        co_return joined;
    };
    for (int i = 0; i < 20; ++i) {
        auto answer = boost::asio::co_spawn(runtime.executor(), task(), boost::asio::use_future);
        EXPECT_EQ(answer.get(), "a word long enough to live on the heap / a language tag long enough for the heap");
    }
    runtime.shutdown();
}

}
}
