#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin_vazi_lib::project_git {

/// The search path given to child tools: the inherited entries, then the home folder's
/// tool folders, then the system's. Only absolute folders are kept: an empty or relative
/// entry would mean the current folder (the user's project), letting a file there run in
/// place of a tool. Absent when an entry itself contains ":".
std::optional<std::string> tool_search_path(
    const std::optional<std::string>& inherited, const std::optional<std::filesystem::path>& home);

/// Appends `path` unless a path equal to it component by component is already listed.
void push_unique_path(std::vector<std::filesystem::path>& paths, const std::filesystem::path& path);

/// Equal component by component: doubled and trailing separators and "." make no difference.
bool same_path(const std::filesystem::path& left, const std::filesystem::path& right);

/// Joins the entries with ":"; absent when an entry contains ":".
std::optional<std::string> join_search_path(const std::vector<std::filesystem::path>& entries);

}
