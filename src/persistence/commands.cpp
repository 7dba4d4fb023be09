/*
 * Registers the commands for saved state, the audit log and local transcripts, and ties them to
 * the functions that do the SQL. A typical handler decodes its arguments, asks for the StateDb,
 * then passes a lambda to TAVRIN_RUN_BLOCKING, which locks a reader or writer connection, makes
 * one call and turns the result into a CommandResult. Two handlers differ: audit_append leaves all
 * database work to append_audit_event, and the transcript search works from the database path
 * instead of a locked connection. Arguments are checked before the database is asked for, so a
 * malformed request fails without it.
 */
#include "persistence/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async_runtime.hpp"
#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "persistence/app_state.hpp"
#include "persistence/audit.hpp"
#include "persistence/json_text.hpp"
#include "persistence/state_db.hpp"
#include "persistence/transcript_read.hpp"
#include "persistence/transcript_search.hpp"
#include "persistence/transcript_write.hpp"

namespace tavrin_vazi_lib::persistence {

namespace {

namespace asio = boost::asio;
using nlohmann::json;

using Awaitable = asio::awaitable<CommandResult>;
using namespace command_helpers;

// Flattens the two layers of a lookup: an error becomes a failure, an empty optional becomes JSON
// null, and a value is encoded according to its type. Strings and transcript pages go out as
// JsonText, without being parsed into a json tree here; types not named below need a to_json
// overload.
template<typename T>
CommandResult answer_maybe(std::expected<std::optional<T>, std::string> result)
{
    if (!result)
        return fail(std::move(result).error());
    if (!*result)
        return json(nullptr);
    if constexpr (std::is_same_v<T, json>)
        return std::move(**result);
    else if constexpr (std::is_same_v<T, std::string>)
        return JsonText { std::move(**result) };
    else if constexpr (std::is_same_v<T, LocalTranscriptPage>)
        return JsonText { encode_local_transcript_page(**result) };
    else
        return answer_value(to_json(**result));
}

// These four commands address app_state by key. The two reads take a reader connection, the write
// and the deletion take the writer.
void register_key_value(CommandRegistry& registry)
{
    registry.add_task("state_read", [](CommandInvocation call) -> Awaitable {
        TAVRIN_DECODE(key, call.required<std::string>("key"));
        TAVRIN_REQUIRE_STATE(db, StateDb, not_initialized_message)
        TAVRIN_RUN_BLOCKING("State read task failed: {}", [db, key = *key]() -> CommandResult {
            auto connection = db->lock_reader();
            return answer(read_state_value(*connection, key));
        });
    });
    registry.add_task("state_read_raw", [](CommandInvocation call) -> Awaitable {
        TAVRIN_DECODE(key, call.required<std::string>("key"));
        TAVRIN_REQUIRE_STATE(db, StateDb, not_initialized_message)
        TAVRIN_RUN_BLOCKING("Could not read saved startup data.", [db, key = *key]() -> CommandResult {
            auto connection = db->lock_reader();
            auto text = read_state_raw(*connection, key);
            if (!text)
                return fail(text.error());
            // The stored text is answered as a JSON string, not as the value it encodes: a stored
            // {"a":1} arrives as text the caller has to parse. No row gives null.
            return *text ? json(**text) : json(nullptr);
        });
    });
    registry.add_task("state_write", [](CommandInvocation call) -> Awaitable {
        TAVRIN_DECODE(key, call.required<std::string>("key"));
        TAVRIN_DECODE(value, call.required_value("value"));
        TAVRIN_REQUIRE_STATE(db, StateDb, not_initialized_message)
        TAVRIN_RUN_BLOCKING("State write task failed: {}", [db, key = *key, value = std::move(*value)] {
            auto connection = db->lock_writer();
            // The clock is read with the writer already locked, so time spent waiting for the lock
            // does not make the stamp stale. The other write commands below do the same.
            return answer_null(write_state_value(*connection, key, value, project_git::unix_timestamp_ms()));
        });
    });
    registry.add_task("state_delete", [](CommandInvocation call) -> Awaitable {
        TAVRIN_DECODE(key, call.required<std::string>("key"));
        TAVRIN_REQUIRE_STATE(db, StateDb, not_initialized_message)
        TAVRIN_RUN_BLOCKING("State delete task failed: {}", [db, key = *key] {
            // Only the lock is taken here; delete_state_value opens its own transaction, so none
            // may be started around this call.
            auto connection = db->lock_writer();
            return answer_null(delete_state_value(*connection, key));
        });
    });
}

// Appending and listing are separate paths: the first goes through the coroutine in audit.cpp, the
// second runs its own blocking lambda with a checked pattern and limit.
void register_audit(CommandRegistry& registry)
{
    registry.add_task("audit_append", [](CommandInvocation call) -> Awaitable {
        TAVRIN_DECODE(kind, call.required<std::string>("kind"));
        TAVRIN_DECODE(thread_id, call.optional<std::string>("threadId"));
        TAVRIN_DECODE(payload, call.required_value("payload"));
        // The decoded values are moved because append_audit_event takes them by value. It also
        // looks up the database itself, so a missing StateDb is reported from there.
        auto pending = append_audit_event(call.state(), std::move(*kind), std::move(*thread_id), std::move(*payload));
        auto appended = co_await std::move(pending);
        co_return answer_null(std::move(appended));
    });
    registry.add_task("audit_recent", [](CommandInvocation call) -> Awaitable {
        TAVRIN_DECODE(limit, call.optional<std::uint32_t>("limit"));
        TAVRIN_DECODE(prefix, call.optional<std::string>("kindPrefix"));
        // A decoded optional has two layers: *prefix is the optional argument and **prefix its
        // text. The view borrows from this coroutine's local, which outlives the filter check.
        std::optional<std::string_view> prefix_text;
        if (*prefix)
            prefix_text = **prefix;
        // The filter returns an owned pattern, so the lambda below can capture it without keeping
        // the view. A kindPrefix of git. becomes git.%, and a refused character ends the command
        // here.
        TAVRIN_DECODE(pattern, audit_kind_filter(prefix_text));
        TAVRIN_REQUIRE_STATE(db, StateDb, not_initialized_message)
        TAVRIN_RUN_BLOCKING("Audit read task failed: {}", [db, pattern = *pattern, limit = audit_recent_limit(*limit)]() -> CommandResult {
            auto connection = db->lock_writer();
            // The view is made inside the lambda, over the captured copy; made outside, it would
            // refer to a string of the coroutine.
            std::optional<std::string_view> like;
            if (pattern)
                like = *pattern;
            return answer(read_recent_audit_events(*connection, like, limit));
        });
    });
}

// These commands share the writer connection and pass the current time along. The three that carry
// a thread value or a transcript value hand it on as decoded JSON, so checking its shape is left
// to the function called.
void register_transcript_writes(CommandRegistry& registry)
{
    registry.add_task("local_transcript_snapshot_write", [](CommandInvocation call) -> Awaitable {
        TAVRIN_DECODE(provider, call.required<std::string>("provider"));
        TAVRIN_DECODE(value, call.required_value("value"));
        TAVRIN_REQUIRE_STATE(db, StateDb, not_initialized_message)
        TAVRIN_RUN_BLOCKING("Local transcript snapshot task failed: {}",
            [db, provider = *provider, value = std::move(*value)] {
                auto connection = db->lock_writer();
                return answer(write_local_transcript_snapshot(*connection, provider, value, project_git::unix_timestamp_ms()));
            });
    });
    // Both expectedGeneration and seal are required, so a caller cannot leave the generation out
    // by accident. The handler does not compare it with anything; it passes the number on
    // unchanged.
    registry.add_task("local_transcript_tail_write", [](CommandInvocation call) -> Awaitable {
        TAVRIN_DECODE(provider, call.required<std::string>("provider"));
        TAVRIN_DECODE(value, call.required_value("value"));
        TAVRIN_DECODE(generation, call.required<std::int64_t>("expectedGeneration"));
        TAVRIN_DECODE(seal, call.required<bool>("seal"));
        TAVRIN_REQUIRE_STATE(db, StateDb, not_initialized_message)
        TAVRIN_RUN_BLOCKING("Local transcript tail task failed: {}",
            [db, provider = *provider, value = std::move(*value), generation = *generation, seal = *seal] {
                auto connection = db->lock_writer();
                return answer(write_local_transcript_tail(*connection, provider, value, generation, seal, project_git::unix_timestamp_ms()));
            });
    });
    registry.add_task("local_transcript_metadata_write", [](CommandInvocation call) -> Awaitable {
        TAVRIN_DECODE(provider, call.required<std::string>("provider"));
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        TAVRIN_DECODE(thread, call.required_value("thread"));
        // Without a cursorSessionId the writer gets an empty optional, which stays distinct from
        // an empty string sent on purpose.
        TAVRIN_DECODE(cursor_session_id, call.optional<std::string>("cursorSessionId"));
        TAVRIN_DECODE(generation, call.required<std::int64_t>("expectedGeneration"));
        TAVRIN_REQUIRE_STATE(db, StateDb, not_initialized_message)
        TAVRIN_RUN_BLOCKING("Local transcript metadata task failed: {}",
            [db, provider = *provider, thread_id = *thread_id, thread = std::move(*thread), cursor = *cursor_session_id,
                generation = *generation] {
                auto connection = db->lock_writer();
                std::optional<std::string_view> session;
                if (cursor)
                    session = *cursor;
                return answer(write_local_transcript_metadata(*connection, provider, thread_id, thread, session, generation,
                    project_git::unix_timestamp_ms()));
            });
    });
    registry.add_task("local_transcript_rename", [](CommandInvocation call) -> Awaitable {
        TAVRIN_DECODE(provider, call.required<std::string>("provider"));
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        // The new name is passed on exactly as received, with no trimming or length check at this
        // level. Success answers null.
        TAVRIN_DECODE(name, call.required<std::string>("name"));
        TAVRIN_REQUIRE_STATE(db, StateDb, not_initialized_message)
        TAVRIN_RUN_BLOCKING("Local thread rename task failed: {}", [db, provider = *provider, thread_id = *thread_id, name = *name] {
            auto connection = db->lock_writer();
            return answer_null(rename_local_transcript(*connection, provider, thread_id, name, project_git::unix_timestamp_ms()));
        });
    });
}

// `byteBudget`: a JSON integer of 0 or more, written without fraction or exponent.
std::expected<std::optional<std::uint64_t>, std::string> decode_byte_budget(const CommandInvocation& call)
{
    // An absent budget stays empty, so the default is up to the page reader.
    return call.optional<std::uint64_t>("byteBudget");
}

// The three reads address one transcript by provider and thread id. They answer through
// answer_maybe, so a lookup that finds nothing is a null answer and not a failure.
void register_transcript_reads(CommandRegistry& registry)
{
    registry.add_task("local_transcript_page_read", [](CommandInvocation call) -> Awaitable {
        TAVRIN_DECODE(provider, call.required<std::string>("provider"));
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        TAVRIN_DECODE(cursor, call.optional<std::string>("cursor"));
        TAVRIN_DECODE(budget, decode_byte_budget(call));
        TAVRIN_REQUIRE_STATE(db, StateDb, not_initialized_message)
        TAVRIN_RUN_BLOCKING("Local transcript page task failed: {}",
            [db, provider = *provider, thread_id = *thread_id, cursor = *cursor, budget = *budget] {
                auto connection = db->lock_writer();
                // No cursor and an empty cursor are different inputs, so the optional is carried
                // through instead of being flattened to an empty string.
                std::optional<std::string_view> cursor_text;
                if (cursor)
                    cursor_text = *cursor;
                return answer_maybe(read_local_transcript_page(*connection, provider, thread_id, cursor_text, budget));
            });
    });
    registry.add_task("local_transcript_full_read", [](CommandInvocation call) -> Awaitable {
        TAVRIN_DECODE(provider, call.required<std::string>("provider"));
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        TAVRIN_REQUIRE_STATE(db, StateDb, not_initialized_message)
        TAVRIN_RUN_BLOCKING("Local transcript full read task failed: {}", [db, provider = *provider, thread_id = *thread_id] {
            auto connection = db->lock_writer();
            // The full text goes out through the string branch of answer_maybe, which avoids
            // parsing and encoding a whole transcript again.
            return answer_maybe(read_local_transcript_full_text(*connection, provider, thread_id));
        });
    });
    registry.add_task("local_transcript_write_state_read", [](CommandInvocation call) -> Awaitable {
        TAVRIN_DECODE(provider, call.required<std::string>("provider"));
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        TAVRIN_REQUIRE_STATE(db, StateDb, not_initialized_message)
        TAVRIN_RUN_BLOCKING("Local transcript write state task failed: {}", [db, provider = *provider, thread_id = *thread_id] {
            auto connection = db->lock_writer();
            return answer_maybe(read_local_transcript_write_state(*connection, provider, thread_id));
        });
    });
}

// The length is counted in bytes and the limit itself is allowed. Empty ids and ids of white space
// alone are refused. Listing and search both use this check.
bool valid_thread_id(std::string_view id)
{
    return id.size() <= max_thread_id_bytes && !utf8::is_blank(id);
}

// Discovery and search take lists from the caller, so the sizes and ids are checked before any
// work goes to the blocking pool.
void register_transcript_discovery(CommandRegistry& registry)
{
    registry.add_task("local_transcript_list", [](CommandInvocation call) -> Awaitable {
        TAVRIN_DECODE(known, call.required<std::vector<std::string>>("knownThreadIds"));
        // The count is tested first, so an oversized list is refused without scanning its ids. One
        // bad id fails the whole request, while an empty list passes. Duplicates count toward the
        // maximum, although the set built below merges them.
        if (known->size() > max_known_thread_ids || !std::all_of(known->begin(), known->end(), valid_thread_id))
            co_return fail("Local transcript discovery received an invalid sidebar index");
        TAVRIN_REQUIRE_STATE(db, StateDb, not_initialized_message)
        std::unordered_set<std::string> known_ids(known->begin(), known->end());
        TAVRIN_RUN_BLOCKING("Local transcript discovery task failed: {}", [db, known_ids = std::move(known_ids)]() -> CommandResult {
            auto connection = db->lock_reader();
            return answer(read_local_transcript_threads(*connection, known_ids));
        });
    });
    registry.add_task("local_transcript_search", [](CommandInvocation call) -> Awaitable {
        TAVRIN_DECODE(query, call.required<std::string>("query"));
        TAVRIN_DECODE(eligible, call.required<std::vector<json>>("eligibleThreads"));
        TAVRIN_DECODE(limit, call.optional<std::uint64_t>("limit"));
        std::vector<LocalTranscriptSearchThread> threads;
        // One malformed element fails the whole request instead of being skipped. The string tests
        // come before get<std::string>, which throws on another type.
        for (const auto& element : *eligible) {
            auto provider = element.is_object() ? element.find("provider") : element.end();
            auto thread_id = element.is_object() ? element.find("threadId") : element.end();
            if (!element.is_object() || provider == element.end() || !provider->is_string() || thread_id == element.end() || !thread_id->is_string())
                co_return fail(invalid_args_message(call.name(), "eligibleThreads", "expected objects with string `provider` and `threadId`"));
            threads.push_back({ provider->get<std::string>(), thread_id->get<std::string>() });
        }
        std::string trimmed(utf8::trim_white_space(*query));
        // A blank query is a normal state of a search box and gets an empty, complete answer. This
        // comes after the shape check of eligibleThreads but before the length and identity
        // checks, so those cannot fail a blank query.
        if (trimmed.empty())
            co_return json { { "hits", json::array() }, { "incomplete", false } };
        // The trimmed query is measured in characters, not bytes: 100 characters of three bytes
        // each count as 100, not 300.
        if (utf8::count_characters(trimmed) > max_search_query_characters)
            co_return fail("Local conversation search supports at most 200 characters");
        // Search accepts just the two provider names compared here and the same ids as listing. An
        // empty list of threads passes and is handed on.
        for (const auto& thread : threads) {
            if ((thread.provider != "claude" && thread.provider != "cursor") || !valid_thread_id(thread.thread_id))
                co_return fail("Local conversation search received an invalid thread identity");
        }
        // A missing limit gives 50, 0 becomes 1 and 1000 becomes 200. Clamping happens on the
        // 64-bit value before the cast, so a huge number cannot wrap to a small one.
        std::size_t hit_limit = limit->has_value() ? static_cast<std::size_t>(std::clamp<std::uint64_t>(**limit, 1, 200)) : 50;
        // The search gets the path of the database file, so this handler takes no lock from
        // StateDb and a long search does not hold one here.
        auto path = state_db_path();
        if (!path)
            co_return fail(path.error());
        TAVRIN_RUN_BLOCKING("Local conversation search failed: {}",
            [path = *path, trimmed = std::move(trimmed), threads = std::move(threads), hit_limit] {
                return answer(run_local_transcript_search(path, trimmed, threads, hit_limit));
            });
    });
}

}

// The entry point for this module. A new command becomes available by being added to one of these
// groups; a new group also has to be called here. The names do not overlap between the groups.
void register_commands(CommandRegistry& registry)
{
    register_key_value(registry);
    register_audit(registry);
    register_transcript_writes(registry);
    register_transcript_reads(registry);
    register_transcript_discovery(registry);
}

}
