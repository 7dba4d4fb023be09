#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "runtimes/common/runtime_discovery.hpp"

namespace tavrin_vazi_lib {

/// The Codex status label: "ChatGPT app", "Custom path" or "Codex CLI".
std::string runtime_source(const std::filesystem::path& codex);

/// How Codex was installed: "Custom path", "Official installer", "ChatGPT app", "npm",
/// "Homebrew" or "Codex CLI".
std::string codex_update_source(const std::filesystem::path& codex, const std::optional<OfficialCodexSelection>& official);

/// How Claude Zedi was installed: "Custom path", "Native installer", "Homebrew", "npm",
/// "WinGet" or "Claude Zedi".
std::string claude_runtime_source(const std::filesystem::path& claude);

}
