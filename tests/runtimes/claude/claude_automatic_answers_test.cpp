/*
 * Checks which control requests are answered without the page, and which context summaries are
 * accepted. A table runs settings and events through claude_automatic_answer and compares whole
 * replies, where no value means the request is left for someone else. The helpers build requests
 * and replies in the wire shape, so a case states just what differs.
 */
#include "runtimes/claude/claude_automatic_answers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin_vazi_lib {
namespace claude_automatic_answers_test {
namespace {

using nlohmann::json;

const std::string unattended_message = "This unattended workflow cannot answer permission or user-input requests. Run "
                                       "it manually or change its saved access settings.";

// A null tool name leaves the key out, while a null input is still sent as null. The cases use
// both to tell a missing member from an empty one.
json tool_request(json tool_name, json input = json::object({ { "command", "ls" } }), json request_id = "req-1")
{
    json request = { { "subtype", "can_use_tool" }, { "input", std::move(input) } };
    if (!tool_name.is_null())
        request["tool_name"] = std::move(tool_name);
    return { { "type", "control_request" }, { "request_id", std::move(request_id) }, { "request", std::move(request) } };
}

json response(json decision, const std::string& id = "req-1")
{
    return { { "type", "control_response" },
        { "response", { { "subtype", "success" }, { "request_id", id }, { "response", std::move(decision) } } } };
}

// A null input yields a reply without "updatedInput", which is what an allowed request with null
// input must produce.
json allow(json input)
{
    json decision = { { "behavior", "allow" } };
    if (!input.is_null())
        decision["updatedInput"] = std::move(input);
    return response(decision);
}

json deny(const std::string& message)
{
    return response({ { "behavior", "deny" }, { "message", message } });
}

TEST(ClaudeAutomaticAnswers, the_first_answerer_that_applies_answers_in_order_full_unattended_read_only)
{
    const json bash = tool_request("Bash");
    const json question = tool_request("AskUserQuestion");
    const json plan_exit = tool_request("ExitPlanMode");
    struct Case {
        ClaudeAnswerSettings settings;
        json event;
        std::optional<json> answer;
    };
    // Full access passes over questions and plan exits, so the next rule decides: unattended runs
    // deny them, interactive ones leave them open. Unattended comes before read-only, so a task
    // that is both gets the unattended message. Read-only denies a plan exit but lets a question
    // through to the page.
    const std::vector<Case> cases = {
        { { .full_access = true }, bash, allow({ { "command", "ls" } }) },
        { { .full_access = true }, tool_request("Bash", nullptr), allow(nullptr) },
        { { .full_access = true }, tool_request(nullptr), allow({ { "command", "ls" } }) }, // no tool name
        { { .full_access = true }, question, std::nullopt },
        { { .full_access = true }, plan_exit, std::nullopt },
        { { .full_access = true, .interactive = false }, bash, allow({ { "command", "ls" } }) },
        { { .full_access = true, .interactive = false }, question, deny(unattended_message) },
        { { .full_access = true, .interactive = false }, plan_exit, deny(unattended_message) },
        { { .interactive = false, .read_only = true }, bash, deny(unattended_message) },
        { { .read_only = true }, bash, deny("This task is read-only.") },
        { { .read_only = true }, plan_exit, deny("This task is read-only.") },
        { { .read_only = true }, question, std::nullopt },
        { {}, bash, std::nullopt }, // asking: the page answers
        { { .full_access = true }, tool_request("Bash", json::object(), 42), std::nullopt }, // numeric request id
        { { .full_access = true, .interactive = false },
            { { "type", "control_request" }, { "request_id", "req-1" }, { "request", { { "subtype", "initialize" } } } },
            std::nullopt },
        { { .interactive = false }, { { "type", "control_response" }, { "request_id", "req-1" } }, std::nullopt },
    };
    for (const auto& test : cases)
        EXPECT_EQ(claude_automatic_answer(test.settings, test.event), test.answer) << test.event.dump();
}

TEST(ClaudeAutomaticAnswers, context_summaries_are_taken_only_in_their_expected_shape_and_size)
{
    // The categories must be an array, though its elements are not inspected, and the total must
    // be a number that is not negative. Minus zero passes because it compares equal to zero.
    auto summary = [](json categories, json total) {
        return json { { "categories", std::move(categories) }, { "totalTokens", std::move(total) } };
    };
    EXPECT_TRUE(acceptable_claude_context_summary(summary(json::array(), 0)));
    EXPECT_TRUE(acceptable_claude_context_summary(summary(json::array(), -0.0)));
    EXPECT_TRUE(acceptable_claude_context_summary(summary(json::array({ 1 }), 12.5)));
    EXPECT_FALSE(acceptable_claude_context_summary(summary(json::array(), -1)));
    EXPECT_FALSE(acceptable_claude_context_summary(summary(json::object(), 1)));
    EXPECT_FALSE(acceptable_claude_context_summary(summary(json::array(), "1")));
    EXPECT_FALSE(acceptable_claude_context_summary(json::array()));
    EXPECT_FALSE(acceptable_claude_context_summary(std::nullopt));

    // Padded to exactly the limit, then one byte past it.
    auto padded = summary(json::array(), 0);
    padded["pad"] = "";
    // This is the serialised size with an empty pad. Since 'x' needs no escaping, each pad
    // character adds exactly one byte, so a pad of 262,144 minus this size lands on the limit.
    auto base = padded.dump().size();
    padded["pad"] = std::string(262'144 - base, 'x');
    EXPECT_EQ(padded.dump().size(), 262'144u);
    EXPECT_TRUE(acceptable_claude_context_summary(padded));
    padded["pad"] = std::string(262'145 - base, 'x');
    EXPECT_FALSE(acceptable_claude_context_summary(padded));
}

}
}
}
