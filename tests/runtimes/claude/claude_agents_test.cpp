/*
 * Checks how a list of agents becomes the JSON object of definitions given to Claude, and how
 * free-text labels become its keys. The agent helper repeats the name in the description and
 * prompt, so an expected definition shows which input won. The last test exercises the label rule
 * directly, because the key cases before it depend on it.
 */
#include "runtimes/claude/claude_agents.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skills/skill_names.hpp"

namespace tavrin_vazi_lib {
namespace claude_agents_test {
namespace {

ClaudeAgentInput agent(std::string name, bool enabled = true, std::optional<std::string> model = std::nullopt)
{
    return { name, "about " + name, "be " + name, enabled, std::move(model) };
}

// The default nlohmann object type sorts its keys, so the list comes back in byte order whatever
// order the agents had.
std::vector<std::string> keys_of(const nlohmann::json& definitions)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : definitions.items())
        keys.push_back(key);
    return keys;
}

using Keys = std::vector<std::string>;

TEST(ClaudeAgents, the_limit_counts_enabled_agents_including_those_with_empty_keys)
{
    struct Case {
        std::vector<ClaudeAgentInput> agents;
        std::uint64_t limit;
        Keys expected;
    };
    std::vector<ClaudeAgentInput> thirty;
    for (int i = 0; i < 30; ++i)
        thirty.push_back(agent("agent " + std::to_string(100 + i)));
    Keys first_24;
    for (int i = 0; i < 24; ++i)
        first_24.push_back("agent-" + std::to_string(100 + i));
    // A limit of 0 still admits one agent, and 100 admits 24. A disabled agent takes no place, but
    // "***" does although its key is empty: limit 1 leaves nothing.
    const std::vector<Case> cases = {
        { { agent("a"), agent("b"), agent("c") }, 2, { "a", "b" } },
        { { agent("a"), agent("b"), agent("c") }, 0, { "a" } },
        { { agent("off", false), agent("a"), agent("b") }, 2, { "a", "b" } },
        { { agent("***"), agent("Good Name") }, 1, {} },
        { { agent("***"), agent("Good Name") }, 2, { "good-name" } },
        { thirty, 100, first_24 },
    };
    for (const auto& test : cases)
        EXPECT_EQ(keys_of(claude_agent_definitions(test.agents, test.limit, false)), test.expected) << test.limit;
}

TEST(ClaudeAgents, equal_keys_keep_the_later_agent_and_keys_sort_by_bytes)
{
    // The last two names both become "code-reviewer". The later one wins whole, and its model
    // keeps the surrounding spaces.
    std::vector<ClaudeAgentInput> agents
        = { agent("Zedi"), agent("Code Reviewer", true, "opus"), agent("code-reviewer", true, " sonnet ") };
    auto definitions = claude_agent_definitions(agents, 5, false);
    EXPECT_EQ(definitions.dump(),
        R"({"code-reviewer":{"description":"about code-reviewer","model":" sonnet ","prompt":"be code-reviewer"},)"
        R"("zedi":{"description":"about Zedi","prompt":"be Zedi"}})");
}

TEST(ClaudeAgents, an_empty_or_missing_model_is_left_out)
{
    auto definitions = claude_agent_definitions(std::vector { agent("a", true, ""), agent("b") }, 5, false);
    EXPECT_FALSE(definitions["a"].contains("model"));
    EXPECT_FALSE(definitions["b"].contains("model"));
}

TEST(ClaudeAgents, native_subagents_offer_no_custom_agents)
{
    auto definitions = claude_agent_definitions(std::vector { agent("a") }, 5, true);
    EXPECT_TRUE(definitions.is_object());
    EXPECT_TRUE(definitions.empty());
}

TEST(SkillNames, labels_normalise_to_lower_case_runs_joined_by_single_hyphens)
{
    // Names stop at 64 bytes. With 63 letters the hyphen would be the 64th byte and end the name,
    // so it is dropped; with 62 letters "-x" just fits.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "  PDF Tools (beta)!  ", "pdf-tools-beta" },
        { "D\u00e9j\u00e0 vu", "d-j-vu" },
        { "***", "" },
        { "Zedi Reviewer", "zedi-reviewer" },
        { "\u212aelvin", "kelvin" }, // KELVIN SIGN folds to an ASCII k first
        { std::string(100, 'a'), std::string(64, 'a') },
        { std::string(63, 'a') + " x", std::string(63, 'a') },
        { std::string(62, 'a') + " x", std::string(62, 'a') + "-x" },
        { "--a--b--", "a-b" },
    };
    for (const auto& [label, expected] : cases)
        EXPECT_EQ(skills::normalize_skill_name(label), expected) << label;
}

}
}
}
