/*
 * Gives SQLite's C handles owners: a Connection holds the database and its idle prepared
 * statements, a Statement holds one while it is in use, and a Transaction rolls back unless
 * committed. `prepare_cached` takes a statement out of the cache, and the Statement's destructor
 * puts it back through `give_back`. Statements and Transactions keep a plain pointer to their
 * Connection, so it must stay alive and in place until they are gone.
 */
#include "persistence/sqlite.hpp"

#include <mutex>

#include <sqlite3.h>

namespace tavrin_vazi_lib::persistence {

Statement::Statement(Connection* connection, sqlite3_stmt* statement, std::string cache_key)
    : m_connection(connection)
    , m_statement(statement)
    , m_cache_key(std::move(cache_key))
{
}

// Nulling the source's handle keeps its destructor from releasing the statement a second time.
Statement::Statement(Statement&& other) noexcept
    : m_connection(other.m_connection)
    , m_statement(std::exchange(other.m_statement, nullptr))
    , m_cache_key(std::move(other.m_cache_key))
    , m_bind_error(std::move(other.m_bind_error))
{
}

Statement::~Statement()
{
    if (m_statement == nullptr)
        return;
    // An empty key marks a statement that came from `prepare` and has no cache to return to.
    if (m_cache_key.empty()) {
        sqlite3_finalize(m_statement);
        return;
    }
    // Without the reset, a query abandoned between rows would hold its read transaction open while
    // it sits in the cache. A reset alone keeps the old bindings, hence the second call.
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
    m_connection->give_back(std::move(m_cache_key), m_statement);
}

void Statement::bind_text(int index, std::string_view text)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` may go away right after the call.
    int code = sqlite3_bind_text64(m_statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    // Only the first failure is kept, and `step` then refuses to run, so callers can bind
    // everything without checking each call.
    if (code != SQLITE_OK && !m_bind_error)
        m_bind_error = m_connection->error_message();
}

void Statement::bind_int64(int index, std::int64_t value)
{
    int code = sqlite3_bind_int64(m_statement, index, value);
    if (code != SQLITE_OK && !m_bind_error)
        m_bind_error = m_connection->error_message();
}

void Statement::bind_null(int index)
{
    int code = sqlite3_bind_null(m_statement, index);
    if (code != SQLITE_OK && !m_bind_error)
        m_bind_error = m_connection->error_message();
}

std::expected<void, std::string> Statement::bind_status() const
{
    if (m_bind_error)
        return std::unexpected(*m_bind_error);
    return {};
}

std::expected<bool, std::string> Statement::step()
{
    if (m_bind_error)
        return std::unexpected(*m_bind_error);
    int code = sqlite3_step(m_statement);
    if (code == SQLITE_ROW)
        return true;
    if (code == SQLITE_DONE)
        return false;
    // Copied before the reset, as the text belongs to the connection and later calls may overwrite
    // it.
    std::string message = m_connection->error_message();
    // A failed step leaves the statement needing a reset before it can run again.
    sqlite3_reset(m_statement);
    return std::unexpected(std::move(message));
}

std::expected<void, std::string> Statement::run()
{
    while (true) {
        auto row = step();
        if (!row)
            return std::unexpected(std::move(row).error());
        if (!*row)
            return {};
    }
}

bool Statement::column_is_null(int index) const
{
    return sqlite3_column_type(m_statement, index) == SQLITE_NULL;
}

// NULL reads as 0; `column_is_null` tells the two apart.
std::int64_t Statement::column_int64(int index) const
{
    return sqlite3_column_int64(m_statement, index);
}

std::string_view Statement::column_text(int index) const
{
    // The order matters: reading the text may convert the column to UTF-8, and the size must be
    // that of the converted form. The view lasts only until the statement is next stepped, reset
    // or destroyed.
    const unsigned char* text = sqlite3_column_text(m_statement, index);
    int size = sqlite3_column_bytes(m_statement, index);
    if (text == nullptr)
        return {};
    return { reinterpret_cast<const char*>(text), static_cast<std::size_t>(size) };
}

int Statement::column_type(int index) const
{
    return sqlite3_column_type(m_statement, index);
}

std::expected<Connection, SqlError> Connection::open(const std::string& path, int flags)
{
    // SQLite's memory statistics put one process-wide mutex around every allocation it
    // makes; with searches, the list and the writer on separate threads that mutex was
    // where a tail write waited. Nothing reads the statistics. The setting only takes
    // before SQLite initializes, which the first open does.
    static std::once_flag configured;
    std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    // `c_str` would end at the NUL and name a different, shorter path. Code 0 marks a failure that
    // SQLite did not report.
    if (path.find('\0') != std::string::npos)
        return std::unexpected(SqlError { 0, "path contains a nul byte" });
    sqlite3* db = nullptr;
    int code = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (code != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the message and must be
        // closed; there is none when memory ran out.
        SqlError error { code, db ? sqlite3_errmsg(db) : sqlite3_errstr(code) };
        if (db)
            error.code = sqlite3_extended_errcode(db);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(error));
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr))
    , m_cache(std::move(other.m_cache))
    , m_control(std::move(other.m_control))
{
}

Connection& Connection::operator=(Connection&& other) noexcept
{
    if (this != &other) {
        // Releases this object's own statements and database first, or overwriting the handles
        // would leak them.
        close();
        m_db = std::exchange(other.m_db, nullptr);
        m_cache = std::move(other.m_cache);
        m_control = std::move(other.m_control);
    }
    return *this;
}

Connection::~Connection()
{
    close();
}

// The idle statements go first. With sqlite3_close_v2 a statement still in use does not make the
// close fail: SQLite frees the database once the last one is finalized.
void Connection::close()
{
    for (auto& [key, statement] : m_cache)
        sqlite3_finalize(statement);
    m_cache.clear();
    for (auto& [text, statement] : m_control)
        sqlite3_finalize(statement);
    m_control.clear();
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

std::string Connection::error_message() const
{
    return sqlite3_errmsg(m_db);
}

int Connection::error_code() const
{
    return sqlite3_extended_errcode(m_db);
}

std::expected<void, SqlError> Connection::execute(const char* sql)
{
    char* message = nullptr;
    int code = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
    if (code == SQLITE_OK)
        return {};
    // sqlite3_exec allocates the message, so it is copied here and then freed; it can be null, and
    // freeing null does nothing.
    SqlError error { sqlite3_extended_errcode(m_db), message ? message : sqlite3_errstr(code) };
    sqlite3_free(message);
    return std::unexpected(std::move(error));
}

std::expected<void, SqlError> Connection::execute_control(std::string_view sql)
{
    sqlite3_stmt* statement = nullptr;
    // These entries stay until `close`, with no limit on their number, so only a few fixed texts
    // should come through here.
    for (const auto& [text, prepared] : m_control) {
        if (text == sql) {
            statement = prepared;
            break;
        }
    }
    if (statement == nullptr) {
        if (sqlite3_prepare_v3(m_db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK
            || statement == nullptr) {
            sqlite3_finalize(statement);
            // The batch runner reports the failure in its usual form.
            return execute(std::string(sql).c_str());
        }
        m_control.emplace_back(std::string(sql), statement);
    }
    int code = sqlite3_step(statement);
    if (code == SQLITE_DONE || code == SQLITE_ROW) {
        // Resets at once so that the next call can run it from the start.
        sqlite3_reset(statement);
        return {};
    }
    SqlError error { sqlite3_extended_errcode(m_db), sqlite3_errmsg(m_db) };
    sqlite3_reset(statement);
    return std::unexpected(std::move(error));
}

std::expected<Statement, std::string> Connection::prepare(std::string_view sql)
{
    sqlite3_stmt* statement = nullptr;
    // Only the first statement of `sql` is compiled, as the null tail argument drops the rest.
    // Text without a statement, such as a mere comment, gives SQLITE_OK and a null handle.
    int code = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (code != SQLITE_OK || statement == nullptr) {
        sqlite3_finalize(statement);
        return std::unexpected(code != SQLITE_OK ? error_message() : std::string("empty statement"));
    }
    return Statement(this, statement, {});
}

std::expected<Statement, std::string> Connection::prepare_cached(std::string_view sql)
{
    for (auto it = m_cache.begin(); it != m_cache.end(); ++it) {
        if (it->first == sql) {
            // Taken out of the list while in use, so two users never share one handle. Asking for
            // the same text meanwhile prepares a second one, and both may later sit in the cache.
            auto taken = std::move(*it);
            m_cache.erase(it);
            return Statement(this, taken.second, std::move(taken.first));
        }
    }
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v3(m_db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (code != SQLITE_OK || statement == nullptr) {
        sqlite3_finalize(statement);
        return std::unexpected(code != SQLITE_OK ? error_message() : std::string("empty statement"));
    }
    // The key is never empty here, since empty text has no statement and failed above; the
    // destructor relies on that.
    return Statement(this, statement, std::string(sql));
}

void Connection::give_back(std::string key, sqlite3_stmt* statement)
{
    // A connection that was closed or moved from keeps no cache, so the statement ends here.
    if (m_db == nullptr) {
        sqlite3_finalize(statement);
        return;
    }
    m_cache.emplace_front(std::move(key), statement);
    // With 16 kept, a seventeenth pushes out the one unused for longest, which must be finalized
    // or it would leak.
    while (m_cache.size() > statement_cache_capacity) {
        sqlite3_finalize(m_cache.back().second);
        m_cache.pop_back();
    }
}

bool Connection::in_transaction() const
{
    return m_db != nullptr && sqlite3_get_autocommit(m_db) == 0;
}

void Connection::rollback_if_open()
{
    // SQLite rolls back by itself after some errors, and a ROLLBACK would then fail, so the state
    // is asked first.
    if (in_transaction())
        (void)execute_control("ROLLBACK");
}

std::expected<Transaction, std::string> Transaction::begin(Connection& connection, const char* begin_sql)
{
    auto started = connection.execute_control(begin_sql);
    if (!started)
        return std::unexpected(std::move(started).error().message);
    return Transaction(connection);
}

Transaction::~Transaction()
{
    rollback();
}

std::expected<void, std::string> Transaction::commit()
{
    // Null after a commit, a rollback or a move, so a second commit reports an error instead of
    // running.
    if (m_connection == nullptr)
        return std::unexpected(std::string("no transaction is open"));
    auto committed = m_connection->execute_control("COMMIT");
    if (!committed) {
        // A failed COMMIT may leave the transaction open; the rollback closes it.
        rollback();
        return std::unexpected(std::move(committed).error().message);
    }
    // Ends this object's hold on the transaction, so the destructor has nothing to roll back.
    m_connection = nullptr;
    return {};
}

void Transaction::rollback()
{
    if (m_connection == nullptr)
        return;
    m_connection->rollback_if_open();
    m_connection = nullptr;
}

}
