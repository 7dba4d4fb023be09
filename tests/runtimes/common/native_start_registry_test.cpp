/*
 * Checks the registry that allows one provider start per thread at a time. begin hands out a guard
 * that occupies the thread's slot until it is dropped, and cancel marks the running start as
 * stopping and returns its shared entry. settle_cancelled_start then waits on that entry until the
 * guard is gone or a limit passes. The order is therefore begin, cancel, guard drop, settled, and
 * a cancelled start keeps blocking its thread until the drop.
 */
#include "runtimes/common/native_start_registry.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "support/async_support.hpp"

namespace tavrin_vazi_lib {
namespace {

using tavrin_test::run_task;

const std::string settling = "A provider start is still settling in this thread. Wait before starting another turn.";
const std::string older = "The Stop request belongs to an older provider start; the current start was preserved.";

TEST(NativeStartRegistry, one_start_per_thread_until_its_guard_drops)
{
    auto registry = NativeStartRegistry::create();
    {
        // The guard must stay in a named variable: a temporary would be dropped at the end of the
        // statement and free t1 before the second begin.
        auto first = registry->begin("t1", "turn-1", std::nullopt);
        ASSERT_TRUE(first);
        auto second = registry->begin("t1", "turn-2", std::nullopt);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), settling);
        EXPECT_TRUE(registry->begin("t2", "turn-3", std::nullopt)); // other threads never block
    }
    // The inner scope has ended, so the guard of turn-1 is gone and the slot is free again.
    EXPECT_TRUE(registry->begin("t1", "turn-4", std::nullopt));
}

TEST(NativeStartRegistry, cancel_matches_the_expected_ids)
{
    struct Case {
        std::optional<std::string> entry_request;
        // An expected id of nullopt matches whatever the entry holds. A given id must be equal, so
        // expecting r1 from an entry without a request id is refused.
        std::optional<std::string> expected_turn;
        std::optional<std::string> expected_request;
        bool refused;
    };
    const Case cases[] = {
        { std::nullopt, std::nullopt, std::nullopt, false },
        { "r1", std::nullopt, std::nullopt, false },
        { "r1", "turn", "r1", false },
        { "r1", "other-turn", std::nullopt, true },
        { "r1", std::nullopt, "r2", true },
        { std::nullopt, std::nullopt, "r1", true }, // the entry has none
    };
    for (const auto& c : cases) {
        auto registry = NativeStartRegistry::create();
        // The guard has to live through the whole iteration, because identity and the blocked
        // begin below both depend on the entry still being registered.
        auto guard = registry->begin("t", "turn", c.entry_request);
        auto cancelled = registry->cancel("t", c.expected_turn, c.expected_request);
        if (c.refused) {
            ASSERT_FALSE(cancelled);
            EXPECT_EQ(cancelled.error(), older);
            // A refused cancel must not change the entry: the start stays current and its phase
            // stays "starting".
            EXPECT_TRUE(guard->assert_current());
            EXPECT_STREQ(registry->identity("t")->phase, "starting");
        } else {
            ASSERT_TRUE(cancelled);
            // The result has two layers: the outer one says that the ids matched, the inner one is
            // the entry, which is null when the thread had no start.
            ASSERT_TRUE(*cancelled);
            EXPECT_EQ(guard->assert_current().error(), "The provider start was stopped before model dispatch.");
            auto identity = registry->identity("t");
            EXPECT_STREQ(identity->phase, "stopping");
            EXPECT_EQ(identity->turn_id, "turn");
            EXPECT_EQ(identity->start_request_id, c.entry_request);
            // A stopping start still blocks a new one.
            EXPECT_FALSE(registry->begin("t", "next", std::nullopt));
        }
    }
}

TEST(NativeStartRegistry, cancel_without_a_start_answers_nothing_and_settles_at_once)
{
    auto registry = NativeStartRegistry::create();
    auto cancelled = registry->cancel("t", std::nullopt, std::nullopt);
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(*cancelled);
    EXPECT_FALSE(registry->identity("t"));
    // The null entry from such a cancel can be passed straight on; there is nothing to wait for,
    // so it counts as settled.
    EXPECT_TRUE(run_task(settle_cancelled_start(nullptr)));
}

TEST(NativeStartRegistry, settle_waits_for_the_guard_and_reports_a_recorded_cutoff_error)
{
    auto registry = NativeStartRegistry::create();
    // The optional lets the other thread end the guard's life at a chosen moment.
    auto guard = std::make_optional(*registry->begin("t", "turn", std::nullopt));
    auto entry = *registry->cancel("t", std::nullopt, std::nullopt);
    // Recorded before the guard drops, so the error is in place when the waiting settle wakes up.
    guard->record_cutoff_error("kill failed");
    std::thread finisher([&] {
        // The pause gives settle time to begin waiting, so the drop normally arrives during the
        // wait and not before it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        guard.reset();
    });
    auto settled = run_task(settle_cancelled_start(entry));
    // Joined before the first ASSERT, because a failing ASSERT returns from the test and
    // destroying a joinable std::thread terminates the process.
    finisher.join();
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error(), "The cancelled provider start settled with an unconfirmed cutoff: kill failed");
    EXPECT_TRUE(entry->finished());
    EXPECT_TRUE(registry->begin("t", "turn-2", std::nullopt));
}

TEST(NativeStartRegistry, settle_succeeds_for_a_start_that_finished_normally)
{
    auto registry = NativeStartRegistry::create();
    // Declared outside the scope because the shared entry has to outlive the guard and the
    // registry's own hold on it.
    std::shared_ptr<NativeStartEntry> entry;
    {
        auto guard = registry->begin("t", "turn", "req");
        entry = *registry->cancel("t", "turn", "req");
    }
    EXPECT_TRUE(run_task(settle_cancelled_start(entry)));
}

TEST(NativeStartRegistry, a_start_that_never_finishes_is_reported_unsettled_at_the_limit)
{
    auto registry = NativeStartRegistry::create();
    // Held until the test ends, so the entry cannot finish and the wait has to run into its limit.
    auto guard = registry->begin("t", "turn", std::nullopt);
    auto entry = *registry->cancel("t", std::nullopt, std::nullopt);
    auto started = std::chrono::steady_clock::now();
    auto settled = run_task(settle_cancelled_start(entry, std::chrono::milliseconds(200)));
    // The bound is 10 ms below the 200 ms limit to leave room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(190));
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error(), "The pending provider start is cancelled but has not settled; its cutoff remains unconfirmed.");
    // Reaching the limit does not free the thread; the unfinished start still holds its slot.
    EXPECT_FALSE(registry->begin("t", "turn-2", std::nullopt));
}

TEST(NativeStartRegistry, an_old_guard_never_removes_a_newer_entry)
{
    auto registry = NativeStartRegistry::create();
    auto first = registry->begin("t", "turn-1", std::nullopt);
    // Taken before the guard is moved from, so that the stale guard below can be built around the
    // very same entry.
    auto entry = first->entry();
    // Simulate the map having moved on (e.g. the entry was replaced) by finishing twice:
    // the first drop removes its own entry, a new start takes the slot, and a second,
    // stale finish of the first entry must leave the new one alone.
    { auto moved = std::move(*first); }
    auto second = registry->begin("t", "turn-2", std::nullopt);
    ASSERT_TRUE(second);
    { NativeStartGuard stale("t", registry, entry); }
    // The stale guard has been dropped by now. Removal by thread id alone would have deleted
    // turn-2, so the drop has to compare the entry as well.
    auto identity = registry->identity("t");
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->turn_id, "turn-2");
}

}
}
