/*
 * Covers the fast path for streamed delta lines and the batching of events on their way out.
 * CodexDeltaLineReader picks out the few members needed from a line it fully understands and turns
 * down everything else, which then needs a full JSON parse. The object it returns is left open so
 * that more members can be appended as text. CodexEventStream accepts such text pieces as well as
 * parsed records, collects both in one batch and hands it to a text sink, or to the tree sink when
 * no text sink is given.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtimes/codex/codex_event_stream.hpp"

namespace tavrin_vazi_lib::codex_event_stream_test {
namespace {

using Json = nlohmann::json;

// One input line and whether the reader may answer for it; the name is printed when the
// expectation fails.
struct LineCase {
    const char* name;
    std::string line;
    bool recognised;
};

TEST(CodexDeltaLineReader, only_plain_delta_notifications_skip_the_full_parse)
{
    const std::vector<LineCase> cases = {
        { "agent message delta", R"({"method":"item/agentMessage/delta","params":{"threadId":"t","delta":"a"}})", true },
        { "any Delta method", R"({"method":"item/reasoning/textDelta","params":{}})", true },
        { "no params", R"({"method":"item/plan/delta"})", true },
        { "spaces around", "  { \"method\" : \"item/plan/delta\" }  \r", true },
        { "not a delta", R"({"method":"turn/started","params":{"threadId":"t"}})", false },
        { "delta only inside the name", R"({"method":"item/deltaStarted"})", false },
        { "method not text", R"({"method":7})", false },
        { "with an id: a request", R"({"id":3,"method":"item/plan/delta"})", false },
        { "names its own instance", R"({"method":"item/plan/delta","runtimeInstance":"x"})", false },
        { "method twice", R"({"method":"turn/started","method":"item/plan/delta"})", false },
        { "params twice", R"({"method":"item/plan/delta","params":{},"params":{}})", false },
        { "threadId twice", R"({"method":"item/plan/delta","params":{"threadId":"a","threadId":"b"}})", false },
        { "delta twice", R"({"method":"item/agentMessage/delta","params":{"delta":"","delta":"b"}})", false },
        { "an array", R"([{"method":"item/plan/delta"}])", false },
        { "garbage", "{", false },
        { "lone surrogate", R"({"method":"item/plan/delta","params":{"delta":"\ud800"}})", false },
        { "number out of range", R"({"method":"item/plan/delta","params":{"n":1e400}})", false },
        { "over 256 KiB", R"({"method":"item/plan/delta","params":{"delta":")" + std::string(262'144, 'a') + R"("}})", false },
    };
    // One reader serves all the cases in turn, so nothing kept from a refused line may affect the
    // next one.
    CodexDeltaLineReader reader;
    for (const auto& entry : cases) {
        auto found = reader.read(entry.line);
        EXPECT_EQ(found.has_value(), entry.recognised) << entry.name;
        // What skips the full parse must be a line the full parse reads the same way.
        if (found) {
            // With exceptions switched off, the parser marks bad input as discarded, so a
            // disagreement shows up as a named failure and does not end the test.
            EXPECT_FALSE(Json::parse(entry.line, nullptr, false).is_discarded()) << entry.name;
        }
    }
}

TEST(CodexDeltaLineReader, reads_the_members_the_loop_needs_and_keeps_the_line_open)
{
    CodexDeltaLineReader reader;
    // The space after the closing brace is deliberate: the reader has to find the real end of the
    // object, not just drop the last character.
    std::string line = R"({"method":"item/agentMessage/delta","params":{"threadId":"t1","turnId":"u1","itemId":"i1","delta":"hi","n":2}} )";
    auto found = reader.read(line);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->method, "item/agentMessage/delta");
    EXPECT_EQ(found->thread_id, "t1");
    EXPECT_EQ(found->turn_id, "u1");
    EXPECT_EQ(found->item_id, "i1");
    EXPECT_TRUE(found->has_delta_text);
    // open_object stops before the final brace, so appending a comma, a member and a new brace
    // gives a complete object again, with the nested params untouched.
    EXPECT_EQ(Json::parse(std::string(found->open_object) + R"(,"extra":1})"),
        Json::parse(R"({"method":"item/agentMessage/delta","params":{"threadId":"t1","turnId":"u1","itemId":"i1","delta":"hi","n":2},"extra":1})"));

    // Members of another type count as absent; an empty delta has no text.
    found = reader.read(R"({"method":"item/agentMessage/delta","params":{"threadId":1,"itemId":null,"delta":""}})");
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->thread_id);
    EXPECT_FALSE(found->item_id);
    EXPECT_FALSE(found->has_delta_text);
}

TEST(CodexEventStream, text_and_tree_records_share_one_batch_in_order)
{
    std::vector<std::pair<std::string, std::string>> texts;
    std::vector<std::pair<std::string, Json>> trees;
    CodexEventStream stream([&](std::string_view name, Json payload) { trees.emplace_back(name, std::move(payload)); },
        [&](std::string_view name, std::string payload) { texts.emplace_back(name, std::move(payload)); });
    auto now = MonotonicInstant::clock::now();
    // The record arrives in two pieces, an open object and its ending, which join to
    // {"a":1,"b":2}. The same instant is used throughout, so no time passes that could close the
    // batch.
    stream.push_text(R"({"a":1)", R"(,"b":2})", 10, now);
    stream.push(Json { { "c", 3 } }, 10, now);
    EXPECT_TRUE(texts.empty()) << "a batch waits for its window";
    // Sending a single event first releases the waiting batch, so older records are not left
    // behind a newer one. The batch goes to the text sink as one JSON array, and the single event
    // goes to the tree sink under its own name.
    stream.emit_single(Json { { "d", 4 } });
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].first, "codex-events");
    EXPECT_EQ(Json::parse(texts[0].second), Json::parse(R"([{"a":1,"b":2},{"c":3}])"));
    ASSERT_EQ(trees.size(), 1u);
    EXPECT_EQ(trees[0], (std::pair<std::string, Json>("codex-event", Json { { "d", 4 } })));

    // 128 records fill a batch; without a text sink it arrives parsed.
    std::vector<std::pair<std::string, Json>> parsed;
    // The empty second argument means there is no text sink, so text records have to be parsed
    // before delivery.
    CodexEventStream plain([&](std::string_view name, Json payload) { parsed.emplace_back(name, std::move(payload)); }, {});
    // Numbers 0 to 128 make 129 records. The batch goes out with the 128th, whose n is 127, and n
    // = 128 waits until the flush.
    for (int at = 0; at < 129; ++at)
        plain.push_text("{\"n\":" + std::to_string(at), "}", 10, now);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].second.size(), 128u);
    EXPECT_EQ(parsed[0].second.back(), (Json { { "n", 127 } }));
    plain.flush();
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[1].second, Json::parse(R"([{"n":128}])"));
    // Nothing is pending after the flush, so there is no moment left to wake up for.
    EXPECT_FALSE(plain.deadline());
}

}
}
