#include "runtimes/common/claude_version_gates.hpp"

#include <gtest/gtest.h>

#include "runtime_fixture.hpp"
#include "runtimes/common/runtime_discovery.hpp"
#include "support/async_support.hpp"

namespace tavrin_vazi_lib {
namespace {

using tavrin_test::run_task;

TEST(ClaudeVersionVerified, needs_a_fresh_entry_for_this_executable_with_the_haiku_gate)
{
    tavrin_test::RuntimeMachine machine;
    auto claude = tavrin_test::install_fake_runtime(machine.root.path() / "claude", "2.1.300");
    auto other = tavrin_test::install_fake_runtime(machine.root.path() / "other-claude", "2.1.300");
    ClaudeVersionGateCache cache;
    EXPECT_FALSE(run_task(claude_version_verified(cache, claude))); // nothing cached

    auto store = [&](ClaudeVersionGates gates) {
        run_task([&]() -> boost::asio::awaitable<void> {
            auto entry = co_await cache.lock();
            *entry = gates;
        }());
    };
    ClaudeVersionGates gates;
    gates.identity = run_task(executable_identity(claude));
    gates.checked_at = std::chrono::steady_clock::now();
    gates.prompt_snapshot = VersionGate::Supported;
    gates.haiku55 = VersionGate::Supported;
    store(gates);
    EXPECT_TRUE(run_task(claude_version_verified(cache, claude)));
    EXPECT_FALSE(run_task(claude_version_verified(cache, other)));

    gates.haiku55 = VersionGate::Unsupported;
    store(gates);
    EXPECT_FALSE(run_task(claude_version_verified(cache, claude)));

    gates.haiku55 = VersionGate::Supported;
    gates.prompt_snapshot = VersionGate::Undecided;
    gates.checked_at = std::chrono::steady_clock::now() - std::chrono::seconds(31);
    store(gates);
    EXPECT_FALSE(run_task(claude_version_verified(cache, claude))); // undecided entries expire
    gates.checked_at = std::chrono::steady_clock::now();
    store(gates);
    EXPECT_TRUE(run_task(claude_version_verified(cache, claude)));
}

}
}
