/*
 * Opens real database files in a temporary folder and checks what opening does to them: creating
 * or completing the schema, stamping the version, pruning audit rows and refusing newer or damaged
 * files. open_state_db reports a failure with a kind, while open_state_db_handle acts on that
 * kind: it moves an unreadable file aside and starts a fresh one. The later tests take the writer
 * and reader from such a handle. Starting files are made with plain SQL or raw bytes, so that
 * their state is known before the opening.
 */
#include "persistence/state_db.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "persistence/app_state.hpp"
#include "persistence/audit.hpp"
#include "persistence/json_text.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib::persistence {
namespace {

namespace fs = std::filesystem;

using tavrin_test::read_file;
using tavrin_test::write_file;

std::int64_t single_integer(Connection& connection, const char* sql)
{
    auto statement = connection.prepare(sql);
    EXPECT_TRUE(statement) << sql;
    auto row = statement->step();
    EXPECT_TRUE(row && *row) << sql;
    return statement->column_int64(0);
}

// A raw database made with bare SQLite, as an older or newer build would leave it.
void make_raw_database(const fs::path& path, const char* sql)
{
    // This goes past open_state_db, so the file keeps just the tables and version the SQL gives
    // it. A failed assertion here ends only this helper, not the test that called it.
    auto connection = Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute(sql));
}

TEST(StateDb, first_opening_creates_the_whole_schema_at_version_one)
{
    tavrin_test::TempDir temp;
    auto path = temp.path() / "brenvolt.sqlite3";
    auto connection = open_state_db(path);
    ASSERT_TRUE(connection) << connection.error().message;
    EXPECT_EQ(single_integer(*connection, "PRAGMA user_version"), 1);
    EXPECT_EQ(single_integer(*connection,
                  "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN ('app_state', 'audit_events', "
                  "'local_transcript_meta', 'local_transcript_chunks', 'local_transcript_tail_state')"),
        5);
    EXPECT_EQ(single_integer(*connection,
                  "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ('audit_events_created_at', 'app_state_key_updated_at')"),
        2);
    EXPECT_EQ(single_integer(*connection, "SELECT COUNT(*) FROM audit_events"), 0);
    // Write-ahead logging lets the reader connection go on reading while the writer has a
    // transaction open.
    auto statement = connection->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(statement && *statement->step());
    EXPECT_EQ(statement->column_text(0), "wal");
}

TEST(StateDb, newer_schema_is_refused_and_left_untouched)
{
    tavrin_test::TempDir temp;
    auto path = temp.path() / "brenvolt.sqlite3";
    make_raw_database(path, "CREATE TABLE app_state(key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL); PRAGMA user_version = 2;");
    // Comparing the bytes shows that the version is checked before anything is written. Even
    // switching to write-ahead logging would change the file's header.
    auto before = read_file(path);
    auto opened = open_state_db(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, StateDbErrorKind::NewerSchema);
    EXPECT_EQ(opened.error().message,
        "Tavrin Zedi state database uses schema version 2, which is newer than this build supports (1). Update Tavrin Zedi.");
    EXPECT_EQ(read_file(path), before);
    // The log may be absent or empty; content in it would mean that something was written without
    // touching the main file.
    EXPECT_FALSE(fs::exists(fs::path(path.string() + "-wal")) && fs::file_size(fs::path(path.string() + "-wal")) > 0);

    // The setup function does not move such a file aside either.
    auto handle = open_state_db_handle(path);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().kind, StateDbErrorKind::NewerSchema);
    EXPECT_EQ(read_file(path), before);
}

TEST(StateDb, older_files_are_completed_and_stamped)
{
    tavrin_test::TempDir temp;
    auto path = temp.path() / "brenvolt.sqlite3";
    // Version 1 with only the first two tables, and a row that must survive.
    make_raw_database(path,
        "CREATE TABLE app_state(key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL);"
        "CREATE TABLE audit_events(id INTEGER PRIMARY KEY AUTOINCREMENT, created_at INTEGER NOT NULL, kind TEXT NOT NULL, thread_id TEXT, payload TEXT NOT NULL);"
        "INSERT INTO app_state VALUES ('zelk.settings', '{\"a\":1}', 5);"
        "PRAGMA user_version = 1;");
    {
        auto connection = open_state_db(path);
        ASSERT_TRUE(connection) << connection.error().message;
        EXPECT_EQ(single_integer(*connection, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'local_transcript_%'"), 3);
        EXPECT_EQ(single_integer(*connection, "PRAGMA user_version"), 1);
        EXPECT_EQ(*read_state_raw(*connection, "zelk.settings"), std::optional<std::string>("{\"a\":1}"));
    }
    // Version 0: stamped after the schema batch.
    auto unstamped = temp.path() / "old.sqlite3";
    // No user_version is set here, and SQLite reports 0 for such a file.
    make_raw_database(unstamped, "CREATE TABLE app_state(key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL);");
    auto connection = open_state_db(unstamped);
    ASSERT_TRUE(connection);
    EXPECT_EQ(single_integer(*connection, "PRAGMA user_version"), 1);
}

TEST(StateDb, opening_prunes_the_audit_history_to_the_newest_twenty_thousand)
{
    tavrin_test::TempDir temp;
    auto path = temp.path() / "brenvolt.sqlite3";
    {
        auto connection = open_state_db(path);
        ASSERT_TRUE(connection);
        // The rows go in after the first opening, with ids 1 to 25000, so that the second opening
        // is the one that has to prune them.
        ASSERT_TRUE(connection->execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25000) "
            "INSERT INTO audit_events(id, created_at, kind, thread_id, payload) SELECT i, i, 'k', NULL, '{}' FROM n"));
    }
    auto connection = open_state_db(path);
    ASSERT_TRUE(connection);
    // 25000 less 20000 leaves 5000 rows to delete, ids 1 to 5000, so the smallest id left is 5001.
    EXPECT_EQ(single_integer(*connection, "SELECT COUNT(*) FROM audit_events"), 20000);
    EXPECT_EQ(single_integer(*connection, "SELECT MIN(id) FROM audit_events"), 5001);
    EXPECT_EQ(single_integer(*connection, "SELECT MAX(id) FROM audit_events"), 25000);
}

TEST(StateDb, failures_are_classified_by_their_result_code)
{
    tavrin_test::TempDir temp;
    // Not a database at all.
    auto garbage = temp.path() / "garbage.sqlite3";
    // SQLite does not look at the content when it opens a file, only when it first has to read it.
    // The error therefore speaks of reading the version, not of opening.
    write_file(garbage, std::string(8192, 'x'));
    auto opened = open_state_db(garbage);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, StateDbErrorKind::Unreadable);
    EXPECT_TRUE(opened.error().message.starts_with("Could not read Tavrin Zedi state database version: ")) << opened.error().message;

    // A folder where the file should be: an ordinary failure.
    auto folder = temp.path() / "folder.sqlite3";
    fs::create_directory(folder);
    opened = open_state_db(folder);
    ASSERT_FALSE(opened);
    // The kind matters because open_state_db_handle moves unreadable files aside, and a failure
    // like this one says nothing about damaged content.
    EXPECT_EQ(opened.error().kind, StateDbErrorKind::Other);
    EXPECT_TRUE(opened.error().message.starts_with("Could not open Tavrin Zedi state database: ")) << opened.error().message;

    // A NUL byte in the path carries no SQLite code.
    opened = open_state_db(std::string("a\0b", 3));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, StateDbErrorKind::Other);
}

TEST(StateDb, damaged_pages_are_unreadable)
{
    tavrin_test::TempDir temp;
    auto path = temp.path() / "brenvolt.sqlite3";
    // The page size is fixed so that the loop below knows where the first page ends. 2000 rows
    // with 100 hex characters each fill far more than two pages.
    make_raw_database(path,
        "PRAGMA page_size = 4096; CREATE TABLE app_state(key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at INTEGER NOT NULL);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO app_state SELECT 'k' || i, hex(randomblob(50)), i FROM n;");
    // Overwrite the schema page's body (the header stays valid).
    auto content = read_file(path);
    ASSERT_GT(content.size(), 8192u);
    // The database header takes the first 100 bytes, and the rest of page one belongs to the
    // schema table. The file still looks like a SQLite database and fails once its schema is read.
    for (std::size_t i = 100; i < 4096; ++i)
        content[i] = '\xEE';
    write_file(path, content);
    auto opened = open_state_db(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, StateDbErrorKind::Unreadable) << opened.error().message;
}

TEST(StateDb, unreadable_file_is_moved_aside_with_its_companions_and_replaced)
{
    tavrin_test::TempDir temp;
    auto path = temp.path() / "brenvolt.sqlite3";
    write_file(path, std::string(4096, 'x'));
    write_file(path.string() + "-wal", "wal bytes");
    write_file(path.string() + "-shm", "shm bytes");

    auto handle = open_state_db_handle(path);
    ASSERT_TRUE(handle) << handle.error().message;

    std::vector<fs::path> moved;
    for (const auto& entry : fs::directory_iterator(temp.path())) {
        if (entry.path().filename().string().find(".quarantined-") != std::string::npos)
            moved.push_back(entry.path());
    }
    ASSERT_EQ(moved.size(), 3u);
    // Directory order is not defined. After sorting, the main file comes first because its name is
    // a prefix of the other two, and -shm comes before -wal.
    std::sort(moved.begin(), moved.end());
    EXPECT_EQ(read_file(moved[0]), std::string(4096, 'x'));
    EXPECT_TRUE(moved[1].string().ends_with("-shm"));
    // The shared-memory index is SQLite's scratch file; only the log must keep its bytes.
    EXPECT_TRUE(moved[2].string().ends_with("-wal"));
    EXPECT_EQ(read_file(moved[2]), "wal bytes");
    EXPECT_TRUE(moved[0].filename().string().starts_with("brenvolt.sqlite3.quarantined-"));

    // The fresh database works.
    auto writer = (*handle)->lock_writer();
    EXPECT_TRUE(write_state_value(*writer, "k", nlohmann::json(1), 1));
}

TEST(StateDb, failed_move_puts_back_what_was_moved)
{
    tavrin_test::TempDir temp;
    auto path = temp.path() / "brenvolt.sqlite3";
    write_file(path, "main");
    write_file(path.string() + "-wal", "wal");
    // Something already lies where the log would go: the move must not replace it.
    write_file(path.string() + ".quarantined-7-wal", "other");
    // The number becomes part of the new names, here brenvolt.sqlite3.quarantined-7, with -wal
    // added for the log.
    auto moved = quarantine_state_db(path, 7);
    ASSERT_FALSE(moved);
    // The move is all or nothing. With the log's target taken, the main file must be found under
    // its own name, or it would be separated from its log.
    EXPECT_EQ(read_file(path), "main");
    EXPECT_EQ(read_file(path.string() + "-wal"), "wal");
    EXPECT_EQ(read_file(path.string() + ".quarantined-7-wal"), "other");
    EXPECT_FALSE(fs::exists(path.string() + ".quarantined-7"));
}

TEST(StateDb, reader_sees_committed_writes_and_is_read_only)
{
    tavrin_test::TempDir temp;
    auto handle = open_state_db_handle(temp.path() / "brenvolt.sqlite3");
    ASSERT_TRUE(handle);
    ASSERT_TRUE((*handle)->has_reader());
    {
        auto writer = (*handle)->lock_writer();
        ASSERT_TRUE(write_state_value(*writer, "k", nlohmann::json("v"), 1));
    }
    auto reader = (*handle)->lock_reader();
    EXPECT_EQ(*read_state_raw(*reader, "k"), std::optional<std::string>("\"v\""));
    EXPECT_FALSE(write_state_value(*reader, "k", nlohmann::json("w"), 2));
}

TEST(StateDb, a_transaction_left_open_is_rolled_back_when_the_connection_is_next_taken)
{
    tavrin_test::TempDir temp;
    auto handle = open_state_db_handle(temp.path() / "brenvolt.sqlite3");
    ASSERT_TRUE(handle);
    {
        auto writer = (*handle)->lock_writer();
        // BEGIN without COMMIT stands for a caller that left halfway. The lock ends with the
        // block, but the transaction is still open on the connection.
        ASSERT_TRUE(writer->execute("BEGIN IMMEDIATE; INSERT INTO app_state VALUES ('half', '1', 1);"));
        EXPECT_TRUE(writer->in_transaction());
    }
    // Taking the writer again rolls back what was left open; without that, the next caller's
    // commit would include the half-done insert.
    auto writer = (*handle)->lock_writer();
    EXPECT_FALSE(writer->in_transaction());
    EXPECT_EQ(*read_state_raw(*writer, "half"), std::nullopt);
}

TEST(StateDb, statement_cache_keeps_at_most_sixteen_statements)
{
    tavrin_test::TempDir temp;
    auto connection = open_state_db(temp.path() / "brenvolt.sqlite3");
    ASSERT_TRUE(connection);
    // Each text differs, so none can be served by an earlier statement. Of the 40, 24 have to be
    // finalized for 16 to remain.
    for (int i = 0; i < 40; ++i) {
        auto sql = fmt::format("SELECT {}", i);
        auto statement = connection->prepare_cached(sql);
        ASSERT_TRUE(statement);
        ASSERT_TRUE(*statement->step());
        EXPECT_EQ(statement->column_int64(0), i);
    }
    int live = 0;
    // sqlite3_next_stmt lists the statements still prepared on the connection, so one dropped from
    // the cache without being finalized would be counted too.
    for (sqlite3_stmt* statement = sqlite3_next_stmt(connection->handle(), nullptr); statement; statement = sqlite3_next_stmt(connection->handle(), statement))
        ++live;
    EXPECT_EQ(live, 16);
    // A cached statement comes back reset and unbound.
    auto again = connection->prepare_cached("SELECT ?1");
    ASSERT_TRUE(again);
    again->bind_int64(1, 5);
    ASSERT_TRUE(*again->step());
}

TEST(StateDb, path_lies_in_the_application_data_folder_which_is_created)
{
    tavrin_test::TempDir temp;
    auto data_home = temp.path() / "data";
    std::expected<fs::path, std::string> path;
    {
        // The variable is set just for this block, and path is declared outside it so that the
        // checks below can still use the result.
        tavrin_test::ScopedEnv environment("XDG_DATA_HOME", data_home.c_str());
        path = state_db_path();
    }
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->filename(), "brenvolt.sqlite3");
    // The data folder did not exist before the call, so state_db_path must have created it along
    // with the folder inside.
    EXPECT_TRUE(fs::is_directory(path->parent_path()));
    EXPECT_TRUE(path->string().starts_with(data_home.string()));
}

}
}
