/*
 * Ends the running Claude turns when the application exits. The registry is emptied first, then
 * each turn gets a bounded cut-off, and a child that is still running afterwards has its process
 * tree killed. If the registry or a child is locked by someone else, the separate exit list of
 * processes is used instead, since it needs neither lock.
 */
#include "runtimes/claude/shutdown.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_runtime.hpp"
#include "base/process/process_tree.hpp"
#include "ipc/shared_state.hpp"
#include "runtimes/claude/claude_state.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

/// Kills the process tree of every listed process still confirmed as the application's own child.
void kill_listed_processes(ClaudeState& claude)
{
    // Works on a copy, so the list's mutex is not held while processes are checked and killed.
    std::map<std::string, ClaudeExitProcess> listed;
    {
        std::lock_guard lock(claude.exit_processes.mutex);
        listed = claude.exit_processes.by_turn;
    }
    for (const auto& [turn_id, process] : listed) {
        // The start time is compared along with the pid, because a pid alone may have been reused
        // by an unrelated process.
        if (is_confirmed_child(process.pid, process.start_time))
            (void)kill_process_tree(static_cast<std::int32_t>(process.pid));
    }
}

}

asio::awaitable<std::optional<std::vector<std::shared_ptr<ClaudeTurn>>>> take_claude_turns_for_exit(ClaudeState& claude)
{
    auto locking = claude.turns.try_lock_for(claude.timeouts.exit_registry_lock);
    auto registry = co_await std::move(locking);
    if (!registry)
        co_return std::nullopt;
    std::vector<std::shared_ptr<ClaudeTurn>> turns;
    // The pointers are moved out and the registry cleared under the same lock, so no one sees the
    // emptied entries.
    for (auto& [thread_id, turn] : **registry)
        turns.push_back(std::move(turn));
    (*registry)->clear();
    co_return turns;
}

asio::awaitable<bool> cut_off_claude_turn_for_exit(std::shared_ptr<ClaudeTurn> turn, std::chrono::milliseconds limit)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto cutting = turn->cut_off();
    // The first to finish cancels the other; index 0 is the cut-off, index 1 the timer. A cut-off
    // that ends in time but with an error still gives false.
    auto first = co_await (std::move(cutting) || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 0 && std::get<0>(first).has_value();
}

asio::awaitable<ClaudeExitReport> shut_down_claude(std::shared_ptr<ClaudeState> claude)
{
    ClaudeExitReport report;
    auto taking = take_claude_turns_for_exit(*claude);
    auto taken = co_await std::move(taking);
    if (!taken) {
        kill_listed_processes(*claude);
        report.killed_listed = true;
        co_return report;
    }
    report.turns = taken->size();
    bool child_held = false;
    for (auto& turn : *taken) {
        auto cutting = cut_off_claude_turn_for_exit(turn, claude->timeouts.exit_per_turn);
        bool confirmed = co_await std::move(cutting);
        if (confirmed) {
            ++report.confirmed;
            continue;
        }
        // Only tried: a reader or a stop holding the child may itself be stuck.
        auto access = turn->child->try_lock();
        if (!access) {
            ++report.skipped;
            child_held = true;
            continue;
        }
        auto polled = (**access).try_wait();
        // Kills only when the poll worked and found no exit status; a failed poll or an ended
        // child is left alone.
        if (polled && !*polled) {
            if (auto pid = (**access).id())
                (void)kill_process_tree(*pid);
        }
    }
    taken->clear();
    // One held child is enough to go through the whole exit list, not just the skipped turns.
    if (child_held) {
        kill_listed_processes(*claude);
        report.killed_listed = true;
    }
    co_return report;
}

void shutdown_claude_at_exit(SharedState& state)
{
    auto claude = state.try_get<ClaudeState>();
    if (!claude)
        return;
    // Runs the task to its end on the calling thread, so exit does not go on before the turns were
    // handled.
    block_on(shut_down_claude(std::move(claude)));
}

}
