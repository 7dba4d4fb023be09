/*
 * Checks the validation that a tool call passes before it is carried out, using an approved crew
 * of two, one known child and a long table of calls with the exact sentence expected for each.
 * Arguments are parsed from JSON text, so number forms such as 5.0 and -1 reach the validator as
 * an agent would send them. The sentences are compared whole because they tell the agent how to
 * correct its call. Smaller checks cover commit tokens, project paths and the ranking of effort
 * levels.
 */
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/tool_call_validation.hpp"

using namespace tavrin_vazi_lib::agents;
using nlohmann::json;

namespace {

// Two destinations that differ in who chooses the reasoning effort: `alpha` keeps the default
// mode, so a call may not pick one, and `beta` lets the agent pick up to `xhigh`. Their order
// shows in the refusal "Allowed: alpha, beta."
std::vector<ChildAgentTarget> crew()
{
    ChildAgentTarget fixed;
    fixed.id = "alpha";
    fixed.provider = "openai";
    ChildAgentTarget chosen;
    chosen.id = "beta";
    chosen.provider = "claude";
    chosen.reasoning_mode = "agent";
    chosen.reasoning_max_effort = "xhigh";
    return { fixed, chosen };
}

}

TEST(ToolCallValidationTest, AcceptsOrNamesTheFirstFault)
{
    // The only child that counts as spawned from this thread; `child-2` is refused for not being
    // in this set.
    const std::set<std::string> children { "child-1" };
    const std::string token(64, 'A');
    struct Case {
        const char* tool;
        const char* arguments;
        // Null means that the call has to be accepted.
        const char* error;
    };
    // Tools differ in how they treat unknown properties: cancel_agent lets `extra` pass, while
    // send_agent_message names the ones it accepts. Numbers are judged by form as well as range: a
    // guidanceOffset of 5.0 is refused because it is not written as a whole number, and -1 for
    // maxConcurrent is called a non-integer, while 25 is called out of range. An empty command is
    // a valid value that clears the setting, so leaving the key out is a different case and an
    // error. Effort names are case-sensitive, so `High` is unknown.
    const Case cases[] = {
        { "anything", "[]", "Tool arguments must be an object." },
        { "anything", "{}", "`anything` is not a sub-agent tool." },
        // Spawning.
        { "spawn_tavrin_agent", R"({"autoCompactTokens":1})",
            "`autoCompactTokens` belongs to the user-approved destination policy; use propose_agent_settings to request a different child "
            "compaction window." },
        { "spawn_tavrin_agent", R"({"target":"gamma","prompt":"p"})", "`gamma` is not an approved destination for this thread. Allowed: alpha, beta." },
        { "spawn_tavrin_agent", R"({"target":"beta","prompt":"  "})", "`prompt` is required and must describe the child's whole task." },
        { "spawn_tavrin_agent", R"({"target":"beta","prompt":"p","reasoningEffort":"xhigh"})", nullptr },
        { "spawn_tavrin_agent", R"({"target":"beta","prompt":"p","reasoningEffort":"max"})",
            "`reasoningEffort` exceeds the user\u2019s `xhigh` ceiling for `beta`." },
        { "spawn_tavrin_agent", R"({"target":"beta","prompt":"p","reasoningEffort":"High"})", "`High` is not a supported reasoning level." },
        { "spawn_tavrin_agent", R"({"target":"alpha","prompt":"p","reasoningEffort":"low"})",
            "`reasoningEffort` may only be chosen for destinations where the user enabled \u2018Main agent decides\u2019." },
        // Children.
        { "cancel_agent", R"({"childId":"child-1","extra":1})", nullptr },
        { "cancel_agent", R"({"childId":"child-2"})", "`child-2` was not spawned from this thread." },
        { "collect_agent", R"({"childId":"child-1","timeoutSeconds":45})", nullptr },
        { "collect_agent", R"({"childId":"child-1","timeoutSeconds":0.5})", "`timeoutSeconds` must be between 1 and 45." },
        { "collect_agent", R"({"childId":"child-1","timeoutSeconds":"10"})", "`timeoutSeconds` must be a number." },
        { "agent_status", R"({"childId":"child-1","cursor":"c"})", "Read one child with `childId`, or page the roster with `cursor`, but not both." },
        { "agent_status", R"({"cursor":""})", "`cursor` must be a status-page cursor of at most 512 bytes." },
        { "agent_status", R"({"childId":"child-1","guidanceOffset":5.0})", "`guidanceOffset` requires childId and a whole number from 0 to 1000000." },
        { "send_agent_message", R"({"childId":"child-1","message":"m","replyTo":"m3"})", nullptr },
        { "send_agent_message", R"({"childId":"child-1","message":"m","replyTo":"M3"})", "`replyTo` must be a message id such as m3." },
        { "send_agent_message", R"({"childId":"child-1","message":"m","x":1})",
            "`send_agent_message` accepts only `childId`, `message`, `replyTo`, `clientRequestId`." },
        { "accept_agent", R"({"childId":"child-1"})", "Collect the finished result first, then pass its `reviewToken`." },
        // Settings proposals.
        { "propose_agent_settings", R"({"reason":"More help","maxConcurrent":3,"targets":[{"id":"gamma","provider":"cursor"}]})", nullptr },
        { "propose_agent_settings", R"({"reason":" "})", "`reason` is required and limited to 400 bytes." },
        { "propose_agent_settings", R"({"reason":"r","autoCompactTokens":1})",
            "The settings proposal contains an unsupported property; autoCompactTokens must be set on each proposed destination." },
        { "propose_agent_settings", R"({"reason":"r","enabled":"yes"})", "`enabled` must be true or false." },
        { "propose_agent_settings", R"({"reason":"r","maxConcurrent":-1})", "`maxConcurrent` must be an integer." },
        { "propose_agent_settings", R"({"reason":"r","maxConcurrent":25})", "`maxConcurrent` must be between 1 and 24." },
        { "propose_agent_settings", R"({"reason":"r","targets":[{"id":"a","provider":"openai","colour":"red"}]})",
            "The proposed crew contains an unsupported destination property." },
        { "propose_agent_settings", R"({"reason":"r","targets":null})", "The proposed crew is invalid: invalid type: null, expected a sequence" },
        { "propose_agent_settings", R"({"reason":"r","targets":[{"provider":"openai"}]})", "The proposed crew is invalid: missing field `id`" },
        { "propose_agent_settings", R"({"reason":"r","targets":[{"id":"a","provider":"cursor","autoCompactTokens":200000}]})",
            "The `a` destination uses Cursor, which cannot honor an explicit auto-compaction window." },
        // Project tools.
        { "set_project_check_command", R"({"command":""})", nullptr },
        { "set_project_check_command", R"({"command":"","x":1})", "The Checks command tool accepts only `command`." },
        { "set_project_run_command", R"({})", "`command` is required; pass an empty string to clear the Run button." },
        { "set_project_run_command", R"({"command":"npm start","run":"yes"})", "`run` must be true or false." },
        { "get_commit_message_context", R"({"x":1})", "Commit context takes no arguments; the app supplies the checkout." },
        { "set_commit_message", R"({"token":"abc","message":"m"})", "Use the exact token from get_commit_message_context." },
        { "read_project_terminal", R"({"maxCharacters":20001})", "Terminal reads accept only maxCharacters, an integer from 1 to 20000." },
        { "read_project_terminal", R"({"maxCharacters":20000})", nullptr },
        { "language_tools_status", R"({"fullCatalog":true,"verify":false})", nullptr },
        { "language_tools_status", R"({"fullCatalog":"true"})",
            "Language-tool status accepts curated id, project-relative file path, fullCatalog, and verify. fullCatalog cannot be combined "
            "with a filter or verify." },
        { "install_language_tool", R"({"id":"rust"})", nullptr },
        { "language_tool_query", R"({"operation":"symbols","path":"a.ts","line":1})", "File symbols accepts no line or column." },
        { "language_tool_query", R"({"operation":"hover","path":"a.ts","line":1})", "This language query requires one-based line and UTF-16 column." },
        { "language_tool_query", R"({"operation":"hover","path":"a.ts","line":-1,"column":1})", "The language query arguments are invalid." },
        { "language_tool_query", R"({"operation":"hover","path":"a.ts","line":1,"column":1,"maxResults":0})", "maxResults must be between 1 and 1000." },
        { "language_tool_query", R"({"operation":"hover","path":"a.ts","line":1,"column":1,"nameFilter":"x"})",
            "nameFilter is supported only for symbol queries." },
        { "language_tool_query", R"({"operation":"symbols","path":"a.ts","nameFilter":"Widget"})", nullptr },
        // Parent mailbox.
        { "message_parent", R"({"message":"   "})", "`message` cannot be empty." },
        { "read_parent_messages", R"({"replayKey":null})", "`replayKey` must be a string." },
    };
    for (const auto& c : cases) {
        auto checked = validate_tool_call(crew(), children, c.tool, json::parse(c.arguments));
        if (c.error) {
            // Has to stop the test on an accepted call, because reading `error()` from a result
            // that holds a value is undefined.
            ASSERT_FALSE(checked) << c.tool << " " << c.arguments;
            EXPECT_EQ(checked.error(), c.error) << c.tool << " " << c.arguments;
        } else {
            // The streamed `error()` is evaluated only when the expectation fails, which is just
            // when there is an error to read.
            EXPECT_TRUE(checked) << c.tool << " " << c.arguments << ": " << checked.error();
        }
    }
    // A message of 8001 characters and the extra `stagedMessage` are both let through, and a token
    // of 64 capital letters is accepted. Only the token is changed for the second call, so its
    // length of 63 is what gets refused.
    auto staged = json { { "token", token }, { "message", std::string(8001, 'm') }, { "stagedMessage", "s" } };
    EXPECT_TRUE(validate_tool_call(crew(), children, "set_commit_message", staged));
    staged["token"] = std::string(63, 'a');
    EXPECT_FALSE(validate_tool_call(crew(), children, "set_commit_message", staged));
    // Without any approved destination the list in the sentence is simply empty. The call must
    // fail for `error()` to be readable here.
    EXPECT_EQ(validate_tool_call({}, children, "spawn_tavrin_agent", json { { "target", "a" }, { "prompt", "p" } }).error(),
        "`a` is not an approved destination for this thread. Allowed: .");
}

// The check takes only text, so it judges how a path is written and not what exists on disk.
TEST(ToolCallValidationTest, ProjectPathsStayInsideTheProject)
{
    // A dot segment, a trailing slash and a doubled slash are harmless inside a path, since none
    // of them can lead out of the folder.
    for (const char* path : { "src/main.rs", "src/./main.rs", "src/", "a//b" })
        EXPECT_TRUE(is_safe_project_path(path)) << path;
    // A dot is refused at the start although it is accepted further in. `src/../../up` goes down
    // one level and up two, and so ends outside. Drive letters and backslashes are refused as
    // well, as are empty and blank paths.
    for (const char* path : { "/etc/passwd", "./src", "../up", "src/../../up", "c:/x", "a\\b", "", "   " })
        EXPECT_FALSE(is_safe_project_path(path)) << path;
    // One character more than 4096, made of a letter that is acceptable by itself, so the length
    // alone decides.
    EXPECT_FALSE(is_safe_project_path(std::string(4097, 'a')));
    // Ranks are numbers, so a requested effort can be compared with a ceiling. A name that is not
    // spelled exactly has no rank, in line with the refusal of `High` in the table above.
    EXPECT_EQ(effort_rank("xhigh"), 3);
    EXPECT_EQ(effort_rank("ultra"), 5);
    EXPECT_FALSE(effort_rank("High"));
}
