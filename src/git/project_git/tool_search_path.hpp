#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/search_path.hpp"

namespace tavrin_vazi_lib::project_git {

/// The search path given to child tools: the inherited entries, then the home folder's
/// tool folders, then the system's. Only absolute folders are kept: an empty or relative
/// entry would mean the current folder (the user's project), letting a file there run in
/// place of a tool. Absent when an entry itself contains ":".
std::optional<std::string> tool_search_path(
    const std::optional<std::string>& inherited, const std::optional<std::filesystem::path>& home);

// The path helpers live with the process layer, which searches the same way before every
// start; the names stay reachable here for the tool code.
using tavrin_vazi_lib::join_search_path;
using tavrin_vazi_lib::push_unique_path;
using tavrin_vazi_lib::same_path;

}
