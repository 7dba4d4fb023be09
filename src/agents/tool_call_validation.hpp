#pragma once

#include <expected>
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
// FIXME: only the parent-messaging tools (`message_parent`, `read_parent_messages`) are
// checked so far; every other tool name is refused as unknown until the bridge's tool
// dispatch lands with its own rules.
std::expected<void, std::string> validate_tool_call(const std::vector<ChildAgentTarget>& targets,
    const std::set<std::string>& children, std::string_view tool, const nlohmann::json& arguments);

}
