/*
 * Checks how a transcript value is turned into the JSON texts of its chunks, and how legacy keys
 * are built and taken apart. Inputs are packed or planned and then compared as exact text or,
 * through unpack, as one flat list of entries. The tests fix the order of entries, the grouping by
 * turn, the 32,768-byte limit and the errors for values of the wrong shape. Nothing here touches a
 * database.
 */
#include "persistence/transcript_model.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::persistence {
namespace {

using nlohmann::json;

json transcript(json messages, json activities = json::array())
{
    return { { "thread", { { "id", "t" } } }, { "messages", std::move(messages) }, { "activities", std::move(activities) } };
}

// The entries of packed chunks, as (kind, entry) in stored order.
std::vector<std::pair<std::string, json>> unpack(const std::vector<std::string>& chunks)
{
    std::vector<std::pair<std::string, json>> out;
    for (const auto& chunk : chunks) {
        for (auto& record : json::parse(chunk))
            out.emplace_back(record["kind"], record["entry"]);
    }
    return out;
}

TEST(TranscriptModel, legacy_keys_check_provider_and_thread_id)
{
    // The id goes into the key with its blanks kept. Only an id made up entirely of blanks is
    // refused, and the ideographic and no-break spaces tested below count as blanks.
    EXPECT_EQ(*local_transcript_legacy_key("claude", " t1 "), "zelk.claudeThread. t1 ");
    EXPECT_EQ(*local_transcript_legacy_key("cursor", "t"), "zelk.cursorThread.t");
    EXPECT_EQ(local_transcript_legacy_key("Claude", "t").error(), "Local transcript provider must be claude or cursor");
    EXPECT_EQ(local_transcript_legacy_key("codex", "t").error(), "Local transcript provider must be claude or cursor");
    EXPECT_EQ(local_transcript_legacy_key("claude", "   ").error(), "A local transcript requires a thread id");
    EXPECT_EQ(local_transcript_legacy_key("claude", "\u3000\u00a0").error(), "A local transcript requires a thread id");
    // The way back refuses a key that ends at its prefix, and it takes the provider part
    // case-sensitively.
    EXPECT_FALSE(transcript_of_legacy_key("zelk.claudeThread."));
    EXPECT_FALSE(transcript_of_legacy_key("zelk.ClaudeThread.x"));
    EXPECT_EQ(transcript_of_legacy_key("zelk.cursorThread.x")->first, "cursor");
}

TEST(TranscriptModel, empty_transcript_is_one_empty_chunk_and_shapes_are_checked)
{
    EXPECT_EQ(*pack_local_transcript_chunks(transcript(json::array())), std::vector<std::string> { "[]" });
    EXPECT_EQ(pack_local_transcript_chunks(json::array()).error(), "Stored local transcript is not an object");
    EXPECT_EQ(pack_local_transcript_chunks({ { "activities", json::array() } }).error(), "Stored local transcript has no messages array");
    EXPECT_EQ(pack_local_transcript_chunks({ { "messages", json::array() }, { "activities", 1 } }).error(),
        "Stored local transcript has no activities array");
}

TEST(TranscriptModel, records_are_compact_with_sorted_keys)
{
    auto chunks = pack_local_transcript_chunks(transcript(json::array({ json::parse(R"({"z": 1, "a": {"y": 2, "b": 3}})") })));
    ASSERT_EQ(chunks->size(), 1u);
    EXPECT_EQ((*chunks)[0], R"([{"entry":{"a":{"b":3,"y":2},"z":1},"kind":"message"}])");
}

TEST(TranscriptModel, entries_are_ordered_by_timeline_then_received_order)
{
    // The numbers sort as -3, 1, 2, 2.5, 5, with 5 and 5.0 equal, so the message stays ahead of
    // the activity received after it. The string "1" counts as no order; such entries follow the
    // ordered ones, messages before activities.
    json messages = json::array({
        { { "id", "m-none-1" } },
        { { "id", "m2" }, { "timelineOrder", 2 } },
        { { "id", "m-string" }, { "timelineOrder", "1" } },
        { { "id", "m-eq-a" }, { "timelineOrder", 5 } },
        { { "id", "m-neg" }, { "timelineOrder", -3 } },
    });
    json activities = json::array({
        { { "id", "a1" }, { "timelineOrder", 1 } },
        { { "id", "a-eq-b" }, { "timelineOrder", 5.0 } },
        { { "id", "a-frac" }, { "timelineOrder", 2.5 } },
        { { "id", "a-none" } },
    });
    std::vector<std::string> ids;
    for (const auto& [kind, entry] : unpack(*pack_local_transcript_chunks(transcript(messages, activities))))
        ids.push_back(entry["id"]);
    EXPECT_EQ(ids, (std::vector<std::string> { "m-neg", "a1", "m2", "a-frac", "m-eq-a", "a-eq-b", "m-none-1", "m-string", "a-none" }));
}

TEST(TranscriptModel, entries_of_a_turn_stay_together_at_its_earliest_place)
{
    // Entry 3 has order 3 but moves up behind entry 1, because turn t1 takes its place from its
    // lowest order, 1. An empty or numeric turnId leaves entries 4 and 5 where their own order
    // puts them.
    json messages = json::array({
        { { "id", 1 }, { "turnId", "t1" }, { "timelineOrder", 1 } },
        { { "id", 2 }, { "turnId", "t2" }, { "timelineOrder", 2 } },
        { { "id", 3 }, { "turnId", "t1" }, { "timelineOrder", 3 } },
        { { "id", 4 }, { "turnId", "" }, { "timelineOrder", 4 } },
        { { "id", 5 }, { "turnId", 7 }, { "timelineOrder", 5 } },
    });
    std::vector<int> ids;
    for (const auto& [kind, entry] : unpack(*pack_local_transcript_chunks(transcript(messages))))
        ids.push_back(entry["id"]);
    EXPECT_EQ(ids, (std::vector<int> { 1, 3, 2, 4, 5 }));
}

TEST(TranscriptModel, chunks_fill_up_to_the_limit_and_never_split_a_turn)
{
    // A record of a given size: {"entry":"xxx…","kind":"message"}.
    const std::size_t overhead = std::string(R"({"entry":"","kind":"message"})").size();
    // The filler is ASCII, so one character is one byte, and a plain string carries no turn that
    // would tie two records together.
    auto sized = [&](std::size_t record_size) { return json(std::string(record_size - overhead, 'x')); };
    // Two records whose chunk is exactly 32,768 bytes: 2 + a + 1 + b.
    std::size_t a = 16'000;
    // 32,768 - 3 - 16,000 gives 16,765; the 3 bytes are the two brackets and the comma. The extra
    // byte further down makes 32,769, which opens a second chunk.
    std::size_t b = 32'768 - 3 - a;
    auto exact = pack_local_transcript_chunks(transcript(json::array({ sized(a), sized(b) })));
    ASSERT_EQ(exact->size(), 1u);
    EXPECT_EQ((*exact)[0].size(), 32'768u);
    auto over = pack_local_transcript_chunks(transcript(json::array({ sized(a), sized(b + 1) })));
    ASSERT_EQ(over->size(), 2u);

    // Two 20,000-byte entries: separate turns make two chunks, one turn makes one.
    json big = std::string(20'000, 'y');
    auto separate = pack_local_transcript_chunks(transcript(json::array({ { { "t", big }, { "turnId", "a" } }, { { "t", big }, { "turnId", "b" } } })));
    EXPECT_EQ(separate->size(), 2u);
    auto together = pack_local_transcript_chunks(transcript(json::array({ { { "t", big }, { "turnId", "a" } }, { { "t", big }, { "turnId", "a" } } })));
    ASSERT_EQ(together->size(), 1u);
    EXPECT_GT((*together)[0].size(), 40'000u);
}

TEST(TranscriptModel, a_chunk_matches_exactly_its_own_text)
{
    // The first record is 32,735 bytes, 32,737 with its brackets. A comma and the 37-byte second
    // record would make 32,775, so the two short records go to a chunk of their own.
    json big = std::string(32'700, 'y');
    auto packed = plan_local_transcript_chunks(transcript(json::array({ { { "t", big } }, { { "id", "m" } }, { { "id", "n" } } })));
    ASSERT_EQ(packed->size(), 2u);
    for (std::size_t chunk = 0; chunk < packed->size(); ++chunk) {
        std::string text = packed->text(chunk);
        EXPECT_TRUE(packed->text_equals(chunk, text));
        // Subtracting from 1 picks the other chunk, which works because the assertion above allows
        // exactly two.
        EXPECT_FALSE(packed->text_equals(1 - chunk, text));
        for (std::size_t at : { std::size_t { 0 }, text.size() / 2, text.size() - 1 }) {
            std::string changed = text;
            // The replacement keeps the length and always differs from the old byte, so only a
            // comparison of the contents can tell the texts apart.
            changed[at] = changed[at] == ',' ? ';' : ',';
            EXPECT_FALSE(packed->text_equals(chunk, changed)) << chunk << " " << at;
        }
        EXPECT_FALSE(packed->text_equals(chunk, text.substr(0, text.size() - 1)));
        EXPECT_FALSE(packed->text_equals(chunk, ""));
    }
    // The second chunk joins its two records with a comma.
    EXPECT_TRUE(packed->text_equals(1, R"([{"entry":{"id":"m"},"kind":"message"},{"entry":{"id":"n"},"kind":"message"}])"));
    EXPECT_EQ(packed->texts(1), std::vector<std::string> { packed->text(1) });
    auto empty = plan_local_transcript_chunks(transcript(json::array()));
    EXPECT_TRUE(empty->text_equals(0, "[]"));
    EXPECT_FALSE(empty->text_equals(0, "[ ]"));
}

TEST(TranscriptModel, unencodable_text_is_refused)
{
    // These bytes are not valid UTF-8, which the JSON library refuses to write; the refusal comes
    // back as an error value, not as an exception.
    auto packed = pack_local_transcript_chunks(transcript(json::array({ json(std::string("\xFF\xFE")) })));
    ASSERT_FALSE(packed);
    EXPECT_TRUE(packed.error().starts_with("Could not encode local transcript entry: ")) << packed.error();
}

}
}
