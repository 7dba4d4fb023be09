// No Cursor agent outlives the application.

#include <chrono>
#include <thread>

#include "cursor_process_fixture.hpp"
#include "runtimes/cursor/shutdown.hpp"

namespace tavrin_vazi_lib::cursor {
namespace cursor_shutdown_test {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tavrin_test::run_task;

// Agents are tracked in two places of m_state: the processes table, keyed by thread, and the exit
// list, keyed by pid. The tests put agents in one or both, run the shutdown and compare its report
// with the processes really left alive.
class CursorShutdownTest : public tavrin_test::CursorFakeTest {
protected:
    void SetUp() override
    {
        CursorFakeTest::SetUp();
        // The wait for the table is kept short because one test holds the table on purpose and has
        // to sit through all of it.
        m_state->timeouts.exit_table_lock = 200ms;
        m_state->timeouts.exit_per_process = 1'000ms;
        // Each agent leaves a child in its group that would otherwise live on.
        scenario({ { { "on", "initialize" }, { "spawn_child_ms", 60'000 } } });
    }

    /// An agent with its child, entered in the table for `thread`.
    std::pair<std::shared_ptr<CursorProcess>, int> running_agent(const std::string& thread, bool in_table = true)
    {
        // The agent is entered in the exit list without any step here, which is why a process kept
        // out of the table can still be found by the shutdown.
        auto process = launch(CursorTurnContext { thread, "turn-" + thread, "full", true });
        // Callers must assert on the process before they read its pid, as a failed launch comes
        // back as a null pointer.
        if (!process)
            return { nullptr, 0 };
        // The scenario starts the child on "initialize", so this request has to be answered before
        // the log can name the child.
        auto initialized = request(process, "initialize", json::object());
        EXPECT_TRUE(initialized) << initialized.error();
        // Agents are started one after another, so the last logged child belongs to this one.
        auto children = logged("child");
        int child = children.empty() ? 0 : children.back().get<int>();
        if (in_table) {
            // The lock lasts only to the end of this block. Held any longer, it would keep the
            // shutdown from taking the table.
            auto table = m_state->processes->try_lock();
            EXPECT_TRUE(table);
            (**table)[thread] = process;
        }
        return { process, child };
    }

    static bool gone(int pid)
    {
        // Waits up to 300 times 10 ms, about 3 seconds. The children would live for 60 seconds, so
        // one that is gone by then was killed and did not simply run out.
        for (int i = 0; i < 300 && tavrin_test::process_alive(pid); ++i)
            std::this_thread::sleep_for(10ms);
        return !tavrin_test::process_alive(pid);
    }

    CursorExitReport shut_down() { return run_task(shut_down_cursor(m_state)); }

    /// Waits (bounded) until every agent's exit was confirmed and it left the exit list.
    bool exit_list_empty()
    {
        for (int i = 0; i < 500; ++i) {
            {
                // The inner block releases the mutex before the sleep, so that entries can be
                // removed between two looks.
                std::lock_guard lock(m_state->exit_processes->mutex);
                if (m_state->exit_processes->by_pid.empty())
                    return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST_F(CursorShutdownTest, with_no_agent_it_returns_at_once)
{
    auto report = shut_down();
    EXPECT_TRUE(report.table_taken);
    EXPECT_EQ(report.processes, 0u);
    EXPECT_EQ(report.killed_listed, 0u);
}

TEST_F(CursorShutdownTest, every_agent_in_the_table_is_stopped_with_its_children_and_the_table_left_empty)
{
    auto [first, first_child] = running_agent("a");
    auto [second, second_child] = running_agent("b");
    ASSERT_TRUE(first && second);
    auto report = shut_down();
    EXPECT_TRUE(report.table_taken);
    EXPECT_EQ(report.processes, 2u);
    EXPECT_EQ(report.stopped, 2u);
    // Agents stopped by way of the table are not counted a second time as killed from the list.
    EXPECT_EQ(report.killed_listed, 0u);
    // The lock taken here is a temporary and ends with the statement, which leaves the table free
    // for the second shutdown.
    EXPECT_TRUE(m_state->processes->try_lock().value()->empty());
    for (int pid : { static_cast<int>(*first->pid), static_cast<int>(*second->pid), first_child, second_child })
        EXPECT_TRUE(gone(pid)) << pid;
    // A second call finds nothing left to do.
    EXPECT_TRUE(exit_list_empty());
    auto again = shut_down();
    EXPECT_EQ(again.processes, 0u);
    EXPECT_EQ(again.killed_listed, 0u);
}

TEST_F(CursorShutdownTest, with_the_table_held_the_listed_agents_are_killed_all_the_same)
{
    auto [kept, kept_child] = running_agent("a");
    // One that never entered the table, as a model list's agent.
    auto [listing, listing_child] = running_agent("b", false);
    ASSERT_TRUE(kept && listing);
    // Held across the whole call, so the shutdown gives up on the table after 200 ms and has only
    // the exit list to go by.
    auto held = m_state->processes->try_lock();
    ASSERT_TRUE(held);
    auto report = shut_down();
    EXPECT_FALSE(report.table_taken);
    EXPECT_EQ(report.processes, 0u);
    // Both agents count, the one in the table and the one outside it, since the list knows each of
    // them by pid.
    EXPECT_EQ(report.killed_listed, 2u);
    for (int pid : { static_cast<int>(*kept->pid), static_cast<int>(*listing->pid), kept_child, listing_child })
        EXPECT_TRUE(gone(pid)) << pid;
    held->unlock();
    EXPECT_TRUE(exit_list_empty());
    // Only the list is checked this time. The first call never reached the table, so the entry for
    // "a" was not taken out by it.
    auto again = shut_down();
    EXPECT_EQ(again.killed_listed, 0u);
}

TEST_F(CursorShutdownTest, an_agent_whose_stop_fails_has_its_group_killed)
{
    auto [agent, child] = running_agent("a");
    ASSERT_TRUE(agent);
    // With this setting the child never reports its exit, so the orderly stop runs into its limit,
    // lowered to 300 ms below. The agent then counts under processes but not under stopped, and
    // both it and its child must still be gone.
    agent->child->set_misbehaviour(SharedChild::Misbehaviour::NeverExits);
    m_state->timeouts.exit_per_process = 300ms;
    auto report = shut_down();
    EXPECT_EQ(report.processes, 1u);
    EXPECT_EQ(report.stopped, 0u);
    EXPECT_TRUE(gone(static_cast<int>(*agent->pid)));
    EXPECT_TRUE(gone(child));
    // Put back so that what follows the test sees the child's exit as usual.
    agent->child->set_misbehaviour(SharedChild::Misbehaviour::None);
}

}
}
