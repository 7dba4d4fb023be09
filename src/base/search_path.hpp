#pragma once

// Search paths (the ":"-separated folder lists of PATH) and the lookup of a program name in
// one. Only absolute folders ever count: an empty or relative entry would mean the current
// folder (for a child, often the user's project), letting a file there run in place of a tool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_vazi_lib {

/// Equal component by component: doubled and trailing separators and "." make no difference.
bool same_path(const std::filesystem::path& left, const std::filesystem::path& right);

/// Appends `path` unless a path equal to it component by component is already listed.
void push_unique_path(std::vector<std::filesystem::path>& paths, const std::filesystem::path& path);

/// Joins the entries with ":"; absent when an entry contains ":".
std::optional<std::string> join_search_path(const std::vector<std::filesystem::path>& entries);

/// The absolute folders of a search path in order, each once; empty and relative entries
/// are left out.
std::vector<std::filesystem::path> search_path_entries(std::string_view search_path);

/// The first `folder/name` over the absolute folders of `search_path` that is a regular file
/// this process may execute. `name` is a bare file name (no "/"); absent when none is found.
std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view search_path);

}
