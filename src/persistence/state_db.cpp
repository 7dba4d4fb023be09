#include "persistence/state_db.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "base/clock.hpp"
#include "base/file_handle.hpp"
#include "base/private_files.hpp"
#include "base/utf8.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib::persistence {

namespace {

// NOTE: app_state_key_updated_at covers "SELECT updated_at FROM app_state WHERE key = ?".
// updated_at is stored after value, so without it every transcript operation walked the
// overflow pages of its (possibly 50 MB) compatibility row just to read a time. Older
// builds of schema version 1 ignore the extra index.
constexpr const char* schema_batch = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
PRAGMA busy_timeout=5000;
CREATE TABLE IF NOT EXISTS app_state (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS audit_events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    created_at INTEGER NOT NULL,
    kind TEXT NOT NULL,
    thread_id TEXT,
    payload TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS local_transcript_meta (
    provider TEXT NOT NULL,
    thread_id TEXT NOT NULL,
    thread_json TEXT NOT NULL,
    cursor_session_id TEXT,
    head_seq INTEGER NOT NULL,
    generation INTEGER NOT NULL,
    legacy_updated_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY(provider, thread_id)
);
CREATE TABLE IF NOT EXISTS local_transcript_chunks (
    provider TEXT NOT NULL,
    thread_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    entries_json TEXT NOT NULL,
    byte_len INTEGER NOT NULL,
    PRIMARY KEY(provider, thread_id, seq)
);
CREATE TABLE IF NOT EXISTS local_transcript_tail_state (
    provider TEXT NOT NULL,
    thread_id TEXT NOT NULL,
    tail_seq INTEGER NOT NULL,
    PRIMARY KEY(provider, thread_id)
);
CREATE INDEX IF NOT EXISTS audit_events_created_at ON audit_events(created_at DESC);
CREATE INDEX IF NOT EXISTS app_state_key_updated_at ON app_state(key, updated_at);
)sql";

StateDbErrorKind kind_of(int code)
{
    int primary = code & 0xFF;
    if (code != 0 && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB))
        return StateDbErrorKind::Unreadable;
    return StateDbErrorKind::Other;
}

StateDbError failure(const char* sentence, const SqlError& error)
{
    return { kind_of(error.code), fmt::format("{}: {}", sentence, error.message) };
}

SqlError last_error(const Connection& connection)
{
    return { connection.error_code(), connection.error_message() };
}

std::expected<std::int64_t, SqlError> read_user_version(Connection& connection)
{
    auto statement = connection.prepare("PRAGMA user_version");
    if (!statement)
        return std::unexpected(last_error(connection));
    auto row = statement->step();
    if (!row)
        return std::unexpected(last_error(connection));
    if (!*row)
        return std::unexpected(SqlError { 0, no_rows_message });
    return statement->column_int64(0);
}

// SQLite gives the "-wal" and "-shm" it creates the database file's own mode, so the file
// is created the user's alone before SQLite opens it; the file and companions an earlier
// version left readable to others are tightened. Whatever fails here, SQLite's own opening
// reports.
void keep_database_private(const std::filesystem::path& path)
{
    // Such a path would be cut at its NUL here; SQLite refuses it whole.
    if (path.native().find('\0') != std::string::npos)
        return;
    FileHandle created(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, private_file_mode));
    for (const char* suffix : { "", "-wal", "-shm" }) {
        std::filesystem::path file = path;
        file += suffix;
        std::error_code error;
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error)))
            (void)make_private(file);
    }
}

}

LockedConnection::LockedConnection(std::shared_ptr<GuardedConnection> guarded)
    : m_guarded(std::move(guarded))
    , m_lock(m_guarded->mutex)
{
    m_guarded->connection.rollback_if_open();
}

StateDb::StateDb(Connection writer, std::optional<Connection> reader)
    : m_writer(std::make_shared<GuardedConnection>(std::move(writer)))
{
    if (reader)
        m_reader = std::make_shared<GuardedConnection>(std::move(*reader));
}

std::expected<std::filesystem::path, std::string> state_db_path()
{
    auto folder = release_qa::app_data_dir();
    if (!folder)
        return std::unexpected(fmt::format("Could not resolve Tavrin Zedi app data: {}", folder.error()));
    // The data folder is the user's alone, also when an earlier version made it readable.
    if (auto created = create_private_folders(*folder); !created)
        return std::unexpected(fmt::format("Could not create Tavrin Zedi app data: {}", created.error().message()));
    return *folder / "brenvolt.sqlite3";
}

std::expected<Connection, StateDbError> open_state_db(const std::filesystem::path& path)
{
    keep_database_private(path);
    auto opened = Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
    if (!opened)
        return std::unexpected(failure("Could not open Tavrin Zedi state database", opened.error()));
    Connection connection = std::move(*opened);
    // Until the file has proven readable, closing the connection must not checkpoint
    // into it or delete its "-wal": a damaged file is moved aside with both intact.
    sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);

    auto version = read_user_version(connection);
    if (!version)
        return std::unexpected(failure("Could not read Tavrin Zedi state database version", version.error()));
    if (*version > supported_schema_version) {
        return std::unexpected(StateDbError { StateDbErrorKind::NewerSchema,
            fmt::format("Tavrin Zedi state database uses schema version {}, which is newer than this build supports ({}). Update Tavrin Zedi.",
                *version, supported_schema_version) });
    }

    if (auto created = connection.execute(schema_batch); !created)
        return std::unexpected(failure("Could not initialize Tavrin Zedi state database", created.error()));

    if (*version != supported_schema_version) {
        auto stamp = fmt::format("PRAGMA user_version = {};", supported_schema_version);
        if (auto stamped = connection.execute(stamp.c_str()); !stamped)
            return std::unexpected(failure("Could not stamp Tavrin Zedi state database version", stamped.error()));
    }

    auto prune = connection.prepare("DELETE FROM audit_events WHERE id <= (SELECT MAX(id) FROM audit_events) - ?1");
    if (!prune)
        return std::unexpected(failure("Could not prune Tavrin Zedi audit history", last_error(connection)));
    prune->bind_int64(1, audit_history_limit);
    if (auto pruned = prune->run(); !pruned)
        return std::unexpected(failure("Could not prune Tavrin Zedi audit history", last_error(connection)));
    sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    return connection;
}

std::optional<Connection> open_state_db_reader(const std::filesystem::path& path)
{
    auto opened = Connection::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!opened)
        return std::nullopt;
    if (!opened->execute("PRAGMA busy_timeout=5000;"))
        return std::nullopt;
    return std::move(*opened);
}

std::expected<std::filesystem::path, std::string> quarantine_state_db(const std::filesystem::path& path, std::int64_t unix_ms)
{
    // A name that is not UTF-8 cannot be shown to the user; the quarantine then carries
    // the usual file name.
    std::string name = path.filename().string();
    if (!utf8::is_valid(name))
        name = "brenvolt.sqlite3";
    std::filesystem::path target = path.parent_path() / fmt::format("{}.quarantined-{}", name, std::max<std::int64_t>(unix_ms, 0));

    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> plan;
    // The companions go first: a "-wal" left beside the fresh database would be replayed
    // into it.
    for (const char* companion : { "-wal", "-shm" }) {
        std::filesystem::path from = path;
        from += companion;
        std::error_code error;
        if (!std::filesystem::exists(std::filesystem::status(from, error)))
            continue;
        std::filesystem::path to = target;
        to += companion;
        plan.emplace_back(std::move(from), std::move(to));
    }
    plan.emplace_back(path, target);

    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;
    for (const auto& [from, to] : plan) {
        std::error_code error;
        // Never replace something that already lies at the target: the move only renames.
        if (std::filesystem::exists(std::filesystem::symlink_status(to, error)))
            error = std::make_error_code(std::errc::file_exists);
        else
            std::filesystem::rename(from, to, error);
        if (error) {
            for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
                std::error_code ignored;
                std::filesystem::rename(it->second, it->first, ignored);
            }
            return std::unexpected(fmt::format("{}: {}", to.string(), error.message()));
        }
        moved.emplace_back(from, to);
    }
    return target;
}

std::expected<std::shared_ptr<StateDb>, StateDbError> open_state_db_handle(const std::filesystem::path& path)
{
    auto writer = open_state_db(path);
    if (!writer && writer.error().kind == StateDbErrorKind::Unreadable) {
        auto first_error = writer.error();
        auto moved = quarantine_state_db(path, project_git::unix_timestamp_ms());
        if (!moved) {
            return std::unexpected(StateDbError { StateDbErrorKind::Other,
                fmt::format("{} (it could not be moved aside: {})", first_error.message, moved.error()) });
        }
        writer = open_state_db(path);
        if (writer) {
            fmt::print(stderr,
                "Tavrin Zedi state database was unreadable and has been moved to {}; starting with a fresh database. Original error: {}\n",
                moved->string(), first_error.message);
        }
    }
    if (!writer)
        return std::unexpected(std::move(writer).error());
    auto reader = open_state_db_reader(path);
    return std::make_shared<StateDb>(std::move(*writer), std::move(reader));
}

std::expected<std::shared_ptr<StateDb>, StateDbError> open_app_state_db()
{
    auto path = state_db_path();
    if (!path)
        return std::unexpected(StateDbError { StateDbErrorKind::Other, path.error() });
    return open_state_db_handle(*path);
}

}
