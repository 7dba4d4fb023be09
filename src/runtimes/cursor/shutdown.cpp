#include "runtimes/cursor/shutdown.hpp"

#include <map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async_runtime.hpp"
#include "base/process/process_sweep.hpp"
#include "base/process/process_tree.hpp"
#include "base/shared_outcome.hpp"
#include "ipc/shared_state.hpp"
#include "runtimes/cursor/cursor_process.hpp"
#include "runtimes/cursor/cursor_state.hpp"

namespace tavrin_vazi_lib::cursor {

namespace asio = boost::asio;

namespace {

using CursorStopOutcome = std::expected<void, std::string>;

/// Runs the stop on its own task, so a stop stuck on a held child never holds the exit up.
asio::awaitable<bool> stop_cursor_process_within(std::shared_ptr<CursorProcess> process, std::chrono::milliseconds limit)
{
    auto [outcome, setter] = process::SharedOutcome<CursorStopOutcome>::make();
    auto stopping = [](std::shared_ptr<CursorProcess> stopped, process::OutcomeSetter<CursorStopOutcome> done) -> asio::awaitable<void> {
        auto running = stopped->stop();
        auto result = co_await std::move(running);
        done.set(std::move(result));
    };
    asio::co_spawn(AsyncRuntime::shared().executor(), stopping(process, std::move(setter)), asio::detached);
    auto waiting = outcome.wait_for(limit);
    auto finished = co_await std::move(waiting);
    co_return finished && finished->has_value();
}

/// Kills the group of every listed agent the process table still says is ours.
std::size_t kill_listed_cursor_processes(CursorExitList& list)
{
    std::map<std::uint32_t, CursorExitProcess> listed;
    {
        std::lock_guard lock(list.mutex);
        listed = list.by_pid;
    }
    std::size_t killed = 0;
    for (const auto& [pid, entry] : listed) {
        if (!is_confirmed_child(pid, entry.start_time))
            continue;
        pid_t group = static_cast<pid_t>(pid);
        process::sweep_group(group);
        if (kill_process_tree(static_cast<std::int32_t>(pid)))
            ++killed;
    }
    return killed;
}

}

asio::awaitable<CursorExitReport> shut_down_cursor(std::shared_ptr<CursorState> cursor)
{
    CursorExitReport report;
    std::vector<std::shared_ptr<CursorProcess>> taken;
    {
        auto locking = cursor->processes->try_lock_for(cursor->timeouts.exit_table_lock);
        auto table = co_await std::move(locking);
        if (table) {
            report.table_taken = true;
            for (auto& [thread_id, process] : **table)
                taken.push_back(std::move(process));
            (*table)->clear();
        }
    }
    report.processes = taken.size();
    for (auto& process : taken) {
        auto stopping = stop_cursor_process_within(process, cursor->timeouts.exit_per_process);
        bool stopped = co_await std::move(stopping);
        if (stopped) {
            ++report.stopped;
            continue;
        }
        // Only tried: whoever holds the child may itself be stuck.
        auto access = process->child->try_lock();
        if (!access)
            continue;
        auto polled = process->child->try_wait(*access);
        if (polled && !*polled) {
            if (auto pid = (**access).id()) {
                pid_t group = *pid;
                process::sweep_group(group);
                (void)kill_process_tree(*pid);
            }
        }
    }
    taken.clear();
    // Agents the table did not give up, and those that never entered it, are found by id:
    // none may go on working on the user's files after the application.
    report.killed_listed = kill_listed_cursor_processes(*cursor->exit_processes);
    co_return report;
}

void shutdown_cursor_at_exit(SharedState& state)
{
    auto cursor = state.try_get<CursorState>();
    if (!cursor)
        return;
    block_on(shut_down_cursor(std::move(cursor)));
}

}
