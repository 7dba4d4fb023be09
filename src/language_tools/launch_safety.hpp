#pragma once

// What a server process may get and where it may come from: a cleared environment with a
// short allow-list and a computed search path, and no executable, script or TypeScript SDK
// inside the project it serves.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/process/child_process.hpp"
#include "language_tools/launches.hpp"

namespace tavrin_vazi_lib::language_tools {

/// The child-process description of a launch: cleared environment, piped input and output,
/// standard error discarded. The child does not lead a group of its own unless the caller asks.
process::Command command(const LaunchSpec& launch, const std::filesystem::path& working_folder);
/// The search-path entries for an executable: its own folder, the runtimes' folders, fixed ones.
std::vector<std::string> server_search_path(const std::filesystem::path& executable);
/// Refuses a launch whose files cannot be resolved or resolve inside the project.
std::expected<void, std::string> validate_launch_project(const LaunchSpec& launch, const std::filesystem::path& project);
/// The files of a TypeScript SDK folder to check; nothing when it cannot be listed or is too large.
std::optional<std::vector<std::filesystem::path>> sdk_inventory(const std::filesystem::path& folder);
bool all_launches_valid(const std::vector<LaunchSpec>& launches, const std::filesystem::path& project);
/// Whether a thread with this permission may use the tool ("full" allows every tool).
bool server_allowed_in_mode(std::string_view id, std::string_view permission);
/// The ids not disabled and, given a permission, allowed in it (ascending order).
std::vector<std::string> selected_tool_ids(const std::set<std::string>& ids, const std::map<std::string, bool>& enabled,
    const std::optional<std::string>& permission);

}
