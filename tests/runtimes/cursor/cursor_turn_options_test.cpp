/*
 * Checks how `read_cursor_turn_options` reads a turn's options from JSON, either as an object by
 * key or as an array by position, and the exact reason it gives for a faulty record. Two helpers
 * build one valid record of each form, and the tests change copies of them. The last test checks
 * the JSON text of a `CursorTurnState`.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtimes/cursor/cursor_turn_options.hpp"

namespace tavrin_vazi_lib::cursor {
namespace cursor_turn_options_test {

using json = nlohmann::json;

// Has no `interactive` key, so the reader's default shows. The two plain strings under `args`
// become an array, since nlohmann makes an object just from pairs that start with a string.
json as_object()
{
    return { { "threadId", "thread-1" }, { "startRequestId", "start-1" }, { "cwd", "/project" }, { "prompt", "Hello" },
        { "model", "auto" }, { "effort", "ultra" }, { "permission", "ask" }, { "systemPrompt", "Be brief." },
        { "resumeSessionId", nullptr }, { "attachments", json::array({ { { "path", "/a.png" }, { "kind", "image" } } }) },
        { "childAgentBridge", { { "name", "tavrin_agents" }, { "command", "/app" }, { "args", { "--brenvolt-agent-bridge", "/s.json" } } } } };
}

// Only the position tells what a value is: the eighth is `interactive`, the tenth the session to
// resume and the twelfth the bridge.
json as_array()
{
    return json::array({ "thread-1", "start-1", "/project", "Hello", "auto", "ultra", "ask", false, "Be brief.", "session-9",
        json::array({ json::array({ "/notes.md", "file" }) }), json::array({ "tavrin_agents", "/app", json::array({ "--x" }) }) });
}

TEST(CursorTurnOptionsTest, the_object_form_reads_every_key_and_defaults_interactive_to_true)
{
    auto options = read_cursor_turn_options(as_object());
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->thread_id, "thread-1");
    EXPECT_EQ(options->start_request_id, "start-1");
    EXPECT_EQ(options->effort, "ultra");
    EXPECT_TRUE(options->interactive);
    EXPECT_FALSE(options->resume_session_id);
    ASSERT_EQ(options->attachments.size(), 1u);
    EXPECT_EQ(options->attachments[0].kind, "image");
    ASSERT_TRUE(options->child_agent_bridge);
    EXPECT_EQ(options->child_agent_bridge->args.size(), 2u);

    // An absent optional key and one that is null both read as empty, and an unknown key is
    // ignored.
    auto bare = as_object();
    bare.erase("startRequestId");
    bare.erase("resumeSessionId");
    bare.erase("childAgentBridge");
    bare["childAgentBridge"] = nullptr;
    bare["unknownKey"] = 1;
    auto minimal = read_cursor_turn_options(bare);
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_FALSE(minimal->start_request_id);
    EXPECT_FALSE(minimal->child_agent_bridge);
}

TEST(CursorTurnOptionsTest, the_array_form_takes_twelve_values_or_eleven_without_the_bridge)
{
    auto twelve = read_cursor_turn_options(as_array());
    ASSERT_TRUE(twelve) << twelve.error();
    EXPECT_FALSE(twelve->interactive);
    EXPECT_EQ(twelve->resume_session_id, "session-9");
    EXPECT_EQ(twelve->attachments[0].path, "/notes.md");
    ASSERT_TRUE(twelve->child_agent_bridge);
    EXPECT_EQ(twelve->child_agent_bridge->command, "/app");

    auto values = as_array();
    // Drops the bridge, the one value that may be left off the end.
    values.erase(values.size() - 1);
    auto eleven = read_cursor_turn_options(values);
    ASSERT_TRUE(eleven) << eleven.error();
    EXPECT_FALSE(eleven->child_agent_bridge);
}

TEST(CursorTurnOptionsTest, faulty_records_are_refused_with_the_reason)
{
    // Two values go, 12 - 2 = 10, so the attachments are missing as well as the bridge. The reason
    // still names 12 elements although 11 are accepted.
    auto ten = as_array();
    ten.erase(ten.size() - 1);
    ten.erase(ten.size() - 1);
    auto thirteen = as_array();
    thirteen.push_back(1);
    auto missing = as_object();
    missing.erase("systemPrompt");
    auto wrong = as_object();
    wrong["interactive"] = "yes";
    auto null_required = as_object();
    // Null is accepted for optional keys, but a required one reports it as a wrong type, not as
    // missing.
    null_required["cwd"] = nullptr;
    auto bad_attachment = as_object();
    // The outer list is valid; its one attachment has a path and no kind, so the reason names the
    // inner record.
    bad_attachment["attachments"] = json::array({ json::array({ "/a" }) });

    struct Case {
        json value;
        std::string reason;
    };
    std::vector<Case> cases {
        { ten, "invalid length 10, expected struct CursorTurnOptions with 12 elements" },
        { thirteen, "invalid length 13, expected fewer elements in array" },
        { missing, "missing field `systemPrompt`" },
        { wrong, "invalid type: a string, expected a boolean" },
        { null_required, "invalid type: null, expected a string" },
        { bad_attachment, "invalid length 1, expected struct CursorAttachment with 2 elements" },
        { json("text"), "invalid type: a string, expected struct CursorTurnOptions" },
    };
    for (const auto& entry : cases) {
        auto read = read_cursor_turn_options(entry.value);
        ASSERT_FALSE(read) << entry.value.dump();
        EXPECT_EQ(read.error(), entry.reason);
    }
}

TEST(CursorTurnOptionsTest, a_turn_state_answers_its_keys_in_declared_order)
{
    // Compared as text because equality of parsed JSON would not show the order of the keys. The
    // empty start request id is written as null and not left out.
    CursorTurnState state { "turn-1", std::nullopt, "session-1", "running", "high", "applied" };
    EXPECT_EQ(state.to_json().dump(),
        R"({"turnId":"turn-1","startRequestId":null,"cursorSessionId":"session-1","phase":"running","requestedEffort":"high","effortStatus":"applied"})");
    EXPECT_EQ(CursorTurnState {}.effort_status, "providerDefault");
}

}
}
