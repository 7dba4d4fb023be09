/*
 * Feeds hand-built JSON objects to read_claude_turn_options and checks either the fields that come
 * out or the exact text of the refusal. Tests start from one small object that the reader accepts,
 * then add, null or erase keys, so a failure points at the member that was changed. The last test
 * takes the same reading through CommandInvocation, which puts the command and argument names in
 * front of the reader's message.
 */
#include "runtimes/claude/claude_turn_options.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/command.hpp"
#include "ipc/shared_state.hpp"

namespace tavrin_vazi_lib {
namespace claude_turn_options_test {
namespace {

using nlohmann::json;

// Returned by value, so a test can change its copy without touching another's. Members with a
// default, such as interactive or nativeSubagents, are left out on purpose: adding one here would
// empty the defaults test of its meaning.
json least_options()
{
    return {
        { "threadId", "thread-1" },
        { "cwd", "/work/project" },
        { "prompt", "Hello" },
        { "model", "claude-fable-5" },
        { "effort", "high" },
        { "permission", "ask" },
        { "systemPrompt", "" },
        { "resume", false },
        { "attachments", json::array() },
        { "subagentMax", 3 },
        { "customAgents", json::array() },
    };
}

TEST(ClaudeTurnOptions, missing_optional_members_take_their_defaults)
{
    auto options = read_claude_turn_options(least_options());
    ASSERT_TRUE(options) << options.error();
    // The one default here that is true. The checks below expect false or an empty optional, so a
    // reader that merely zeroes absent members would fail on this line.
    EXPECT_TRUE(options->interactive);
    EXPECT_FALSE(options->native_subagents);
    EXPECT_FALSE(options->start_request_id);
    EXPECT_FALSE(options->native_subagent_max);
    EXPECT_FALSE(options->auto_compact_tokens);
    EXPECT_FALSE(options->child_agent_bridge_config);
}

TEST(ClaudeTurnOptions, null_reads_as_none_where_a_member_may_be_none)
{
    auto value = least_options();
    // For these keys null means the same as absence. That doesn't hold for plain members: the
    // refusal table below has null for cwd and interactive turned down as a wrong type.
    for (const char* key : { "startRequestId", "nativeSubagentMax", "nativeSubagentModel", "nativeAutoCompactTokens",
             "autoCompactTokens", "skillsPluginPath", "childAgentBridgeConfig" })
        value[key] = nullptr;
    // A key the reader doesn't know is skipped, whatever its value, and doesn't refuse the object.
    value["unknownKey"] = json::array({ 1, 2 });
    // The null rule also holds inside list elements: this agent is complete except for its null
    // model, which must come out as an empty optional.
    value["customAgents"] = json::array({ { { "name", "Reviewer" }, { "description", "d" }, { "instructions", "i" },
        { "enabled", true }, { "model", nullptr } } });
    auto options = read_claude_turn_options(value);
    ASSERT_TRUE(options) << options.error();
    EXPECT_FALSE(options->start_request_id);
    EXPECT_FALSE(options->skills_plugin_path);
    ASSERT_EQ(options->custom_agents.size(), 1u);
    EXPECT_FALSE(options->custom_agents[0].model);
}

TEST(ClaudeTurnOptions, every_member_is_read_into_its_field)
{
    // The values differ from the defaults and between look-alike members, so a mix-up shows:
    // nativeSubagentMax is 4 beside subagentMax 3, and nativeAutoCompactTokens is 200000 beside
    // autoCompactTokens 300000.
    auto value = least_options();
    value["startRequestId"] = "start-7";
    value["interactive"] = false;
    value["nativeSubagents"] = true;
    value["nativeSubagentMax"] = 4;
    value["nativeSubagentModel"] = "haiku";
    value["nativeAutoCompactTokens"] = 200000;
    value["autoCompactTokens"] = 300000;
    value["skillsPluginPath"] = "/skills";
    value["childAgentBridgeConfig"] = "/bridge/mcp.json";
    value["attachments"] = json::array({ { { "path", "/a.png" }, { "kind", "image" } } });
    auto options = read_claude_turn_options(value);
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->start_request_id, "start-7");
    EXPECT_FALSE(options->interactive);
    EXPECT_TRUE(options->native_subagents);
    EXPECT_EQ(options->native_subagent_max, 4u);
    EXPECT_EQ(options->native_subagent_model, "haiku");
    EXPECT_EQ(options->native_auto_compact_tokens, 200000u);
    EXPECT_EQ(options->auto_compact_tokens, 300000u);
    EXPECT_EQ(options->skills_plugin_path, "/skills");
    EXPECT_EQ(options->child_agent_bridge_config, "/bridge/mcp.json");
    ASSERT_EQ(options->attachments.size(), 1u);
    EXPECT_TRUE(options->attachments[0].is_image());
    EXPECT_EQ(options->subagent_max, 3u);
}

TEST(ClaudeTurnOptions, unreadable_members_refuse_the_whole_object_with_the_reader_message)
{
    struct Case {
        const char* key;
        json value; // null with remove = true drops the key
        bool remove;
        std::string error;
    };
    // Absent and null are separate cases with separate messages, as the two cwd rows show. Errors
    // inside list elements come back in the same plain form, without the list's name or the
    // element's index.
    const std::vector<Case> cases = {
        { "cwd", nullptr, true, "missing field `cwd`" },
        { "cwd", nullptr, false, "invalid type: null, expected a string" },
        { "interactive", nullptr, false, "invalid type: null, expected a boolean" },
        { "resume", "true", false, "invalid type: a string, expected a boolean" },
        { "subagentMax", -1, false, "invalid value: integer `-1`, expected u64" },
        { "subagentMax", 1.5, false, "invalid type: floating point `1.5`, expected u64" },
        { "nativeSubagentMax", -2, false, "invalid value: integer `-2`, expected u64" },
        { "startRequestId", 7, false, "invalid type: integer `7`, expected a string" },
        { "attachments", json::array({ { { "path", "/a" } } }), false, "missing field `kind`" },
        { "attachments", json::array({ "/a" }), false, "invalid type: a string, expected struct ClaudeAttachment" },
        { "customAgents", json::array({ { { "name", "a" }, { "description", "d" }, { "instructions", "i" } } }), false,
            "missing field `enabled`" },
        { "customAgents",
            json::array({ { { "name", "a" }, { "description", "d" }, { "instructions", "i" }, { "enabled", true },
                { "model", 5 } } }),
            false, "invalid type: integer `5`, expected a string" },
    };
    for (const auto& test : cases) {
        // A fresh copy per case, so that one case's broken member can't cause the next one's
        // error.
        auto value = least_options();
        if (test.remove)
            value.erase(test.key);
        else
            value[test.key] = test.value;
        auto options = read_claude_turn_options(value);
        // Must stop the test here: error() may only be read when the result holds no value.
        ASSERT_FALSE(options) << test.key << " " << test.value.dump();
        EXPECT_EQ(options.error(), test.error) << test.key << " " << test.value.dump();
    }
    // The outer value itself must be an object; an empty array is refused by its type before a
    // missing field is reported.
    EXPECT_EQ(read_claude_turn_options(json::array()).error(), "invalid type: a sequence, expected struct ClaudeTurnOptions");
}

TEST(ClaudeTurnOptions, the_command_names_itself_and_the_argument_in_front_of_the_reader_message)
{
    SharedState state;
    auto value = least_options();
    value.erase("threadId");
    // The options sit one level down, under the argument name that required() is asked for.
    CommandInvocation call("claude_turn_start", "main", json { { "options", value } }, state);
    auto options = call.required<ClaudeTurnOptions>("options");
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error(), "invalid args `options` for command `claude_turn_start`: missing field `threadId`");

    // With no such argument at all, the inner message comes from the argument lookup instead of
    // the options reader. It names the command itself, so the command appears twice in the full
    // text.
    CommandInvocation without("claude_turn_start", "main", json::object(), state);
    EXPECT_EQ(without.required<ClaudeTurnOptions>("options").error(),
        "invalid args `options` for command `claude_turn_start`: command claude_turn_start missing required key options");
}

}
}
}
