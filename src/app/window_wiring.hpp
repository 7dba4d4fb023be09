#pragma once

// The release-QA pieces that work on the running shell: the main window's start-up probe
// script and navigation guard, the control channel's poll loop with its main-thread
// actions, and the disposal of the profile's web-view store in the maintenance window.

#include <memory>
#include <string>
#include <string_view>

#include "release_qa/control_request.hpp"

namespace tavrin_vazi_lib {
class ShellServices;
class SharedState;
}

namespace tavrin_vazi_lib::close_guard {
struct CloseGuardState;
}

namespace tavrin_vazi_lib::release_qa {

struct ReleaseQaProfile;

/// The label of the window the store disposal runs in.
inline constexpr std::string_view maintenance_window_label = "release-qa-cleanup";

/// The script added to the release-QA main window: it records the profile in the page's
/// local storage and reports what it found there through `release_qa_renderer_probe`.
std::string renderer_probe_script(const ReleaseQaProfile& profile);

/// The release-QA main window may show only the application's own origin (scheme, host
/// and port exactly).
bool main_window_navigation_allowed(std::string_view uri);

/// The maintenance window may show only "about:blank".
bool maintenance_navigation_allowed(std::string_view uri);

/// Shows and focuses the main window after checking its title; on the main thread. A
/// failure is recorded and ends the run with status 78.
void focus_main_window(const ReleaseQaProfile& profile, ShellServices& services);

/// The control channel: reads "request.json" on each poll and hands the accepted
/// actions to the main thread.
class ControlChannelTask {
public:
    ControlChannelTask(const ReleaseQaProfile& profile, ShellServices& services,
        std::shared_ptr<close_guard::CloseGuardState> close_state, const ProfileSystem& system = ProfileSystem::real());

    /// Takes a request left from before as seen and writes "control-ready".
    void start();
    /// One poll; false once the channel has ended the run.
    bool poll_once();

private:
    const ReleaseQaProfile& m_profile;
    ShellServices& m_services;
    std::shared_ptr<close_guard::CloseGuardState> m_close_state;
    ControlChannel m_channel;
};

/// Starts the control channel on the asynchronous runtime, polling every 200 ms for the
/// life of the process. Does nothing outside release-QA mode.
void start_control_channel(const std::shared_ptr<SharedState>& state, ShellServices& services);

/// The disposal of the profile's web-view store, handed the maintenance window; on the
/// main thread. The removal runs on the blocking pool within its time limit, and the
/// process then ends: status 0 only when the store is verified absent.
void dispose_webview_store(const ReleaseQaProfile& profile, ShellServices& services);

}
