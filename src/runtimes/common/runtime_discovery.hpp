#pragma once

// Finding the agent runtimes on the user's machine: the search path given to child
// runtimes, lookups on PATH and through the login shell, the identity of an executable,
// the bounded --version probe, the official Codex installation and the two resolvers.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtimes/common/runtime_discovery_types.hpp"

namespace tavrin_vazi_lib {

struct RuntimeState;

/// The official Codex installation.
struct OfficialCodexSelection {
    std::filesystem::path executable;
    /// The executable first, then the Codex home's "packages/standalone/current".
    std::vector<std::filesystem::path> paths;
};

/// The home folder the core uses, or none when it cannot be determined.
std::optional<std::filesystem::path> runtime_home();

/// The search path for a runtime child: its own folders, the tool search path, then the
/// home folder's tool folders. Absent when an entry contains ":" (leave PATH alone then).
std::optional<std::string> runtime_path(const std::filesystem::path& executable, const std::optional<std::filesystem::path>& home);

/// The first regular file named `name` in the absolute folders of the process's PATH.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

/// Appends `path` unless an equal path (component by component) is listed already.
void push_candidate(std::vector<std::filesystem::path>& candidates, const std::filesystem::path& path);

/// The variable's raw value when set and not blank after trimming.
std::optional<std::string> non_blank_env(const char* name);

/// An environment variable's value; absent when it is not set.
std::optional<std::string> env_value(const char* name);

/// TAVRIN_VAZI_CODEX_PATH, or BRENVOLT_CODEX_PATH only when that is unset; empty counts as set.
std::optional<std::string> codex_runtime_override();
/// TAVRIN_VAZI_CLAUDE_PATH, or BRENVOLT_CLAUDE_PATH only when that is unset.
std::optional<std::string> claude_runtime_override();

std::optional<OfficialCodexSelection> official_codex_selection();

/// True when the path, following links, names an existing regular file.
bool is_regular_file_path(const std::filesystem::path& path);

/// The path the user's login shell reports for `name` (passed as an argument, never
/// spliced into the shell's command text), or nothing. Bounded by 3 seconds.
boost::asio::awaitable<std::optional<std::filesystem::path>> login_shell_command_path(std::string name);

boost::asio::awaitable<ExecutableIdentity> executable_identity(std::filesystem::path path);

/// The trimmed standard output of `path --version`, or nothing. Bounded by 10 seconds.
boost::asio::awaitable<std::optional<std::string>> runtime_version_output(std::filesystem::path path);

/// The executable with the version it answers, or nothing; an executable unchanged since it
/// answered (same identity) is not run again.
boost::asio::awaitable<std::optional<CodexRuntimeResolution>> probe_codex_runtime(std::filesystem::path path);

boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> resolve_claude_executable();
boost::asio::awaitable<std::expected<CodexRuntimeResolution, std::string>> resolve_codex_executable(RuntimeState& state);

/// Empties the Claude Zedi executable cache, so the next use resolves afresh.
boost::asio::awaitable<void> clear_claude_binary_cache();
/// Empties the Codex executable cache of `state`.
boost::asio::awaitable<void> clear_codex_executable_cache(RuntimeState& state);

}
