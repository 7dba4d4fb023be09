#include "app/exit_events.hpp"

#include <chrono>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/child_agent_state.hpp"
#include "agents/shutdown.hpp"
#include "base/process/child_lifetime.hpp"
#include "git/git_workspace/git_process_scope.hpp"
#include "ipc/shared_state.hpp"
#include "ipc/shell_services.hpp"
#include "release_qa/event_log.hpp"
#include "release_qa/release_qa.hpp"
#include "run_discovery/run_discovery_state.hpp"
#include "run_discovery/shutdown.hpp"
#include "runtimes/claude/shutdown.hpp"
#include "runtimes/codex/shutdown.hpp"
#include "runtimes/cursor/shutdown.hpp"
#include "transcription/live_dictation.hpp"
#include "transcription/transcription_state.hpp"

namespace tavrin_vazi_lib {

using nlohmann::json;

namespace {

std::mutex g_observer_mutex;
std::function<void(std::string_view)> g_observer;

void observe(std::string_view step)
{
    std::lock_guard lock(g_observer_mutex);
    if (g_observer)
        g_observer(step);
}

bool is_plain_quit(const platform::RunEvent& event)
{
    return event.kind == platform::RunEventKind::ExitRequested && event.code.value_or(0) == 0;
}

}

void set_shutdown_observer(std::function<void(std::string_view step)> observer)
{
    std::lock_guard lock(g_observer_mutex);
    g_observer = std::move(observer);
}

void handle_run_event(SharedState& state, ShellServices& services, platform::RunEvent& event)
{
    // 1. A plain quit lets the close guard decide through the main window's close request.
    if (is_plain_quit(event) && services.has_window("main") && services.request_close("main")) {
        event.prevent_exit = true;
        return;
    }

    // 2. Release-QA records.
    if (const auto* profile = release_qa::active_profile()) {
        if (is_plain_quit(event) && profile->dispose_pending.exchange(false)) {
            release_qa::append_record("webview-dispose-deferred",
                json { { "webviewStoreId", profile->webview_store_id_text() }, { "maintenancePassRequired", true },
                    { "rootRemovalRequired", true } });
        }
        if (event.kind == platform::RunEventKind::Exit)
            release_qa::append_record("exit", json::object());
    }

    // 3. Shutdown.
    run_shutdown(state);
    if (event.kind == platform::RunEventKind::Exit)
        observe("exit-status " + std::to_string(event.code.value_or(0)));
}

void run_shutdown(SharedState& state)
{
    // First a Git run (a hook that hangs included) is stopped the way Git can clean up after
    // itself (its lock files), before anything kills it outright; what a crash leaves is
    // killed with its group by the process layer.
    git_workspace::stop_git_runs_at_exit();
    // The runtimes' own stops kill their process groups; what a runtime started in a
    // session of its own (a tool command) is only reached through its parent links, which
    // those stops would cut. So every child meant to end with the application, and all
    // below it, is killed first; the stops below then confirm their ends.
    process::end_kept_children(std::chrono::seconds(1));
    shutdown_codex_at_exit(state);
    observe("codex");
    shutdown_claude_at_exit(state);
    observe("claude");
    cursor::shutdown_cursor_at_exit(state);
    observe("cursor");
    if (auto sessions = state.try_get<agents::ChildAgentState>())
        agents::shutdown_bridge_sessions_at_exit(*sessions);
    observe("bridge-sessions");
    if (auto requests = state.try_get<run_discovery::RunDiscoveryState>())
        run_discovery::shutdown_helper_requests_at_exit(*requests);
    observe("helper-requests");
}

void handle_window_destroyed(SharedState& state, std::string_view label)
{
    if (auto transcription = state.try_get<transcription::TranscriptionState>())
        transcription::stop_live_dictation_of_window(*transcription, label);
}

}
