/*
 * Turns a turn's custom agents into the JSON object for the command line: one function walks the
 * agents into ordered key and definition pairs, and the other folds them into an object, skipping
 * the walk when native sub-agents are on.
 */
#include "runtimes/claude/claude_agents.hpp"

#include <algorithm>

#include "skills/skill_names.hpp"

namespace tavrin_vazi_lib {

std::vector<std::pair<std::string, nlohmann::json>> claude_agent_definition_entries(
    std::span<const ClaudeAgentInput> agents, std::uint64_t subagent_max)
{
    auto limit = std::clamp<std::uint64_t>(subagent_max, 1, 24);
    std::vector<std::pair<std::string, nlohmann::json>> entries;
    std::uint64_t taken = 0;
    for (const auto& agent : agents) {
        if (!agent.enabled)
            continue;
        if (taken == limit)
            break;
        // Counted before the key is checked: with a limit of 2 and three enabled agents whose
        // normalized keys are empty, "a" and "b", only "a" comes out. Disabled agents take no
        // place.
        ++taken;
        auto key = skills::normalize_skill_name(agent.name);
        if (key.empty())
            continue;
        nlohmann::json definition = {
            { "description", agent.description },
            { "prompt", agent.instructions },
        };
        if (agent.model && !agent.model->empty())
            definition["model"] = *agent.model;
        entries.emplace_back(std::move(key), std::move(definition));
    }
    return entries;
}

nlohmann::json claude_agent_definitions(
    std::span<const ClaudeAgentInput> agents, std::uint64_t subagent_max, bool native_subagents)
{
    auto definitions = nlohmann::json::object();
    if (native_subagents)
        return definitions;
    // The object keeps its keys in byte order; assigning in walk order lets the later of
    // two equal keys win.
    for (auto& [key, definition] : claude_agent_definition_entries(agents, subagent_max))
        definitions[key] = std::move(definition);
    return definitions;
}

}
