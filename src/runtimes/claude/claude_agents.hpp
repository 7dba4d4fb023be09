#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtimes/claude/claude_turn_options.hpp"

namespace tavrin_vazi_lib {

/// The custom agents a turn may offer, in the order given: enabled agents only, at most
/// `subagent_max` of them (0 counts as 1, more than 24 as 24), each as its skill-name key
/// and its definition ({description, prompt, and model when one is given and not empty}).
/// An agent whose key is empty is left out but still uses up its place.
std::vector<std::pair<std::string, nlohmann::json>> claude_agent_definition_entries(
    std::span<const ClaudeAgentInput> agents, std::uint64_t subagent_max);

/// The object passed with "--agents": the entries by key, the later of two agents with
/// the same key winning. Empty with native sub-agents, whose own agents replace these.
nlohmann::json claude_agent_definitions(
    std::span<const ClaudeAgentInput> agents, std::uint64_t subagent_max, bool native_subagents);

}
