#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/child_agent_state.hpp"

namespace tavrin_vazi_lib::agents {

/// Checks one bridge tool call before anything is carried out: accepted, or the one sentence
/// that tells the calling agent what to change. `targets` are the thread's destinations and
/// `children` the child conversations it spawned. No side effects.
std::expected<void, std::string> validate_tool_call(const std::vector<ChildAgentTarget>& targets,
    const std::set<std::string>& children, std::string_view tool, const nlohmann::json& arguments);

/// Whether `path` is a project-relative path: not blank, at most 4096 bytes, no colon or
/// backslash, not absolute, no ".." component and no leading "." component.
bool is_safe_project_path(std::string_view path);

/// The position of a reasoning level, "low" 0 up to "ultra" 5.
std::optional<int> effort_rank(std::string_view level);

/// The first destination whose id is exactly `id`.
const ChildAgentTarget* find_destination(const std::vector<ChildAgentTarget>& targets, std::string_view id);

}
