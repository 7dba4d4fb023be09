#pragma once

#include <cstdint>
#include <expected>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tavrin_vazi_lib::persistence {

/// A failure reported by SQLite: its (extended) result code and message.
struct SqlError {
    int code = 0;
    std::string message;
};

class Connection;

/// One prepared statement. A statement taken from a connection's cache goes back to it
/// (reset, bindings cleared) when this object is destroyed; any other is finalized.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    void bind_text(int index, std::string_view text);
    void bind_int64(int index, std::int64_t value);
    void bind_null(int index);
    /// Binds every parameter first; answers the first binding failure.
    std::expected<void, std::string> bind_status() const;

    /// Runs one step: true when a row is ready, false when the statement is done.
    std::expected<bool, std::string> step();
    /// Steps to the end, for statements that answer no rows.
    std::expected<void, std::string> run();

    bool column_is_null(int index) const;
    std::int64_t column_int64(int index) const;
    std::string_view column_text(int index) const;
    int column_type(int index) const;

    sqlite3_stmt* handle() const { return m_statement; }

private:
    friend class Connection;
    Statement(Connection* connection, sqlite3_stmt* statement, std::string cache_key);

    Connection* m_connection;
    sqlite3_stmt* m_statement;
    std::string m_cache_key; // empty for statements that are not cached
    std::optional<std::string> m_bind_error;
};

/// An open SQLite connection with its small prepared-statement cache. Not thread-safe:
/// the owner (StateDb's mutexes, or a search task) keeps it to one thread at a time.
class Connection {
public:
    static constexpr std::size_t statement_cache_capacity = 16;

    /// Opens with sqlite3_open_v2 and the given flags. Extended result codes are enabled.
    static std::expected<Connection, SqlError> open(const std::string& path, int flags);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* handle() const { return m_db; }
    std::string error_message() const;
    int error_code() const;

    /// Runs a batch of statements that answer no rows.
    std::expected<void, SqlError> execute(const char* sql);
    /// Runs one transaction-control statement ("BEGIN ...", "COMMIT", "ROLLBACK"), kept
    /// prepared beside the statement cache: every write runs two of them.
    std::expected<void, SqlError> execute_control(std::string_view sql);
    std::expected<Statement, std::string> prepare(std::string_view sql);
    /// The statement from the cache, or a freshly prepared one that joins the cache
    /// when it is given back.
    std::expected<Statement, std::string> prepare_cached(std::string_view sql);

    bool in_transaction() const;
    /// Rolls back a transaction that an earlier failure left open; errors are ignored.
    void rollback_if_open();

private:
    friend class Statement;
    explicit Connection(sqlite3* db)
        : m_db(db)
    {
    }
    void give_back(std::string key, sqlite3_stmt* statement);
    void close();

    sqlite3* m_db = nullptr;
    // Most recently used first.
    std::list<std::pair<std::string, sqlite3_stmt*>> m_cache;
    std::vector<std::pair<std::string, sqlite3_stmt*>> m_control;
};

/// An explicit transaction that rolls back unless committed.
class Transaction {
public:
    /// Runs `begin_sql` ("BEGIN DEFERRED" or "BEGIN IMMEDIATE").
    static std::expected<Transaction, std::string> begin(Connection& connection, const char* begin_sql = "BEGIN DEFERRED");
    Transaction(Transaction&& other) noexcept
        : m_connection(std::exchange(other.m_connection, nullptr))
    {
    }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    std::expected<void, std::string> commit();
    /// Rolls back now (failures ignored).
    void rollback();

private:
    explicit Transaction(Connection& connection)
        : m_connection(&connection)
    {
    }
    Connection* m_connection;
};

/// The text rusqlite-style bindings give for a single-row query that returned nothing.
inline constexpr const char* no_rows_message = "Query returned no rows";

}
