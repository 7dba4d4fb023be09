#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "persistence/sqlite.hpp"
#include "persistence/state_db_fwd.hpp"

namespace tavrin_vazi_lib::persistence {

/// The schema version this build writes and understands.
inline constexpr std::int64_t supported_schema_version = 1;
/// At most this many of the newest audit events are kept.
inline constexpr std::int64_t audit_history_limit = 20'000;
/// The sentence of every command that needs the database before it has opened.
inline constexpr const char* not_initialized_message = "Tavrin Zedi state database is not initialized";

enum class StateDbErrorKind {
    NewerSchema,
    Unreadable,
    Other,
};

/// Why the state database could not be opened; `message` is the whole display text.
struct StateDbError {
    StateDbErrorKind kind = StateDbErrorKind::Other;
    std::string message;
};

/// A connection behind its own mutex, shared by reference count.
struct GuardedConnection {
    explicit GuardedConnection(Connection connection)
        : connection(std::move(connection))
    {
    }
    std::mutex mutex;
    Connection connection;
};

/// A connection locked for one operation. A transaction that an earlier failed operation
/// left open is rolled back when the lock is taken, so every body starts clean.
class LockedConnection {
public:
    explicit LockedConnection(std::shared_ptr<GuardedConnection> guarded);
    Connection& operator*() { return m_guarded->connection; }
    Connection* operator->() { return &m_guarded->connection; }

private:
    std::shared_ptr<GuardedConnection> m_guarded;
    std::unique_lock<std::mutex> m_lock;
};

/// The state-database handle: the writer and, when it could be opened, a read-only reader.
class StateDb {
public:
    StateDb(Connection writer, std::optional<Connection> reader);

    /// Locks the writer (blocks; call on the blocking pool only).
    LockedConnection lock_writer() const { return LockedConnection(m_writer); }
    /// Locks the reader, or the writer when there is no reader.
    LockedConnection lock_reader() const { return LockedConnection(m_reader ? m_reader : m_writer); }
    bool has_reader() const { return m_reader != nullptr; }

private:
    std::shared_ptr<GuardedConnection> m_writer;
    std::shared_ptr<GuardedConnection> m_reader;
};

/// The database file inside the application-data folder, which is created when missing.
std::expected<std::filesystem::path, std::string> state_db_path();

/// Opens (creating when missing) the database read-write, brings it to the schema and
/// prunes the audit history. Leaves a file of a newer schema untouched.
std::expected<Connection, StateDbError> open_state_db(const std::filesystem::path& path);

/// The read-only second connection, or nothing when it cannot be opened.
std::optional<Connection> open_state_db_reader(const std::filesystem::path& path);

/// Moves an unreadable database file aside to "{name}.quarantined-{unix_ms}" with its
/// "-wal" and "-shm" companions (to the same name plus "-wal"/"-shm"). On a failed move it
/// moves back what it had moved and answers the system's error. Answers the new path.
std::expected<std::filesystem::path, std::string> quarantine_state_db(const std::filesystem::path& path, std::int64_t unix_ms);

/// The two database stages of the setup step on one path: open; when the file is
/// unreadable, move it aside, write the notice to standard error and open a fresh one;
/// then open the reader. Nothing of the windowing shell is used.
std::expected<std::shared_ptr<StateDb>, StateDbError> open_state_db_handle(const std::filesystem::path& path);

/// The same at the application-data path (stage "database-path" included).
std::expected<std::shared_ptr<StateDb>, StateDbError> open_app_state_db();

}
