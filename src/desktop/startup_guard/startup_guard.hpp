#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "desktop/startup_guard/startup_guard_state.hpp"

namespace tavrin_vazi_lib {

class ShellServices;

/// "tavrin.startup stage={} code={} elapsed_ms={}" followed by a line break.
std::string startup_line(std::string_view stage, std::string_view code, long long elapsed_ms);

}

namespace tavrin_vazi_lib::startup_guard {

/// How long the page has to report its start before the user is asked.
inline constexpr std::chrono::seconds render_deadline { 60 };

std::string_view stage_name(StartupStage stage);
/// The plain name ("hydration") or a one-entry object {"hydration": null}.
std::optional<StartupStage> parse_stage(const nlohmann::json& value);

/// Prints the "native-build" line.
void report_build_failure(ShellServices& services);
/// The stage line, the release-QA record and the native error message; the answer ends
/// the application (status 1) or, when a main window exists, asks it to close.
void report_setup_failure(ShellServices& services, std::string_view stage);

/// Creates the window's record; nothing (and no watching) when one already exists.
std::optional<std::uint64_t> create_record(StartupGuardState& state, ShellServices& services, std::string_view label);
void remove_record(StartupGuardState& state, std::string_view label, std::uint64_t token);
bool is_pending(StartupGuardState& state, std::string_view label, std::uint64_t token);

/// Arms the render deadline of the record: after 60 seconds on the services' clock the
/// deadline step runs on the main thread.
void watch_render_deadline(std::shared_ptr<StartupGuardState> state, ShellServices& services, std::string label,
    std::uint64_t token);
/// The deadline step: once per record, when it is still pending, the "deadline" line and
/// the still-opening dialog.
void deadline_step(std::shared_ptr<StartupGuardState> state, ShellServices& services, const std::string& label,
    std::uint64_t token);

/// `startup_ready` for the calling window: null.
nlohmann::json mark_ready(StartupGuardState& state, ShellServices& services, std::string_view label);
/// `startup_failed` for the calling window: null.
nlohmann::json mark_failed(StartupGuardState& state, ShellServices& services, std::string_view label, StartupStage stage);

}
