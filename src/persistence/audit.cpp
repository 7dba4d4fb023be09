/*
 * Appends audit events to the audit_events table, trims the history to a fixed span of ids, and
 * reads the newest events back as JSON. The coroutine append_audit_event moves its arguments into
 * a task for the blocking pool, which locks the writer and calls append_audit_event_locked for the
 * insert and the pruning. On the way back, audit_kind_filter and audit_recent_limit turn request
 * arguments into a LIKE pattern and a bounded row count for read_recent_audit_events. Payloads
 * over the size limit are replaced by a small record that is itself valid JSON, so readers can
 * parse it like the others.
 */
#include "persistence/audit.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async_runtime.hpp"
#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "ipc/shared_state.hpp"
#include "persistence/json_text.hpp"
#include "persistence/sqlite.hpp"
#include "persistence/state_db.hpp"

namespace tavrin_vazi_lib {

std::string truncate_audit_payload(std::string_view encoded)
{
    using persistence::audit_payload_limit;
    if (encoded.size() <= audit_payload_limit)
        return std::string(encoded);
    // The text is longer than the limit here, so encoded[cut] is a valid index. If a three-byte
    // character starts at byte 16,383, bytes 16,384 and 16,385 are continuation bytes; cut moves
    // back to 16,383 and the whole character is left out.
    std::size_t cut = audit_payload_limit;
    // Step back to the start of a character cut in two.
    while (cut > 0 && (static_cast<unsigned char>(encoded[cut]) & 0xC0) == 0x80)
        --cut;
    // The cut JSON would no longer parse, so it is kept as a plain string inside a new object. The
    // limit applies to that string before escaping, so the record as stored can be somewhat
    // longer.
    nlohmann::json record = { { "detail", std::string(encoded.substr(0, cut)) }, { "truncated", true } };
    // With the replace handler, dump substitutes invalid UTF-8 instead of throwing.
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

boost::asio::awaitable<std::expected<void, std::string>> append_audit_event(SharedState& state, std::string kind,
    std::optional<std::string> thread_id, nlohmann::json payload)
{
    auto db = state.try_get<persistence::StateDb>();
    if (!db)
        co_return std::unexpected(std::string(persistence::not_initialized_message));
    // NOTE: the work is a named local, not a temporary inside the co_await: g++ 12
    // mishandles temporaries with owning captures across a suspension.
    auto work = [db, kind = std::move(kind), thread_id = std::move(thread_id), payload = std::move(payload)] {
        // The writer stays locked until the lambda returns, which covers the whole append with its
        // transaction.
        auto writer = db->lock_writer();
        std::optional<std::string_view> thread;
        // The view points into the string the lambda owns, so it stays valid for the call below.
        if (thread_id)
            thread = *thread_id;
        return persistence::append_audit_event_locked(*writer, kind, thread, payload, 0);
    };
    // A std::exception raised while the work is handed over or awaited becomes an ordinary error
    // value, so callers have one failure path.
    try {
        auto pending = run_blocking(std::move(work));
        auto appended = co_await std::move(pending);
        co_return appended;
    } catch (const std::exception& error) {
        co_return std::unexpected(fmt::format("Audit write task failed: {}", error.what()));
    }
}

}

namespace tavrin_vazi_lib::persistence {

std::expected<void, std::string> append_audit_event_locked(Connection& connection, std::string_view kind,
    std::optional<std::string_view> thread_id, const nlohmann::json& payload, std::int64_t now)
{
    // Encoding and truncation happen before the transaction begins, so a payload that cannot be
    // encoded never reaches the database.
    auto encoded = encode_compact(payload);
    if (!encoded)
        return std::unexpected(fmt::format("Could not encode audit event: {}", encoded.error()));
    std::string stored = truncate_audit_payload(*encoded);

    auto transaction = Transaction::begin(connection);
    if (!transaction)
        return std::unexpected(fmt::format("Could not append audit event: {}", transaction.error()));
    // A time of 0 asks for the current clock; another value is stored as given.
    if (now == 0)
        now = project_git::unix_timestamp_ms();
    {
        auto statement = connection.prepare("INSERT INTO audit_events(created_at, kind, thread_id, payload) VALUES (?1, ?2, ?3, ?4)");
        if (!statement)
            return std::unexpected(fmt::format("Could not append audit event: {}", statement.error()));
        statement->bind_int64(1, now);
        statement->bind_text(2, kind);
        if (thread_id)
            statement->bind_text(3, *thread_id);
        else
            statement->bind_null(3);
        statement->bind_text(4, stored);
        if (auto done = statement->run(); !done)
            return std::unexpected(fmt::format("Could not append audit event: {}", done.error()));
    }
    // The pruning result is kept aside instead of being returned at once, because a failed cleanup
    // must not cost the event just inserted.
    std::expected<void, std::string> pruned;
    {
        // Pruning goes by id distance, not by row count: with a limit of 20,000 and a highest id
        // of 20,005, ids up to 5 are deleted. Gaps in the ids therefore leave fewer rows than the
        // limit.
        auto statement = connection.prepare("DELETE FROM audit_events WHERE id <= (SELECT MAX(id) FROM audit_events) - ?1");
        if (!statement) {
            pruned = std::unexpected(statement.error());
        } else {
            statement->bind_int64(1, audit_history_limit);
            pruned = statement->run();
        }
    }
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(fmt::format("Could not append audit event: {}", committed.error()));
    // The commit has already succeeded, so this error means that the event is stored and the old
    // rows remain. A retry would add the event a second time.
    if (!pruned)
        return std::unexpected(fmt::format("Could not prune audit history: {}", pruned.error()));
    return {};
}

// A missing limit gives 50, 0 becomes 1 and 900 becomes 500.
std::uint32_t audit_recent_limit(std::optional<std::uint32_t> limit)
{
    if (!limit)
        return 50;
    return std::clamp<std::uint32_t>(*limit, 1, 500);
}

std::expected<std::optional<std::string>, std::string> audit_kind_filter(std::optional<std::string_view> kind_prefix)
{
    if (!kind_prefix)
        return std::optional<std::string> {};
    // A blank prefix counts as no filter, not as an error.
    std::string_view prefix = utf8::trim_white_space(*kind_prefix);
    if (prefix.empty())
        return std::optional<std::string> {};
    for (char c : prefix) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!allowed)
            return std::unexpected(std::string("Audit kind filters may only contain letters, numbers, '.', '_', or '-'."));
    }
    // An underscore is allowed in a kind but matches any one character in LIKE, so it is escaped:
    // tool_run becomes tool\_run%. The check above has already refused a percent sign from the
    // caller, so the one added at the end is the sole wildcard.
    std::string pattern;
    for (char c : prefix) {
        if (c == '\\')
            pattern += "\\\\";
        else if (c == '_')
            pattern += "\\_";
        else
            pattern += c;
    }
    pattern += '%';
    return std::optional(std::move(pattern));
}

// The fallback lets one unparsable row appear as a string instead of failing the whole listing.
nlohmann::json audit_payload_value(std::string_view text)
{
    auto parsed = parse_json(text);
    if (parsed)
        return std::move(*parsed);
    return nlohmann::json(std::string(text));
}

std::expected<nlohmann::json, std::string> read_recent_audit_events(Connection& connection, std::optional<std::string_view> pattern,
    std::uint32_t limit)
{
    // The limit is parameter 2 with a pattern and parameter 1 without, and the binding below must
    // follow the same split. The pattern has to come from audit_kind_filter, whose backslash
    // escapes match the ESCAPE clause.
    auto statement = connection.prepare(pattern
            ? "SELECT id, kind, thread_id, created_at, payload FROM audit_events WHERE kind LIKE ?1 ESCAPE '\\' ORDER BY id DESC LIMIT ?2"
            : "SELECT id, kind, thread_id, created_at, payload FROM audit_events ORDER BY id DESC LIMIT ?1");
    if (!statement)
        return std::unexpected(fmt::format("Could not read recent audit events: {}", statement.error()));
    if (pattern) {
        statement->bind_text(1, *pattern);
        statement->bind_int64(2, limit);
    } else {
        statement->bind_int64(1, limit);
    }
    nlohmann::json events = nlohmann::json::array();
    while (true) {
        auto row = statement->step();
        if (!row)
            return std::unexpected(fmt::format("Could not query recent audit events: {}", row.error()));
        if (!*row)
            break;
        // Text columns are copied into the event before the next step, which invalidates SQLite's
        // column memory.
        nlohmann::json event = {
            { "id", statement->column_int64(0) },
            { "kind", std::string(statement->column_text(1)) },
            { "threadId", statement->column_is_null(2) ? nlohmann::json(nullptr) : nlohmann::json(std::string(statement->column_text(2))) },
            { "createdAt", statement->column_int64(3) },
            { "payload", audit_payload_value(statement->column_text(4)) },
        };
        events.push_back(std::move(event));
    }
    return events;
}

}
