/*
 * Checks which assistant text deltas count as the first of their item, so that they can be treated
 * apart from batched ones. Each message goes through observe, which answers true once per item and
 * remembers it until a new turn, a matching completion or an idle thread clears it. The three
 * helpers build these messages for a single thread, "t", and the tests differ only in the order
 * and content of what they feed in.
 */
#include "runtimes/codex/codex_first_deltas.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::codex_first_deltas_test {
namespace {

using Json = nlohmann::json;

// Without a turn the turnId member is left out altogether, which is not the same as sending one
// that does not match.
Json delta(const char* item, std::optional<const char*> turn = std::nullopt, const char* text = "Hi")
{
    Json params { { "threadId", "t" }, { "itemId", item }, { "delta", text } };
    if (turn)
        params["turnId"] = *turn;
    return { { "method", "item/agentMessage/delta" }, { "params", params } };
}

// Here the turn's id sits in params.turn.id, whereas a delta carries it as params.turnId.
Json turn(const char* method, std::optional<const char*> id)
{
    Json params { { "threadId", "t" } };
    if (id)
        params["turn"] = { { "id", *id } };
    return { { "method", method }, { "params", params } };
}

// Sets threadId last, so whatever the caller passes, the message belongs to the thread used by the
// other helpers.
Json notification(const char* method, Json params)
{
    params["threadId"] = "t";
    return { { "method", method }, { "params", params } };
}

TEST(CodexFirstAssistantDeltas, the_first_delta_of_each_item_per_turn_is_reported_once)
{
    CodexFirstAssistantDeltas deltas;
    EXPECT_FALSE(deltas.observe(turn("turn/started", "u1")));
    EXPECT_TRUE(deltas.observe(delta("i1", "u1")));
    EXPECT_FALSE(deltas.observe(delta("i1", "u1")));
    // A delta that names no turn is counted under the turn in progress, here u1.
    EXPECT_TRUE(deltas.observe(delta("i2")));
    EXPECT_FALSE(deltas.observe(delta("i3", "other turn"))) << "a delta of another turn is batched";
    EXPECT_FALSE(deltas.observe(delta("i3", "u1", ""))) << "an empty delta records nothing";
    // Still true, which shows that neither the delta of another turn nor the empty one used up
    // i3's first report.
    EXPECT_TRUE(deltas.observe(delta("i3", "u1")));

    EXPECT_FALSE(deltas.observe(turn("turn/started", "u2")));
    EXPECT_TRUE(deltas.observe(delta("i1", "u2"))) << "a new turn starts afresh";
}

TEST(CodexFirstAssistantDeltas, completions_and_idle_threads_forget_what_was_delivered)
{
    struct Case {
        const char* name;
        // The message sent between two deltas of i1; again tells whether the second delta counts
        // as a first one once more.
        Json forget;
        bool again;
    };
    for (const auto& [name, forget, again] : std::initializer_list<Case> {
             { "completed item", notification("item/completed", { { "item", { { "id", "i1" } } } }), true },
             { "completed item of another turn",
                 notification("item/completed", { { "turnId", "u9" }, { "item", { { "id", "i1" } } } }), false },
             { "idle thread", notification("thread/status/changed", { { "status", { { "type", "idle" } } } }), true },
             { "active thread", notification("thread/status/changed", { { "status", { { "type", "active" } } } }),
                 false },
             { "turn completed without an id", turn("turn/completed", std::nullopt), true },
             { "another turn completed", turn("turn/completed", "u9"), false },
             { "this turn completed", turn("turn/completed", "u1"), true },
         }) {
        CodexFirstAssistantDeltas deltas;
        deltas.observe(turn("turn/started", "u1"));
        ASSERT_TRUE(deltas.observe(delta("i1", "u1"))) << name;
        deltas.observe(forget);
        // The second delta names no turn, so it can be accepted even when the message before it
        // has ended u1. Completions that name u9 do not match u1 and leave the memory as it was.
        EXPECT_EQ(deltas.observe(delta("i1")), again) << name;
    }
}

TEST(CodexFirstAssistantDeltas, malformed_deltas_answer_false_and_record_nothing)
{
    CodexFirstAssistantDeltas deltas;
    auto with_id = delta("i1");
    // A top-level id makes the message a request that expects a reply, not a notification.
    with_id["id"] = 3;
    EXPECT_FALSE(deltas.observe(with_id));
    auto without_item = delta("i1");
    without_item["params"].erase("itemId");
    EXPECT_FALSE(deltas.observe(without_item));
    auto numeric_thread = delta("i1");
    numeric_thread["params"]["threadId"] = 4;
    EXPECT_FALSE(deltas.observe(numeric_thread));
    EXPECT_FALSE(deltas.observe(Json::array()));
    // The same item is accepted at last, so none of the refused messages had recorded it. It also
    // shows that no turn/started is needed before a delta.
    EXPECT_TRUE(deltas.observe(delta("i1")));
}

}
}
