/*
 * Checks how the stream of Claude events is read to decide when a turn is over. The boundary
 * object carries state from one event to the next, because a blank result counts only after the
 * turn's own command has started. The free functions classify single events, gather the text of a
 * message, and say when a held result has waited long enough. The last test checks the wrapping
 * under which an event reaches the page.
 */
#include "runtimes/claude/claude_turn_boundary.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/event_hub.hpp"

namespace tavrin_vazi_lib {
namespace claude_turn_boundary_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

json lifecycle(const std::string& command, const std::string& state)
{
    return { { "type", "command_lifecycle" }, { "command_uuid", command }, { "state", state } };
}

// The result that needs care: successful, no turns, and only white space as text. The count is a
// JSON value and not an int so that tests can pass 1 or 0.0 as well.
json blank_result(json turns = 0)
{
    return { { "type", "result" }, { "subtype", "success" }, { "is_error", false }, { "num_turns", std::move(turns) },
        { "result", "  " }, { "session_id", "5f0c3b7e-2a41-4c51-9d0e-7b1f2a9c3d10" } };
}

TEST(ClaudeTurnBoundary, a_blank_zero_turn_result_ends_the_turn_only_once_its_command_started)
{
    // The calls form one sequence on one object, so their order matters. A start of cmd-2 changes
    // nothing; a start of cmd-1 lets the next blank result end the turn. Queued withdraws that
    // again, and completed restores it even though no second start was seen.
    ClaudeTurnBoundary boundary { "cmd-1" };
    EXPECT_FALSE(boundary.ends_turn(blank_result())) << "not started yet";
    EXPECT_FALSE(boundary.ends_turn(lifecycle("cmd-2", "started"))) << "another command";
    EXPECT_FALSE(boundary.started);
    EXPECT_FALSE(boundary.ends_turn(blank_result()));
    EXPECT_FALSE(boundary.ends_turn(lifecycle("cmd-1", "started")));
    EXPECT_TRUE(boundary.ends_turn(blank_result()));
    EXPECT_FALSE(boundary.ends_turn(lifecycle("cmd-1", "queued")));
    EXPECT_FALSE(boundary.ends_turn(blank_result())) << "queued again";
    EXPECT_FALSE(boundary.ends_turn(lifecycle("cmd-1", "completed")));
    EXPECT_TRUE(boundary.ends_turn(blank_result()));
    EXPECT_FALSE(boundary.ends_turn({ { "type", "assistant" } }));
}

TEST(ClaudeTurnBoundary, any_other_result_ends_the_turn_even_before_its_command_started)
{
    // Each result differs from the blank one in a single respect: one turn, a floating-point zero,
    // a text, or another subtype. The 0.0 row shows that only an integer zero counts as zero
    // turns.
    std::vector<json> results = { blank_result(1), blank_result(0.0), blank_result() };
    results[2]["result"] = "done";
    auto failed = blank_result();
    failed["subtype"] = "error_during_execution";
    results.push_back(failed);
    for (const auto& result : results) {
        ClaudeTurnBoundary boundary { "cmd-1" };
        EXPECT_TRUE(boundary.ends_turn(result)) << result.dump();
    }
}

TEST(ClaudeTurnBoundary, a_result_without_the_members_claude_always_writes_never_ends_the_turn)
{
    auto without = [](const char* member) {
        auto result = blank_result(1);
        result.erase(member);
        return result;
    };
    auto with = [](const char* member, json value) {
        auto result = blank_result(1);
        result[member] = std::move(value);
        return result;
    };
    // The base has one turn and so would end the turn if complete. Removing a member or giving it
    // the wrong type is therefore the sole reason for refusal.
    const std::vector<json> incomplete = {
        { { "type", "result" } },
        without("subtype"),
        without("is_error"),
        without("num_turns"),
        without("session_id"),
        with("subtype", nullptr),
        with("is_error", "false"),
        with("num_turns", "1"),
        with("session_id", 7),
    };
    for (const auto& result : incomplete) {
        ClaudeTurnBoundary boundary { "cmd-1" };
        EXPECT_FALSE(boundary.ends_turn(result)) << result.dump();
        // Starting the command rules out a second explanation, and the complete result at the end
        // shows that the rejected ones left the boundary usable.
        EXPECT_FALSE(boundary.ends_turn(lifecycle("cmd-1", "started")));
        EXPECT_FALSE(boundary.ends_turn(result)) << "once started: " << result.dump();
        EXPECT_TRUE(boundary.ends_turn(blank_result(1)));
    }
}

TEST(ClaudeTurnBoundary, root_assistant_messages_exclude_errors_and_sub_agents)
{
    // A null error is the same as none, while an empty object already counts as one. The API error
    // flag must be the boolean true; the string "true" is ignored. An event that is not an object
    // gives false instead of throwing.
    const std::vector<std::pair<json, bool>> cases = {
        { { { "type", "assistant" } }, true },
        { { { "type", "assistant" }, { "error", nullptr }, { "is_api_error_message", false } }, true },
        { { { "type", "assistant" }, { "error", json::object() } }, false },
        { { { "type", "assistant" }, { "is_api_error_message", true } }, false },
        { { { "type", "assistant" }, { "is_api_error_message", "true" } }, true },
        { { { "type", "assistant" }, { "parent_tool_use_id", "tool-1" } }, false },
        { { { "type", "user" } }, false },
        { json::array(), false },
    };
    for (const auto& [event, root] : cases)
        EXPECT_EQ(claude_root_assistant(event), root) << event.dump();
}

json assistant(const std::string& id, json content)
{
    return { { "type", "assistant" }, { "message", { { "id", id }, { "content", std::move(content) } } } };
}

json text_block(const std::string& text)
{
    return { { "type", "text" }, { "text", text } };
}

TEST(ClaudeTurnBoundary, single_block_events_of_one_message_accumulate_and_others_replace)
{
    // The three events share the id m1 and hold one block each, so they add up: "Hel", a tool use,
    // then "lo" give "Hello" with the tool flag still set.
    auto first = accumulate_claude_root_assistant(assistant("m1", json::array({ text_block("Hel") })), std::nullopt);
    auto second = accumulate_claude_root_assistant(
        assistant("m1", json::array({ { { "type", "tool_use" }, { "name", "Read" } } })), first);
    auto third = accumulate_claude_root_assistant(assistant("m1", json::array({ text_block("lo") })), second);
    EXPECT_EQ(third.text, "Hello");
    EXPECT_TRUE(third.has_tool_use);

    // An event with several blocks is taken as the whole message, so the earlier text and tool
    // flag are dropped. The block whose text is a number is skipped, leaving "AB".
    auto two_blocks = accumulate_claude_root_assistant(
        assistant("m1", json::array({ text_block("A"), { { "type", "text" }, { "text", 5 } }, text_block("B") })), third);
    EXPECT_EQ(two_blocks.text, "AB") << "a multi-block event replaces";
    EXPECT_FALSE(two_blocks.has_tool_use);

    auto other = accumulate_claude_root_assistant(assistant("m2", json::array({ text_block("new") })), two_blocks);
    EXPECT_EQ(other.message_id, "m2");
    EXPECT_EQ(other.text, "new");

    // No message id and no content: both empty ids match, and the event counts as one block.
    auto bare = accumulate_claude_root_assistant({ { "type", "assistant" } }, std::nullopt);
    auto again = accumulate_claude_root_assistant({ { "type", "assistant" }, { "message", { { "content", "x" } } } }, bare);
    EXPECT_EQ(again.message_id, "");
    EXPECT_EQ(again.text, "");
}

TEST(ClaudeTurnBoundary, events_that_reopen_a_turn_and_events_that_resume_a_held_result)
{
    auto root_end = json { { "type", "assistant" }, { "message", { { "stop_reason", "end_turn" } } } };
    auto root_tool = json { { "type", "assistant" }, { "message", { { "stop_reason", "tool_use" } } } };
    // Copied from the root message that ends its turn, so the parent id alone makes the
    // difference: it reopens the turn but does not resume a held result.
    auto sub_agent = root_end;
    sub_agent["parent_tool_use_id"] = "tool-9";
    struct Case {
        json event;
        bool reopens;
        bool resumes;
    };
    const std::vector<Case> cases = {
        { { { "type", "user" } }, true, true },
        { root_end, false, true },
        { root_tool, true, true },
        { sub_agent, true, false },
        { { { "type", "stream_event" }, { "event", { { "type", "message_start" } } } }, true, true },
        { { { "type", "stream_event" }, { "event", { { "type", "content_block_delta" } } } }, false, false },
        { { { "type", "control_request" } }, true, true },
        { { { "type", "system" }, { "subtype", "status" }, { "status", "compacting" } }, false, true },
        { { { "type", "system" }, { "subtype", "status" }, { "status", "requesting" } }, false, true },
        { { { "type", "system" }, { "subtype", "status" }, { "status", "idle" } }, false, false },
        { lifecycle("any-command", "started"), false, true },
        { lifecycle("any-command", "completed"), false, false },
        { { { "type", "result" } }, false, false },
    };
    for (const auto& test : cases) {
        EXPECT_EQ(claude_reopens_turn(test.event), test.reopens) << test.event.dump();
        EXPECT_EQ(claude_resumes_after_result(test.event), test.resumes) << test.event.dump();
    }
}

TEST(ClaudeTurnBoundary, a_held_result_expires_after_quiet_seconds)
{
    // An hour past the clock's epoch, so that subtracting seconds below still gives instants after
    // it.
    const auto now = std::chrono::steady_clock::time_point {} + 1h;
    struct Case {
        ClaudeHeldResultState state;
        std::chrono::steady_clock::duration held;
        bool expired;
    };
    // The limit is 5 seconds, or 20 once steers are tracked, and reaching it exactly is enough.
    // The quiet time runs from the latest activity, not just from the start of the hold: held for
    // 60 seconds with a steer 19 seconds ago is still waiting, with one 20 seconds ago it has
    // expired. A running background agent holds the result even after an hour, but a requested
    // interrupt overrides that at once.
    const std::vector<Case> cases = {
        { {}, 6s, true },
        { {}, 4999ms, false },
        { {}, 5s, true },
        { { .steers_tracked = true }, 6s, false },
        { { .steers_tracked = true }, 20s, true },
        { { .steers_tracked = true, .last_steer_at = now - 19s }, 60s, false },
        { { .steers_tracked = true, .last_steer_at = now - 20s }, 60s, true },
        { { .last_background_change_at = now - 2s }, 60s, false },
        { { .last_steer_at = now + 10s }, 60s, false }, // an instant ahead counts as just now
        { { .running_background_agents = 1 }, 1h, false },
        { { .interrupt_requested = true, .running_background_agents = 3 }, 0s, true },
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(claude_held_result_expired(cases[i].state, cases[i].held, now), cases[i].expired) << "case " << i;
}

TEST(ClaudeTurnBoundary, one_event_reaches_the_page_with_its_thread_and_turn)
{
    std::vector<std::string> deliveries;
    EventHub hub([&](std::string, std::string item) { deliveries.push_back(std::move(item)); });
    hub.listen("main", "claude-event", EventTarget {}, 7);
    emit_claude_event(hub, "thread-1", "turn-2", json { { "type", "result" } });
    // Fatal on a mismatch, because the next line reads the first delivery.
    ASSERT_EQ(deliveries.size(), 1u);
    auto delivered = json::parse(deliveries[0]);
    EXPECT_EQ(delivered["event"], "claude-event");
    EXPECT_EQ(delivered["payload"],
        (json { { "threadId", "thread-1" }, { "turnId", "turn-2" }, { "message", { { "type", "result" } } } }));
}

}
}
}
