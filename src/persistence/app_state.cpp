/*
 * Keeps JSON values as compact text under string keys in the app_state table, and reads, upserts
 * or deletes them over a connection the caller supplies. Both readers go through select_value,
 * which keeps a missing row apart from an SQLite failure; one hands back the raw text and the
 * other parses it. A write is one upsert statement. A deletion runs in a transaction of its own,
 * because some keys also own rows in three transcript tables that have to go with them.
 */
#include "persistence/app_state.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "persistence/json_text.hpp"
#include "persistence/sqlite.hpp"
#include "persistence/transcript_model.hpp"

namespace tavrin_vazi_lib::persistence {

namespace {

constexpr const char* select_value_sql = "SELECT value FROM app_state WHERE key = ?1";

// The stored text, nothing, or SQLite's message.
std::expected<std::optional<std::string>, std::string> select_value(Connection& connection, std::string_view key)
{
    auto statement = connection.prepare_cached(select_value_sql);
    if (!statement)
        return std::unexpected(statement.error());
    statement->bind_text(1, key);
    auto row = statement->step();
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::optional<std::string> {};
    // Copied out because SQLite's column memory lasts only until the statement is stepped, reset
    // or finalized. An empty stored text is still a value here, unlike a missing row.
    return std::optional<std::string>(std::string(statement->column_text(0)));
}

}

// The text is not parsed, so a value that read_state_value rejects as invalid JSON can still be
// fetched this way.
std::expected<std::optional<std::string>, std::string> read_state_raw(Connection& connection, std::string_view key)
{
    auto text = select_value(connection, key);
    if (!text)
        return std::unexpected(std::string("Could not read saved startup data."));
    return std::move(*text);
}

std::expected<nlohmann::json, std::string> read_state_value(Connection& connection, std::string_view key)
{
    auto text = select_value(connection, key);
    if (!text)
        return std::unexpected(fmt::format("Could not read Tavrin Zedi state: {}", text.error()));
    // A missing row and a stored JSON null look the same to the caller; read_state_raw tells them
    // apart.
    if (!*text)
        return nlohmann::json(nullptr);
    auto value = parse_json(**text);
    if (!value)
        return std::unexpected(fmt::format("Stored Tavrin Zedi state is invalid: {}", value.error()));
    return std::move(*value);
}

std::expected<void, std::string> write_state_value(Connection& connection, std::string_view key, const nlohmann::json& value, std::int64_t now)
{
    // Encoding comes before any SQL, so a value that cannot be encoded leaves the old row
    // untouched.
    auto text = encode_compact(value);
    if (!text)
        return std::unexpected(fmt::format("Could not encode Tavrin Zedi state: {}", text.error()));
    // The MAX keeps updated_at growing when the clock stands still or goes back: with 1000 stored,
    // a write at 900 or at 1000 gives 1001, and a write at 2000 gives 2000.
    auto statement = connection.prepare_cached(
        "INSERT INTO app_state(key, value, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(key) DO UPDATE SET "
        "value = excluded.value, "
        "updated_at = MAX(excluded.updated_at, app_state.updated_at + 1)");
    if (!statement)
        return std::unexpected(fmt::format("Could not save Tavrin Zedi state: {}", statement.error()));
    statement->bind_text(1, key);
    statement->bind_text(2, *text);
    statement->bind_int64(3, now);
    if (auto done = statement->run(); !done)
        return std::unexpected(fmt::format("Could not save Tavrin Zedi state: {}", done.error()));
    return {};
}

namespace {

// The sentence is a format string with one {} for SQLite's message. It arrives as a parameter, so
// fmt cannot check it at compile time and needs fmt::runtime.
std::expected<void, std::string> run_with_key(Connection& connection, const char* sql, std::string_view provider,
    std::string_view thread_id, const char* sentence)
{
    auto statement = connection.prepare(sql);
    if (!statement)
        return std::unexpected(fmt::format(fmt::runtime(sentence), statement.error()));
    statement->bind_text(1, provider);
    statement->bind_text(2, thread_id);
    if (auto done = statement->run(); !done)
        return std::unexpected(fmt::format(fmt::runtime(sentence), done.error()));
    return {};
}

}

std::expected<void, std::string> delete_state_value(Connection& connection, std::string_view key)
{
    // IMMEDIATE takes SQLite's write lock at the start instead of at the first DELETE. SQLite does
    // not nest BEGIN, hence the rule that the caller has no transaction open.
    auto transaction = Transaction::begin(connection, "BEGIN IMMEDIATE");
    if (!transaction)
        return std::unexpected(fmt::format("Could not begin Tavrin Zedi state deletion: {}", transaction.error()));

    auto statement = connection.prepare("DELETE FROM app_state WHERE key = ?1");
    if (!statement)
        return std::unexpected(fmt::format("Could not delete Tavrin Zedi state: {}", statement.error()));
    statement->bind_text(1, key);
    auto deleted = statement->run();
    if (!deleted)
        return std::unexpected(fmt::format("Could not delete Tavrin Zedi state: {}", deleted.error()));

    // This runs even when the DELETE above matched no row, so leftover transcript rows are still
    // removed. For other keys the app_state row is all there is to delete.
    if (auto owner = transcript_of_legacy_key(key)) {
        auto [provider, thread_id] = *owner;
        if (auto done = run_with_key(connection, "DELETE FROM local_transcript_tail_state WHERE provider = ?1 AND thread_id = ?2",
                provider, thread_id, "Could not delete local transcript tail state: {}");
            !done)
            return done;
        if (auto done = run_with_key(connection, "DELETE FROM local_transcript_chunks WHERE provider = ?1 AND thread_id = ?2",
                provider, thread_id, "Could not delete local transcript chunks: {}");
            !done)
            return done;
        if (auto done = run_with_key(connection, "DELETE FROM local_transcript_meta WHERE provider = ?1 AND thread_id = ?2",
                provider, thread_id, "Could not delete local transcript metadata: {}");
            !done)
            return done;
    }

    // Each failure above returns before this commit, so the key and its transcript rows are given
    // up together or not at all.
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(fmt::format("Could not commit Tavrin Zedi state deletion: {}", committed.error()));
    return {};
}

}
