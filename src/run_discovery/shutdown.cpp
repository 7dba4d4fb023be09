/*
 * Stops the requests still registered at exit by draining the registry, then signalling, killing
 * and cleaning up entry by entry, and finally deletes the retained workspaces.
 */
#include "run_discovery/shutdown.hpp"

#include <unistd.h>

#include "base/process/process_tree.hpp"
#include "run_discovery/run_discovery_state.hpp"

namespace tavrin_vazi_lib::run_discovery {

// A pid can be reused after its process ends; the parent and the start time tell the recorded
// child from a newcomer with the same number.
bool is_same_helper_child(const HelperProcessRecord& record)
{
    auto identity = process_identity(record.pid);
    return identity && identity->parent == static_cast<std::uint32_t>(::getpid()) && record.start_time != 0
        && identity->start_time == record.start_time;
}

void shutdown_helper_requests_at_exit(RunDiscoveryState& state)
{
    for (auto& [id, entry] : state.drain_active()) {
        entry->cancelled.store(true);
        entry->cancel.signal();
        std::optional<HelperProcessRecord> process;
        {
            std::lock_guard lock(entry->process_lock);
            // Copied so that `process_lock` is not held during the kill.
            process = entry->process;
        }
        if (process && is_same_helper_child(*process))
            (void)kill_process_tree(static_cast<std::int32_t>(process->pid));
        std::optional<std::filesystem::path> workspace;
        {
            std::lock_guard lock(entry->workspace_lock);
            workspace = std::exchange(entry->workspace, std::nullopt);
        }
        // Comes after the kill, and a failure here is not tried again.
        if (workspace && is_discovery_workspace(*workspace))
            (void)remove_workspace_tree(*workspace);
    }
    auto retained = state.take_retained_workspaces();
    remove_retained_workspaces(retained);
}

}
