/*
 * Drives the transcript commands from first snapshot to deletion and checks both their answers and
 * the rows they leave. A transcript is one metadata row, a run of numbered chunks and one
 * tail-state row, beside a legacy row in app_state. Writers name the generation they expect, and
 * readers and writers first bring the stored copy in line with the legacy row. Many tests damage
 * rows with raw SQL between two commands to reach the paths that repair, migrate or refuse.
 * expect_invariants then checks that the tables still agree with each other.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "persistence/store_fixture.hpp"
#include "persistence/transcript_read.hpp"

namespace tavrin_vazi_lib::persistence::testing {
namespace {

// Adds message and transcript builders, one shortcut per common command, and an independent
// decoder that serves as the yardstick for page answers.
class TranscriptTest : public StoreTest {
protected:
    static json message(const std::string& text, const std::string& turn = "", const std::string& role = "user")
    {
        json entry = { { "role", role }, { "text", text } };
        // An empty turn leaves the member out altogether, which makes an entry that belongs to no
        // turn.
        if (!turn.empty())
            entry["turnId"] = turn;
        return entry;
    }

    static json value(const std::string& id, json messages, json activities = json::array())
    {
        return { { "thread", { { "id", id }, { "name", "n" } } }, { "messages", std::move(messages) }, { "activities", std::move(activities) } };
    }

    json snapshot(const json& transcript, const std::string& provider = "claude")
    {
        return ok("local_transcript_snapshot_write", { { "provider", provider }, { "value", transcript } });
    }

    json tail(const json& transcript, std::int64_t generation, bool seal)
    {
        return ok("local_transcript_tail_write", { { "provider", "claude" }, { "value", transcript }, { "expectedGeneration", generation }, { "seal", seal } });
    }

    json page(const std::string& id, json cursor = nullptr, json budget = nullptr)
    {
        // A null cursor asks for the newest page and a null budget for the default size; both are
        // sent as null and not left out.
        return ok("local_transcript_page_read", { { "provider", "claude" }, { "threadId", id }, { "cursor", cursor }, { "byteBudget", budget } });
    }

    // The page of every chunk as the store answered it before stored texts were spliced into
    // the answer: each chunk decoded, its entries collected into JSON values, the page written
    // as one JSON value.
    std::string decoded_page_answer(const std::string& id, bool migrated)
    {
        // The writer is held until the answer is built, so the metadata and the chunks come from
        // the same state. Call this after the command under test, since a read may itself migrate
        // the transcript.
        auto writer = db->lock_writer();
        auto meta = writer->prepare("SELECT meta.thread_json, meta.cursor_session_id, meta.head_seq, meta.generation, tail.tail_seq "
                                    "FROM local_transcript_meta meta JOIN local_transcript_tail_state tail USING (provider, thread_id) "
                                    "WHERE provider = 'claude' AND thread_id = ?1");
        meta->bind_text(1, id);
        EXPECT_TRUE(*meta->step());
        json page = json::object();
        page["thread"] = json::parse(meta->column_text(0));
        page["cursorSessionId"] = meta->column_is_null(1) ? json(nullptr) : json(std::string(meta->column_text(1)));
        page["headSeq"] = meta->column_int64(2);
        page["generation"] = meta->column_int64(3);
        page["tailSeq"] = meta->column_int64(4);
        page["messages"] = json::array();
        page["activities"] = json::array();
        // Ascending sequence puts the oldest entries first, which is the order inside a page.
        auto chunks = writer->prepare("SELECT entries_json, byte_len FROM local_transcript_chunks WHERE provider = 'claude' AND thread_id = ?1 ORDER BY seq");
        chunks->bind_text(1, id);
        std::uint64_t bytes = 0;
        while (*chunks->step()) {
            // Adds up the recorded lengths and not the sizes of the texts, so a test that edits a
            // chunk has to update byte_len as well.
            bytes += static_cast<std::uint64_t>(chunks->column_int64(1));
            for (auto& element : json::parse(chunks->column_text(0)))
                page[element["kind"] == "message" ? "messages" : "activities"].push_back(element["entry"]);
        }
        page["byteLen"] = bytes;
        // Fixed values: the helper fits only a page that covers every chunk and had no failed
        // migration.
        page["nextCursor"] = nullptr;
        page["migratedLegacy"] = migrated;
        page["legacyMigrationFailed"] = false;
        // The answer lists the members in their documented order.
        nlohmann::ordered_json ordered = nlohmann::ordered_json::object();
        for (const char* member : { "thread", "cursorSessionId", "messages", "activities", "nextCursor", "headSeq", "tailSeq", "generation",
                 "byteLen", "migratedLegacy", "legacyMigrationFailed" })
            ordered[member] = page[member];
        return ordered.dump(-1, ' ', false, json::error_handler_t::replace);
    }

    // Checks the invariants of every stored transcript.
    void expect_invariants()
    {
        EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
        // Each metadata row has exactly one tail-state row.
        EXPECT_EQ(count("SELECT COUNT(*) FROM local_transcript_meta meta WHERE (SELECT COUNT(*) FROM local_transcript_tail_state tail "
                        "WHERE tail.provider = meta.provider AND tail.thread_id = meta.thread_id) != 1"),
            0);
        // Chunks are numbered from 0 without gaps. With head_seq 2 there must be three chunks and
        // the highest must be number 2; a missing chunk breaks the first condition, a stray one at
        // the end the second.
        EXPECT_EQ(count("SELECT COUNT(*) FROM local_transcript_meta meta WHERE head_seq + 1 != (SELECT COUNT(*) FROM local_transcript_chunks c "
                        "WHERE c.provider = meta.provider AND c.thread_id = meta.thread_id) OR head_seq != (SELECT MAX(seq) FROM local_transcript_chunks c "
                        "WHERE c.provider = meta.provider AND c.thread_id = meta.thread_id)"),
            0);
        // The cast makes length count bytes; on text SQLite counts characters, which differ as
        // soon as an entry holds an accent.
        EXPECT_EQ(count("SELECT COUNT(*) FROM local_transcript_chunks WHERE byte_len != length(CAST(entries_json AS BLOB))"), 0);
        // tail_seq is the first chunk of the turn in progress. One past the head, its highest
        // value, means that everything is sealed.
        EXPECT_EQ(count("SELECT COUNT(*) FROM local_transcript_tail_state tail JOIN local_transcript_meta meta USING (provider, thread_id) "
                        "WHERE tail.tail_seq < 0 OR tail.tail_seq > meta.head_seq + 1"),
            0);
    }
};

TEST_F(TranscriptTest, first_snapshot_creates_the_transcript_and_its_compatibility_row)
{
    auto transcript = value("t1", json::array({ message("hello") }));
    // A member the transcript tables have no place for must still come back from the compatibility
    // row, which holds the whole value.
    transcript["extra"] = "kept";
    EXPECT_EQ(snapshot(transcript), json::parse(R"({"generation":1,"headSeq":0,"tailSeq":1,"rewrittenChunks":1,"totalChunks":1,"compatibilitySnapshotCreated":true})"));
    EXPECT_EQ(ok("state_read", { { "key", "zelk.claudeThread.t1" } }), transcript);
    // Writing the same value again changes no chunk, so the generation stays at 1 and no second
    // compatibility row is made.
    EXPECT_EQ(snapshot(transcript), json::parse(R"({"generation":1,"headSeq":0,"tailSeq":1,"rewrittenChunks":0,"totalChunks":1,"compatibilitySnapshotCreated":false})"));
    // The same id under the other provider is another transcript.
    EXPECT_EQ(snapshot(transcript, "cursor")["compatibilitySnapshotCreated"], true);
    expect_invariants();
}

TEST_F(TranscriptTest, snapshot_rewrites_only_from_the_first_difference)
{
    // 20,000 bytes to a turn puts each one in its own chunk, since two together would pass the
    // limit of 32,768. Changing a turn therefore changes exactly one chunk.
    auto turn = [](int index) { return message(std::string(20'000, static_cast<char>('a' + index)), "turn" + std::to_string(index)); };
    json five = json::array();
    for (int i = 0; i < 5; ++i)
        five.push_back(turn(i));
    EXPECT_EQ(snapshot(value("t", five))["totalChunks"], 5);

    json last_changed = five;
    last_changed[4] = turn(9);
    auto changed = snapshot(value("t", last_changed));
    // Only the fifth chunk differs, so one is rewritten and the generation goes up by one for the
    // whole write.
    EXPECT_EQ(changed["rewrittenChunks"], 1);
    EXPECT_EQ(changed["generation"], 2);

    json three = json::array({ turn(0), turn(1), turn(7) });
    auto shorter = snapshot(value("t", three));
    // The first difference is at chunk 2. The count covers the old chunks from there on, 5 - 2 =
    // 3, one replaced and two removed, although only one new chunk is written.
    EXPECT_EQ(shorter["rewrittenChunks"], 3);
    EXPECT_EQ(shorter["totalChunks"], 3);
    EXPECT_EQ(shorter["generation"], 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_transcript_chunks"), 3);
    expect_invariants();
}

TEST_F(TranscriptTest, snapshot_refusals)
{
    struct Case {
        json value;
        std::string provider;
        std::string sentence;
    };
    // A thread that is not an object and an id made of blanks both give the missing id error. The
    // last case gets past these checks and is refused when the chunks are packed, hence the other
    // wording.
    const Case cases[] = {
        { json::array(), "claude", "Local transcript snapshot is not an object" },
        { { { "messages", json::array() } }, "claude", "Local transcript snapshot has no thread metadata" },
        { { { "thread", { { "id", "  " } } } }, "claude", "Local transcript snapshot has no thread id" },
        { { { "thread", "t" } }, "claude", "Local transcript snapshot has no thread id" },
        { value("t", json::array()), "codex", "Local transcript provider must be claude or cursor" },
        { { { "thread", { { "id", "t" } } }, { "activities", json::array() } }, "claude", "Stored local transcript has no messages array" },
    };
    for (const auto& [transcript, provider, sentence] : cases)
        EXPECT_EQ(error("local_transcript_snapshot_write", { { "provider", provider }, { "value", transcript } }), sentence);
    // A refused snapshot must not leave its compatibility row behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_state"), 0);
}

TEST_F(TranscriptTest, tail_writes_replace_and_seal_the_turn_in_progress)
{
    json ten = json::array();
    for (int i = 0; i < 10; ++i)
        ten.push_back(message(std::string(20'000, 'x'), "old" + std::to_string(i)));
    auto stored = snapshot(value("t", ten));
    ASSERT_EQ(stored["headSeq"], 9);
    // Later calls build on this number, since each accepted tail write raises the generation by
    // one.
    std::int64_t generation = stored["generation"];

    // The second entry names no turn, which a tail may contain beside the one turn it does name.
    json two_chunks = json::array({ message(std::string(20'000, 'y'), "now"), message(std::string(20'000, 'z')) });
    // The ten old chunks are 0 to 9, so the tail takes 10 and 11. It is not sealed, so tail_seq
    // stays at 10 and the next write will replace both.
    EXPECT_EQ(tail(value("t", two_chunks), generation, false), (json { { "generation", generation + 1 }, { "headSeq", 11 }, { "tailSeq", 10 } }));
    // One short chunk takes the place of 10 and 11, which brings the head back to 10. Sealing
    // moves tail_seq past it to 11, out of reach of later tail writes.
    EXPECT_EQ(tail(value("t", json::array({ message("done", "now") })), generation + 1, true),
        (json { { "generation", generation + 2 }, { "headSeq", 10 }, { "tailSeq", 11 } }));
    // An empty turn removes nothing sealed.
    EXPECT_EQ(tail(value("t", json::array()), generation + 2, false), (json { { "generation", generation + 3 }, { "headSeq", 10 }, { "tailSeq", 11 } }));
    expect_invariants();

    // Three tail writes have raised the generation since the snapshot, so a writer that still
    // holds number 1 is turned away.
    auto stale = error("local_transcript_tail_write", { { "provider", "claude" }, { "value", value("t", json::array()) }, { "expectedGeneration", 1 }, { "seal", false } });
    EXPECT_EQ(stale, fmt::format("Local transcript generation is stale (expected 1, current {})", generation + 3));
    EXPECT_EQ(ok("local_transcript_write_state_read", { { "provider", "claude" }, { "threadId", "t" } })["generation"], generation + 3);
}

TEST_F(TranscriptTest, tail_write_refusals_change_nothing)
{
    snapshot(value("t", json::array({ message("m") })));
    // Adds the length of the stored text to the generation, so one number shows whether a refused
    // write changed either.
    auto before = count("SELECT SUM(length(entries_json)) + (SELECT SUM(generation) FROM local_transcript_meta) FROM local_transcript_chunks");
    struct Case {
        json value;
        std::string sentence;
    };
    // The checks run from the outside in: shape, thread, id, messages, activities, turns, and last
    // whether the transcript exists.
    const Case cases[] = {
        { json(3), "Local transcript tail is not an object" },
        { { { "messages", json::array() } }, "Local transcript tail has no thread metadata" },
        { { { "thread", { { "id", 1 } } } }, "Local transcript tail has no thread id" },
        { { { "thread", { { "id", "t" } } }, { "activities", json::array() } }, "Local transcript tail has no messages array" },
        { { { "thread", { { "id", "t" } } }, { "messages", json::array() } }, "Local transcript tail has no activities array" },
        { value("t", json::array({ message("a", "a"), message("b", "b") })), "Local transcript tail spans more than one turn" },
        { value("never", json::array()), "Local transcript no longer exists" },
    };
    for (const auto& [transcript, sentence] : cases) {
        EXPECT_EQ(error("local_transcript_tail_write", { { "provider", "claude" }, { "value", transcript }, { "expectedGeneration", 1 }, { "seal", true } }), sentence);
    }
    EXPECT_EQ(before, count("SELECT SUM(length(entries_json)) + (SELECT SUM(generation) FROM local_transcript_meta) FROM local_transcript_chunks"));
    // Two entries of one turn and one without a turn pass, so only two different turn ids count as
    // more than one turn. Generation 1 is still accepted, which also shows that the refusals did
    // not raise it.
    EXPECT_EQ(tail(value("t", json::array({ message("a", "a"), message("a2", "a"), message("none") })), 1, false)["generation"], 2);
    expect_invariants();
}

TEST_F(TranscriptTest, metadata_write_and_rename)
{
    snapshot({ { "thread", { { "id", "t" }, { "name", "old" } } }, { "cursorSessionId", "s1" }, { "messages", json::array() }, { "activities", json::array() } });
    // Returns the raw result because the test needs refusals as well as successes. A discarded
    // session value stands for leaving the member out, which is not the same request as sending
    // null.
    auto write = [&](json thread, json session, std::int64_t generation) {
        json args = { { "provider", "claude" }, { "threadId", "t" }, { "thread", std::move(thread) }, { "expectedGeneration", generation } };
        if (!session.is_discarded())
            args["cursorSessionId"] = std::move(session);
        return call("local_transcript_metadata_write", std::move(args));
    };
    // Ids are compared exactly: the trailing blank makes this another thread.
    auto other = write({ { "id", "t " } }, nullptr, 1);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "Local transcript metadata belongs to a different thread");
    auto stale = write({ { "id", "t" } }, nullptr, 4);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "Local transcript generation is stale (expected 4, current 1)");
    auto written = write({ { "id", "t" }, { "z", 1 }, { "a", 2 } }, json(json::value_t::discarded), 1);
    ASSERT_TRUE(written);
    // A metadata write checks the generation but does not raise it, as it touches no chunk.
    EXPECT_EQ(std::get<json>(*written), (json { { "generation", 1 }, { "headSeq", 0 }, { "tailSeq", 1 } }));
    auto first = page("t");
    // Leaving the session out clears the one stored before; it does not keep s1.
    EXPECT_EQ(first["cursorSessionId"], nullptr);
    // The metadata is replaced and not merged: the old name is gone because the new value has
    // none.
    EXPECT_EQ(first["thread"].dump(), R"({"a":2,"id":"t","z":1})");

    EXPECT_EQ(error("local_transcript_rename", { { "provider", "claude" }, { "threadId", "t" }, { "name", " \n" } }), "A thread name cannot be empty");
    // The blank check looks at the trimmed name, but the name is stored as given, with its leading
    // blanks.
    EXPECT_EQ(ok("local_transcript_rename", { { "provider", "claude" }, { "threadId", "t" }, { "name", "  New" } }), json(nullptr));
    auto renamed = page("t");
    EXPECT_EQ(renamed["thread"]["name"], "  New");
    EXPECT_EQ(renamed["generation"], 1);
    EXPECT_EQ(error("local_transcript_rename", { { "provider", "claude" }, { "threadId", "nope" }, { "name", "x" } }), "Local transcript no longer exists");
}

TEST_F(TranscriptTest, legacy_records_are_migrated_on_read_and_again_when_rewritten)
{
    auto legacy = value("t", json::array({ message("one"), message("two"), message("three") }));
    ok("state_write", { { "key", "zelk.claudeThread.t" }, { "value", legacy } });
    // No transcript is stored yet, so this read fills the tables from the legacy row and says so
    // in its answer.
    auto first = page("t");
    EXPECT_EQ(first["migratedLegacy"], true);
    EXPECT_EQ(first["generation"], 1);
    EXPECT_EQ(first["headSeq"], 0);
    EXPECT_EQ(first["tailSeq"], 1);
    EXPECT_EQ(first["nextCursor"], nullptr);
    EXPECT_EQ(first["messages"].size(), 3u);
    auto second = page("t");
    // The legacy row has not changed since, so the second read leaves it alone.
    EXPECT_EQ(second["migratedLegacy"], false);
    EXPECT_EQ(second["messages"], first["messages"]);

    // An older build rewrites the legacy row (its time grows with every write).
    legacy["messages"].push_back(message("four"));
    ok("state_write", { { "key", "zelk.claudeThread.t" }, { "value", legacy } });
    auto third = page("t");
    EXPECT_EQ(third["migratedLegacy"], true);
    // The migration replaces the stored copy and counts as a write, so cursors and writers that
    // hold generation 1 become stale.
    EXPECT_EQ(third["generation"], 2);
    EXPECT_EQ(third["messages"].size(), 4u);
    expect_invariants();
}

TEST_F(TranscriptTest, broken_legacy_records)
{
    execute("INSERT INTO app_state VALUES ('zelk.claudeThread.bad', '{oops', 10)");
    auto message_text = error("local_transcript_page_read", { { "provider", "claude" }, { "threadId", "bad" } });
    EXPECT_TRUE(message_text.starts_with("Stored local transcript is invalid: ")) << message_text;
    // The record's id ends in a blank and the key's does not, which is enough to count as a
    // different thread.
    ok("state_write", { { "key", "zelk.claudeThread.other" }, { "value", value("other ", json::array()) } });
    EXPECT_EQ(error("local_transcript_page_read", { { "provider", "claude" }, { "threadId", "other" } }), "Stored local transcript belongs to a different thread");

    // With a stored transcript, a failed migration leaves it readable and flagged.
    snapshot(value("s", json::array({ message("stored") })));
    // The later time makes the row look rewritten, so the next read tries to migrate it and fails
    // on its text.
    execute("UPDATE app_state SET value = 'garbage', updated_at = updated_at + 100 WHERE key = 'zelk.claudeThread.s'");
    // Two reads, because the failure must be flagged again each time and must not wear off after
    // the first.
    for (int i = 0; i < 2; ++i) {
        auto flagged = page("s");
        EXPECT_EQ(flagged["legacyMigrationFailed"], true);
        EXPECT_EQ(flagged["migratedLegacy"], false);
        EXPECT_EQ(flagged["messages"][0]["text"], "stored");
    }
    expect_invariants();
}

TEST_F(TranscriptTest, deleted_legacy_row_deletes_the_transcript)
{
    snapshot(value("t", json::array({ message("m") })));
    // The snapshot left a compatibility row. Its absence afterwards is taken as a deletion, and
    // the next read carries that over to the transcript tables.
    execute("DELETE FROM app_state");
    EXPECT_EQ(page("t"), json(nullptr));
    // Counts cannot be negative, so a sum of zero means that all three tables are empty.
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_transcript_meta") + count("SELECT COUNT(*) FROM local_transcript_chunks")
            + count("SELECT COUNT(*) FROM local_transcript_tail_state"),
        0);
    // Reading a thread that was never stored is no error; each of the reads answers null.
    for (const char* name : { "local_transcript_page_read", "local_transcript_full_read", "local_transcript_write_state_read" })
        EXPECT_EQ(ok(name, { { "provider", "claude" }, { "threadId", "never" } }), json(nullptr)) << name;
}

TEST_F(TranscriptTest, pages_follow_the_budget_and_cursors)
{
    json turns = json::array();
    // With its JSON around it each message makes a chunk of 30,031 bytes, and each turn gets its
    // own, so the number of messages on a page equals the number of chunks.
    for (int i = 0; i < 4; ++i)
        turns.push_back(message(std::string(29'960, static_cast<char>('a' + i)), "turn" + std::to_string(i)));
    snapshot(value("t", turns));
    auto sizes = count("SELECT MIN(byte_len) FROM local_transcript_chunks");
    ASSERT_GT(sizes, 29'000);
    ASSERT_LT(sizes, 31'000);

    struct Case {
        json budget;
        std::size_t messages;
    };
    // Two chunks are 60,062 bytes: too many for 60,000 or the default, few enough for 62,000.
    // Budgets of 0 and 1 still give one chunk, otherwise a reader could never move on.
    const Case cases[] = { { nullptr, 1 }, { 60'000, 1 }, { 62'000, 2 }, { 0, 1 }, { 1, 1 }, { 5'000'000, 4 } };
    for (const auto& [budget, messages] : cases)
        EXPECT_EQ(page("t", nullptr, budget)["messages"].size(), messages) << budget;

    auto newest = page("t");
    // A cursor is the generation and the next older chunk to read. The newest page held chunk 3,
    // so chunk 2 comes next.
    EXPECT_EQ(newest["nextCursor"], "1:2");
    EXPECT_EQ(newest["messages"][0]["text"].get<std::string>()[0], 'd');
    auto older = page("t", newest["nextCursor"], 62'000);
    // Chunks 2 and 1 fit the budget. They are gathered backwards but answered oldest first, so b
    // stands before c and chunk 0 is left for the next page.
    EXPECT_EQ(older["messages"][0]["text"].get<std::string>()[0], 'b');
    EXPECT_EQ(older["nextCursor"], "1:0");
    // Plus signs are accepted, and the page that reaches chunk 0 has no cursor after it.
    EXPECT_EQ(page("t", "+1:+0")["nextCursor"], nullptr);

    struct CursorCase {
        std::string cursor;
        std::string sentence;
    };
    // A cursor that parses but points past the head, below zero or at another generation is stale;
    // one that does not parse is malformed. The split is at the first colon, so "1:1:2" has a bad
    // sequence, and a number too large for 64 bits counts as unreadable.
    const CursorCase refusals[] = {
        { "1:4", "Local transcript cursor is stale" },
        { "1:-1", "Local transcript cursor is stale" },
        { "2:1", "Local transcript cursor is stale" },
        { "12", "Local transcript cursor is malformed" },
        { "x:1", "Local transcript cursor generation is malformed" },
        { "1:", "Local transcript cursor sequence is malformed" },
        { "1: 1", "Local transcript cursor sequence is malformed" },
        { "1:1:2", "Local transcript cursor sequence is malformed" },
        { "99999999999999999999:1", "Local transcript cursor generation is malformed" },
    };
    for (const auto& [cursor, sentence] : refusals)
        EXPECT_EQ(error("local_transcript_page_read", { { "provider", "claude" }, { "threadId", "t" }, { "cursor", cursor } }), sentence) << cursor;
    // 2.0 is refused although its value is whole: the budget must be written as an integer that is
    // not negative.
    for (json budget : { json(-1), json(2.5), json(2.0), json("1") }) {
        auto refused = error("local_transcript_page_read", { { "provider", "claude" }, { "threadId", "t" }, { "byteBudget", budget } });
        EXPECT_TRUE(refused.starts_with("invalid args `byteBudget`")) << refused;
    }
}

TEST_F(TranscriptTest, one_oversized_chunk_is_answered_whole)
{
    snapshot(value("t", json::array({ message(std::string(100'000, 'q')) })));
    // The budget never splits a chunk, so the page is far larger than the one byte asked for, and
    // byteLen reports its real size.
    auto whole = page("t", nullptr, 1);
    EXPECT_EQ(whole["messages"].size(), 1u);
    EXPECT_GT(whole["byteLen"].get<std::uint64_t>(), 100'000u);
}

TEST_F(TranscriptTest, full_read_joins_every_page_oldest_first)
{
    json messages = json::array();
    json activities = json::array();
    for (int i = 0; i < 3; ++i) {
        std::string turn = "turn" + std::to_string(i);
        // Even orders for messages and odd ones for activities make the two kinds alternate, with
        // one of each in every turn. At 800,000 bytes a turn, each turn is a chunk far above the
        // size limit.
        messages.push_back({ { "i", i }, { "big", std::string(800'000, 'x') }, { "turnId", turn }, { "timelineOrder", i * 2 } });
        activities.push_back({ { "i", i }, { "turnId", turn }, { "timelineOrder", i * 2 + 1 } });
    }
    json transcript = { { "thread", { { "id", "t" } } }, { "cursorSessionId", "c" }, { "messages", messages }, { "activities", activities } };
    snapshot(transcript, "cursor");
    auto whole = ok("local_transcript_full_read", { { "provider", "cursor" }, { "threadId", "t" } });
    // Comparing with the input shows that nothing is lost or doubled between pages and that the
    // session id comes back too.
    EXPECT_EQ(whole, transcript);
}

TEST_F(TranscriptTest, full_read_takes_entries_across_chunks_in_order_whatever_each_chunk_holds)
{
    // Many chunks: entries of each kind in every one, activities between messages, and one
    // chunk in the middle stored as an older build wrote it (blanks, keys out of order).
    json messages = json::array();
    json activities = json::array();
    for (int i = 0; i < 60; ++i) {
        if (i % 3 == 1)
            activities.push_back({ { "i", i }, { "output", std::string(9'000, 'a') } });
        else
            messages.push_back({ { "i", i }, { "text", std::string(9'000, 'm') } });
    }
    json transcript = value("t", messages, activities);
    transcript["cursorSessionId"] = "c";
    snapshot(transcript);
    // Three entries of 9,000 bytes fit a chunk and a fourth does not, so the 60 entries make about
    // 20 chunks.
    ASSERT_GE(count("SELECT COUNT(*) FROM local_transcript_chunks"), 10);
    auto middle = count("SELECT MIN(seq) + COUNT(*) / 2 FROM local_transcript_chunks");
    // The number alone finds the chunk because only one transcript is stored so far; the later
    // update has to name the thread, as another one exists by then.
    auto stored = json::parse(text(fmt::format("SELECT entries_json FROM local_transcript_chunks WHERE seq = {}", middle)));
    std::string older = "[ ";
    for (const auto& element : stored)
        older += (older.size() > 2 ? ", " : "") + std::string(R"({"kind": )") + element["kind"].dump() + R"(, "entry": )" + element["entry"].dump(2) + "}";
    older += " ]";
    {
        auto writer = db->lock_writer();
        // The recorded length changes together with the text, as it would in a regular write.
        auto update = writer->prepare("UPDATE local_transcript_chunks SET entries_json = ?1, byte_len = length(CAST(?1 AS BLOB)) WHERE seq = ?2");
        update->bind_text(1, older);
        update->bind_int64(2, middle);
        ASSERT_TRUE(update->run());
    }
    // Uses call and not ok because the text itself is compared: it must be compact with sorted
    // keys, whatever the spacing of the chunk it came from.
    auto whole = call("local_transcript_full_read", { { "provider", "claude" }, { "threadId", "t" } });
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(std::get<JsonText>(*whole).text, transcript.dump(-1, ' ', false, json::error_handler_t::replace));

    // No entries at all, and a damaged chunk after good ones.
    snapshot(value("empty", json::array()));
    // No session id was stored, and the full read then leaves the member out instead of answering
    // null.
    EXPECT_EQ(ok("local_transcript_full_read", { { "provider", "claude" }, { "threadId", "empty" } }), value("empty", json::array()));
    execute(fmt::format("UPDATE local_transcript_chunks SET entries_json = 'nope' WHERE thread_id = 't' AND seq = {}", middle));
    EXPECT_TRUE(error("local_transcript_full_read", { { "provider", "claude" }, { "threadId", "t" } }).starts_with("Stored local transcript chunk is invalid: "));
}

TEST_F(TranscriptTest, stored_chunks_that_are_damaged_are_reported)
{
    snapshot(value("t", json::array({ message("m") })));
    execute("UPDATE local_transcript_chunks SET entries_json = '[{\"kind\":\"other\",\"entry\":1}]'");
    // Valid JSON is not enough: an element's kind must be one the store knows. An entry of null,
    // tried next, is accepted and answered as it is.
    EXPECT_EQ(error("local_transcript_page_read", { { "provider", "claude" }, { "threadId", "t" } }), "Stored local transcript chunk has an invalid entry");
    execute("UPDATE local_transcript_chunks SET entries_json = '[{\"kind\":\"message\",\"entry\":null}]'");
    EXPECT_EQ(page("t")["messages"], json::array({ nullptr }));
    execute("UPDATE local_transcript_chunks SET entries_json = 'nope'");
    EXPECT_TRUE(error("local_transcript_page_read", { { "provider", "claude" }, { "threadId", "t" } }).starts_with("Stored local transcript chunk is invalid: "));
    execute("DELETE FROM local_transcript_tail_state");
    execute("UPDATE local_transcript_chunks SET entries_json = '[]'");
    // The read works out the missing tail state as one past the head, 0 + 1, so the whole
    // transcript counts as sealed.
    EXPECT_EQ(page("t")["tailSeq"], 1);
}

TEST_F(TranscriptTest, answers_carry_stored_texts_byte_for_byte_as_decoding_wrote_them)
{
    // Quotes, a control character, a line break and characters of two and four bytes each need
    // care when a text is copied without decoding it.
    snapshot(value("t", json::array({ message("caf\xC3\xA9 \"quoted\" \x01 line\nbreak \xF0\x9F\x98\x80", "turn") }),
        json::array({ json { { "kind", "tool" }, { "timelineOrder", 2.5 } } })));
    // Stored texts as this store writes them, and as an older build or a hand edit may have
    // left them: escapes for plain characters, keys out of order, blanks, numbers written
    // another way, repeated keys.
    const std::pair<const char*, const char*> stored[] = {
        { nullptr, nullptr },
        { R"([{"kind":"message","entry":{"text":"caf\u00e9","b":1,"a":2}}])", R"({"name":"n","id":"t"})" },
        { R"([ {"entry": 1.50, "kind": "activity"} ])", R"({"id":"t","name":"\u00e9\/"})" },
        { R"([{"entry":{"x":-0,"y":1E5,"z":18446744073709551616},"kind":"message"},{"entry":"\ud83d\ude00","kind":"activity"}])", nullptr },
        { R"([{"entry":{"a":1,"a":2},"kind":"message"},{"entry":2.5,"kind":"message","extra":[]}])", R"({"id":"t","id":"t"})" },
        { R"([{"entry":"\u000A\u001f\u0007","kind":"activity"}])", nullptr },
    };
    for (const auto& [chunk, thread] : stored) {
        SCOPED_TRACE(chunk ? chunk : "as written");
        if (chunk) {
            auto writer = db->lock_writer();
            // No WHERE is needed, since the two small entries share the only chunk in the table.
            auto update = writer->prepare("UPDATE local_transcript_chunks SET entries_json = ?1, byte_len = length(CAST(?1 AS BLOB))");
            update->bind_text(1, chunk);
            ASSERT_TRUE(update->run());
        }
        if (thread) {
            auto writer = db->lock_writer();
            auto update = writer->prepare("UPDATE local_transcript_meta SET thread_json = ?1");
            update->bind_text(1, thread);
            ASSERT_TRUE(update->run());
        }
        // The budget is large enough for every chunk, as the yardstick assumes a page without a
        // next cursor.
        auto answer = call("local_transcript_page_read", { { "provider", "claude" }, { "threadId", "t" }, { "byteBudget", 1'048'576 } });
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(std::get<JsonText>(*answer).text, decoded_page_answer("t", false));
        auto whole = call("local_transcript_full_read", { { "provider", "claude" }, { "threadId", "t" } });
        ASSERT_TRUE(whole) << whole.error();
        auto expected = json::parse(decoded_page_answer("t", false));
        // The full read has only these members here; the snapshot carried no session id.
        json expected_whole = { { "thread", expected["thread"] }, { "messages", expected["messages"] }, { "activities", expected["activities"] } };
        EXPECT_EQ(std::get<JsonText>(*whole).text, expected_whole.dump(-1, ' ', false, json::error_handler_t::replace));
    }

    // A legacy record with escapes, migrated by the read that answers it.
    execute(R"(INSERT INTO app_state(key, value, updated_at) VALUES ('zelk.claudeThread.old', '{"thread":{"name":"caf\u00e9","id":"old"},)"
            R"("cursorSessionId":"s\u00e9","messages":[{"text":"\ud83d\ude00","role":"user"}],"activities":[]}', 5))");
    auto migrated = call("local_transcript_page_read", { { "provider", "claude" }, { "threadId", "old" } });
    ASSERT_TRUE(migrated) << migrated.error();
    // The expected text is built after the call because it reads the rows which that call's
    // migration has just written.
    EXPECT_EQ(std::get<JsonText>(*migrated).text, decoded_page_answer("old", true));
}

TEST_F(TranscriptTest, writers_on_a_thread_with_something_to_reconcile_take_the_long_way)
{
    auto stored = snapshot(value("t", json::array({ message("m") })));
    std::int64_t generation = stored["generation"];
    // A damaged newest chunk fails the write as the page read names it, and changes nothing.
    execute("UPDATE local_transcript_chunks SET entries_json = 'nope'");
    auto refused = error("local_transcript_tail_write",
        { { "provider", "claude" }, { "value", value("t", json::array({ message("x") })) }, { "expectedGeneration", generation }, { "seal", false } });
    EXPECT_TRUE(refused.starts_with("Stored local transcript chunk is invalid: ")) << refused;
    // Renaming changes only metadata, yet it fails on the damaged chunk as well, so the check
    // comes before any kind of write.
    EXPECT_TRUE(error("local_transcript_rename", { { "provider", "claude" }, { "threadId", "t" }, { "name", "x" } })
                    .starts_with("Stored local transcript chunk is invalid: "));
    EXPECT_EQ(text("SELECT entries_json FROM local_transcript_chunks"), "nope");

    // A stored chunk that is valid but not as this store writes it is accepted.
    execute(R"(UPDATE local_transcript_chunks SET entries_json = '[ {"kind":"message","entry":"\\u00e9"} ]')");
    // The snapshot's chunk 0 is sealed, so the new entry becomes chunk 1 and, not being sealed,
    // leaves tail_seq pointing at it.
    EXPECT_EQ(tail(value("t", json::array({ message("x") })), generation, false), (json { { "generation", generation + 1 }, { "headSeq", 1 }, { "tailSeq", 1 } }));

    // A missing tail-state row is made before the write.
    execute("DELETE FROM local_transcript_tail_state");
    // The remade row starts at one past the head, 2. The unsealed chunk 1 thereby counts as sealed
    // and is kept, the new entry becomes chunk 2, and sealing moves tail_seq to 3.
    EXPECT_EQ(tail(value("t", json::array({ message("y") })), generation + 1, true), (json { { "generation", generation + 2 }, { "headSeq", 2 }, { "tailSeq", 3 } }));

    // A legacy row rewritten by an older build is migrated before the write, which then
    // names the migrated generation.
    execute("UPDATE app_state SET updated_at = updated_at + 1000, value = '{\"thread\":{\"id\":\"t\"},\"messages\":[],\"activities\":[]}'");
    // The expected generation was right until this call, which migrates first and raises it by
    // one.
    auto stale = error("local_transcript_metadata_write",
        { { "provider", "claude" }, { "threadId", "t" }, { "thread", { { "id", "t" } } }, { "expectedGeneration", generation + 2 } });
    EXPECT_EQ(stale, fmt::format("Local transcript generation is stale (expected {}, current {})", generation + 2, generation + 3));
    // The migration stays in place although the write was refused: the emptied record is a single
    // chunk, number 0.
    EXPECT_EQ(count("SELECT head_seq FROM local_transcript_meta"), 0);

    // A deleted legacy row deletes the transcript instead of writing to it.
    execute("DELETE FROM app_state");
    EXPECT_EQ(error("local_transcript_tail_write",
                  { { "provider", "claude" }, { "value", value("t", json::array()) }, { "expectedGeneration", generation + 3 }, { "seal", false } }),
        "Local transcript no longer exists");
    // The refusal goes together with the deletion, so no chunk of the transcript is left.
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_transcript_chunks"), 0);
    expect_invariants();
}

TEST_F(TranscriptTest, commands_without_the_database_answer_after_decoding)
{
    // A state that was never handed a database. The arguments are decoded first, so the incomplete
    // call complains about threadId and only the complete one gets as far as the missing database.
    SharedState empty;
    auto undecoded = call_on(empty, "local_transcript_page_read", { { "provider", "claude" } });
    ASSERT_FALSE(undecoded);
    EXPECT_TRUE(undecoded.error().starts_with("invalid args `threadId`"));
    auto missing = call_on(empty, "local_transcript_rename", { { "provider", "claude" }, { "threadId", "t" }, { "name", "x" } });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Tavrin Zedi state database is not initialized");
}

}
}
