#pragma once

// Explicit auto-compaction windows and native sub-agent mode: checked here, then turned
// into a "--settings" document, environment changes and one flag of the Claude Zedi
// command being built.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/process/child_process.hpp"

namespace tavrin_vazi_lib {

/// The model family a compaction window applies to ("claude-sonnet-5-5"...), or none for a
/// model Claude Zedi keeps no separate window for (an unknown name, provider default).
std::optional<std::string> claude_compaction_model_key(std::string_view model);

/// The settings document for the windows given ({autoCompactEnabled, and autoCompactWindow
/// or modelSettings}), none without any window, or the refusal sentence. The child model
/// and window are those of native sub-agents and are given only in that mode.
std::expected<std::optional<nlohmann::json>, std::string> claude_compaction_settings(std::string_view parent_model,
    std::optional<std::uint64_t> parent_window, const std::optional<std::string>& child_model,
    std::optional<std::uint64_t> child_window);

/// With a settings document: removes the inherited variables that would override it and
/// passes it with "--settings". Without one: changes nothing.
void configure_claude_compaction(process::Command& command, const std::optional<nlohmann::json>& settings);

/// Checks the native sub-agent model and window; `haiku55` is whether the installed Claude
/// Zedi passed the Haiku 5.5 gate. Nothing, or the refusal sentence.
std::expected<void, std::string> validate_claude_native_options(
    const std::optional<std::string>& child_model, std::optional<std::uint64_t> child_window, bool haiku55);

/// Native sub-agents: one level deep, at most `concurrency` at a time (6 when none, held
/// to 1..24), Claude Zedi's own agents on, teams and forks off, background work as the
/// installed version allows, and the child model when one is chosen.
void configure_claude_native_agents(process::Command& command, std::optional<std::uint64_t> concurrency,
    const std::optional<std::string>& child_model, bool native_background);

/// Tavrin Zedi's own sub-agents: Claude Zedi's built-in agents, teams and forks off.
void configure_claude_agents_disabled(process::Command& command);

}
