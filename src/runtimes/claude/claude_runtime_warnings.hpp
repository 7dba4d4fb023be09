#pragma once

// Launch options that rely on newer Claude Zedi releases are gated by the version it
// reports for --version, compared with fixed minimum versions.

#include <optional>
#include <string>
#include <string_view>

#include "runtimes/common/claude_version_gates.hpp"

namespace tavrin_vazi_lib {

/// Whether the installed Claude Zedi has a feature: supported, unsupported, or unknown
/// (`VersionGate::Undecided`) when its version text cannot be read.
using ClaudeVersionSupport = VersionGate;

/// The gate for a minimum version 2.1.`patch` given a --version text: its first word
/// without one leading "v", compared by semantic-version precedence.
ClaudeVersionSupport claude_version_support(const std::optional<std::string_view>& version, unsigned patch);

ClaudeVersionSupport claude_prompt_snapshot_version_support(const std::optional<std::string_view>& version);
ClaudeVersionSupport claude_native_subagent_version_support(const std::optional<std::string_view>& version);
ClaudeVersionSupport claude_model_compaction_version_support(const std::optional<std::string_view>& version);
ClaudeVersionSupport claude_haiku55_version_support(const std::optional<std::string_view>& version);
ClaudeVersionSupport claude_native_background_version_support(const std::optional<std::string_view>& version);

/// The warnings of the Claude runtime status for the installed version: `extra` first,
/// then an unverifiable version and missing wrap-up support, joined by single spaces.
/// Nothing when there is nothing to say.
std::optional<std::string> claude_runtime_warnings(
    const std::optional<std::string>& version, const std::optional<std::string>& extra);

}
