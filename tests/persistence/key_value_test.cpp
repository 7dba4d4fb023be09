/*
 * Runs the key-value commands by name and checks both their answers and the rows they leave
 * behind. The clock test calls write_state_value directly instead, because it has to choose the
 * time. Broken stored text and a refusing trigger are planted with plain SQL, outside the
 * commands. Deletion also reaches into the transcript tables, so its tests first write snapshots
 * and then count rows. Two tests build a separate SharedState to see how commands answer without a
 * database or without a reader.
 */
#include <gtest/gtest.h>

#include "app/initial_state.hpp"
#include "persistence/app_state.hpp"
#include "persistence/state_db.hpp"
#include "persistence/store_fixture.hpp"
#include "persistence/transcript_write.hpp"

namespace tavrin_vazi_lib::persistence::testing {
namespace {

class KeyValueTest : public StoreTest { };

TEST_F(KeyValueTest, values_round_trip_as_compact_sorted_text)
{
    // A key without a row answers null from both reads. Once a null has been written, the raw read
    // answers the string "null" instead, so that command can tell the two apart.
    EXPECT_EQ(ok("state_read", { { "key", "zelk.never" } }), json(nullptr));
    EXPECT_EQ(ok("state_read_raw", { { "key", "zelk.never" } }), json(nullptr));

    struct Case {
        json value;
        std::string text;
    };
    const Case cases[] = {
        { json::parse(R"({"b": [1, 2.5, "x"], "a": {"z": null, "y": true}})"), R"({"a":{"y":true,"z":null},"b":[1,2.5,"x"]})" },
        { json(nullptr), "null" },
        { json("caf\u00e9 \U0001F600"), "\"caf\u00e9 \U0001F600\"" },
        { json(-12), "-12" },
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(ok("state_write", { { "key", "" }, { "value", value } }), json(nullptr));
        EXPECT_EQ(ok("state_read", { { "key", "" } }), value);
        EXPECT_EQ(ok("state_read_raw", { { "key", "" } }), json(text));
    }
}

// The stored time has to rise with each write to a key, whatever the clock says. A time that is
// not past the stored one is replaced by the stored one plus 1.
TEST_F(KeyValueTest, updated_at_grows_by_one_within_a_millisecond_and_against_a_clock_set_back)
{
    auto writer = db->lock_writer();
    ASSERT_TRUE(write_state_value(*writer, "k", json(1), 1'000));
    ASSERT_TRUE(write_state_value(*writer, "k", json(2), 1'000));
    auto statement = writer->prepare("SELECT updated_at FROM app_state WHERE key = 'k'");
    ASSERT_TRUE(*statement->step());
    EXPECT_EQ(statement->column_int64(0), 1'001);
    statement->run();
    // The time passed is -3'599'000, an hour before the first write. The row still goes from 1'001
    // to 1'002 and takes the new value, so a clock set back does not lose the write.
    ASSERT_TRUE(write_state_value(*writer, "k", json(3), 1'000 - 3'600'000));
    auto again = writer->prepare("SELECT updated_at, value FROM app_state WHERE key = 'k'");
    ASSERT_TRUE(*again->step());
    EXPECT_EQ(again->column_int64(0), 1'002);
    EXPECT_EQ(again->column_text(1), "3");
}

TEST_F(KeyValueTest, invalid_stored_text_fails_the_parsed_read_only)
{
    // The row goes in with SQL because state_write serialises a JSON value and would store valid
    // text. The raw read does not parse, so it still returns what is there.
    execute("INSERT INTO app_state VALUES ('zelk.bad', '{not json', 1)");
    auto message = error("state_read", { { "key", "zelk.bad" } });
    EXPECT_TRUE(message.starts_with("Stored Tavrin Zedi state is invalid: ")) << message;
    EXPECT_EQ(ok("state_read_raw", { { "key", "zelk.bad" } }), json("{not json"));
    // Trailing content after a document is not JSON either.
    execute("INSERT INTO app_state VALUES ('zelk.tail', ' 1 2', 1)");
    EXPECT_TRUE(error("state_read", { { "key", "zelk.tail" } }).starts_with("Stored Tavrin Zedi state is invalid: "));
    execute("INSERT INTO app_state VALUES ('zelk.spaced', ' [1] ', 1)");
    EXPECT_EQ(ok("state_read", { { "key", "zelk.spaced" } }), json::array({ 1 }));
}

TEST_F(KeyValueTest, delete_removes_a_legacy_key_with_its_transcript_rows_only_for_a_real_thread_id)
{
    // A snapshot write also leaves an app_state row under the legacy key, such as
    // zelk.claudeThread.t1 for provider claude and id t1.
    auto snapshot = [&](const std::string& provider, const std::string& id) {
        ok("local_transcript_snapshot_write",
            { { "provider", provider }, { "value", { { "thread", { { "id", id } } }, { "messages", json::array({ { { "text", "hi" } } }) }, { "activities", json::array() } } } });
    };
    snapshot("claude", "t1");
    snapshot("cursor", "t1");
    snapshot("claude", "t2");
    ok("state_write", { { "key", "zelk.claudeThread." }, { "value", 1 } });

    struct Case {
        std::string key;
        std::int64_t claude_t1_rows;
        std::int64_t all_meta_rows;
    };
    // The cases share one database, so the one that really removes a thread comes last. The 3
    // metadata rows are claude t1, cursor t1 and claude t2; the last case brings them down to 2.
    const Case cases[] = {
        { "zelk.claudeThread.", 1, 3 },   // bare prefix: only the app_state row
        { "zelk.claudethread.t1", 1, 3 }, // differs in one byte of the prefix
        { "zelk.never", 1, 3 },           // a key without a row
        { "zelk.claudeThread.t1", 0, 2 },
    };
    for (const auto& [key, claude_t1, all_meta] : cases) {
        EXPECT_EQ(ok("state_delete", { { "key", key } }), json(nullptr)) << key;
        EXPECT_EQ(count("SELECT COUNT(*) FROM app_state WHERE key = '" + key + "'"), 0) << key;
        // Adds up the rows of claude's t1 in three tables. Each holds one row after the snapshot,
        // so the sum is 3 while the thread is there and 0 once it is gone.
        EXPECT_EQ(count("SELECT (SELECT COUNT(*) FROM local_transcript_meta WHERE provider = 'claude' AND thread_id = 't1')"
                        " + (SELECT COUNT(*) FROM local_transcript_chunks WHERE provider = 'claude' AND thread_id = 't1')"
                        " + (SELECT COUNT(*) FROM local_transcript_tail_state WHERE provider = 'claude' AND thread_id = 't1')"),
            claude_t1 * 3)
            << key;
        EXPECT_EQ(count("SELECT COUNT(*) FROM local_transcript_meta"), all_meta) << key;
    }
    // Cursor has a thread with the same id, so a deletion that matched on thread_id alone would
    // show here.
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_transcript_meta WHERE provider = 'cursor' AND thread_id = 't1'"), 1);
}

TEST_F(KeyValueTest, a_failing_delete_changes_nothing)
{
    ok("local_transcript_snapshot_write",
        { { "provider", "claude" }, { "value", { { "thread", { { "id", "t1" } } }, { "messages", json::array() }, { "activities", json::array() } } } });
    // A trigger makes the last of the four deletions fail.
    execute("CREATE TRIGGER refuse BEFORE DELETE ON local_transcript_meta BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto message = error("state_delete", { { "key", "zelk.claudeThread.t1" } });
    EXPECT_EQ(message, "Could not delete local transcript metadata: refused");
    // Deletions that ran before the refused one have to be undone, so the legacy row and the
    // transcript rows are still there. Even the empty message list gave one chunk row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM app_state WHERE key = 'zelk.claudeThread.t1'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_transcript_tail_state"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_transcript_chunks"), 1);
}

TEST_F(KeyValueTest, argument_errors_come_before_the_handle_and_a_missing_handle_is_reported)
{
    SharedState empty;
    register_initial_state(empty);
    const char* commands[] = { "state_read", "state_read_raw", "state_write", "state_delete" };
    for (const char* name : commands) {
        // This call lacks both the key and the database, so the error shows which check runs
        // first.
        auto missing = call_on(empty, name, json::object());
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), fmt::format("invalid args `key` for command `{}`: command {} missing required key key", name, name));
        // The value goes to all four commands though only the write needs it; the others do not
        // reject the extra argument.
        auto uninitialized = call_on(empty, name, { { "key", "k" }, { "value", 1 } });
        ASSERT_FALSE(uninitialized);
        EXPECT_EQ(uninitialized.error(), "Tavrin Zedi state database is not initialized");
    }
}

TEST_F(KeyValueTest, an_argument_that_takes_any_value_must_be_present_and_may_be_null)
{
    struct Case {
        const char* command;
        const char* key;
        json arguments; // everything else the command needs
        // Where this is false, null passes the argument check but the command cannot use it, and
        // so fails later with a message that does not start with invalid args.
        bool null_succeeds;
    };
    const Case cases[] = {
        { "state_write", "value", { { "key", "zelk.k" } }, true },
        { "audit_append", "payload", { { "kind", "k" } }, true },
        { "local_transcript_snapshot_write", "value", { { "provider", "claude" } }, false },
        { "local_transcript_tail_write", "value", { { "provider", "claude" }, { "expectedGeneration", 1 }, { "seal", false } }, false },
        { "local_transcript_metadata_write", "thread",
            { { "provider", "claude" }, { "threadId", "t" }, { "expectedGeneration", 1 } }, false },
    };
    for (const auto& c : cases) {
        auto missing = call(c.command, c.arguments);
        ASSERT_FALSE(missing) << c.command;
        EXPECT_EQ(missing.error(),
            fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", c.key, c.command, c.command, c.key));
        json with_null = c.arguments;
        with_null[c.key] = nullptr;
        auto answered = call(c.command, with_null);
        EXPECT_EQ(answered.has_value(), c.null_succeeds) << c.command << ": " << (answered ? "" : answered.error());
        if (!answered) {
            EXPECT_FALSE(answered.error().starts_with("invalid args")) << c.command << ": " << answered.error();
        }
    }
    EXPECT_EQ(ok("state_read_raw", { { "key", "zelk.k" } }), "null");
}

TEST_F(KeyValueTest, reads_fall_back_to_the_writer_without_a_reader)
{
    auto writer_only = std::make_shared<StateDb>(std::move(*open_state_db(path)), std::nullopt);
    SharedState other;
    other.manage(writer_only);
    ASSERT_TRUE(call_on(other, "state_write", { { "key", "k" }, { "value", "v" } }));
    auto read = call_on(other, "state_read", { { "key", "k" } });
    ASSERT_TRUE(read);
    EXPECT_EQ(std::get<json>(*read), json("v"));
}

}
}
