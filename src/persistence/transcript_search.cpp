#include "persistence/transcript_search.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/utf8.hpp"
#include "persistence/json_text.hpp"
#include "persistence/sqlite.hpp"
#include "persistence/transcript_model.hpp"

namespace tavrin_vazi_lib::persistence {

using nlohmann::json;

nlohmann::ordered_json to_json(const LocalTranscriptSearchResult& result)
{
    nlohmann::ordered_json hits = nlohmann::ordered_json::array();
    for (const auto& hit : result.hits)
        hits.push_back({ { "provider", hit.provider }, { "threadId", hit.thread_id }, { "snippet", hit.snippet } });
    return { { "hits", std::move(hits) }, { "incomplete", result.incomplete } };
}

namespace {

struct Candidate {
    std::int64_t time = 0;
    bool stored = false;
    std::string provider;
    std::string thread_id;
    std::string thread_json;
};

std::string failed(const char* sentence, const std::string& detail)
{
    return fmt::format(fmt::runtime(sentence), detail);
}

std::expected<void, std::string> read_stored_candidates(Connection& connection, std::vector<Candidate>& out)
{
    auto statement = connection.prepare(
        "SELECT updated_at, provider, thread_id, thread_json FROM local_transcript_meta ORDER BY updated_at DESC");
    if (!statement)
        return std::unexpected(failed("Could not prepare local transcript metadata discovery: {}", statement.error()));
    bool first = true;
    while (true) {
        auto row = statement->step();
        if (!row)
            return std::unexpected(failed(first ? "Could not discover local transcript metadata: {}" : "Could not read local transcript metadata: {}", row.error()));
        first = false;
        if (!*row)
            return {};
        out.push_back({ statement->column_int64(0), true, std::string(statement->column_text(1)), std::string(statement->column_text(2)),
            std::string(statement->column_text(3)) });
    }
}

struct LegacyRow {
    std::int64_t time = 0;
    std::string provider;
    std::string thread_id;
    std::string key;
};

std::expected<std::vector<LegacyRow>, std::string> read_legacy_rows(Connection& connection)
{
    auto statement = connection.prepare(
        "SELECT legacy.updated_at, legacy.provider, legacy.thread_id, legacy.key FROM ("
        "  SELECT key, updated_at, substr(key, 19) AS thread_id,"
        "    CASE WHEN key LIKE 'zelk.claudeThread.%' THEN 'claude' ELSE 'cursor' END AS provider"
        "  FROM app_state WHERE key LIKE 'zelk.claudeThread.%' OR key LIKE 'zelk.cursorThread.%'"
        ") legacy "
        "LEFT JOIN local_transcript_meta meta ON meta.provider = legacy.provider AND meta.thread_id = legacy.thread_id "
        "WHERE meta.thread_id IS NULL OR legacy.updated_at > meta.legacy_updated_at "
        "ORDER BY legacy.updated_at DESC");
    if (!statement)
        return std::unexpected(failed("Could not prepare legacy transcript discovery: {}", statement.error()));
    std::vector<LegacyRow> rows;
    bool first = true;
    while (true) {
        auto row = statement->step();
        if (!row)
            return std::unexpected(failed(first ? "Could not discover legacy transcripts: {}" : "Could not read legacy transcript identity: {}", row.error()));
        first = false;
        if (!*row)
            return rows;
        rows.push_back({ statement->column_int64(0), std::string(statement->column_text(1)), std::string(statement->column_text(2)),
            std::string(statement->column_text(3)) });
    }
}

}

std::expected<json, std::string> read_local_transcript_threads(Connection& connection, const std::unordered_set<std::string>& known_thread_ids)
{
    // One read snapshot for the whole listing: the list answers one state of the store, and
    // a thousand legacy projections do not each take and release the shared WAL locks that
    // the writer needs too. Without it (it cannot fail in practice) each statement reads
    // on its own, as SQLite does by default.
    auto snapshot = Transaction::begin(connection, "BEGIN DEFERRED");
    std::vector<Candidate> candidates;
    if (auto done = read_stored_candidates(connection, candidates); !done)
        return std::unexpected(done.error());
    auto legacy_rows = read_legacy_rows(connection);
    if (!legacy_rows)
        return std::unexpected(legacy_rows.error());

    for (auto& row : *legacy_rows) {
        if (known_thread_ids.contains(row.thread_id))
            continue;
        // A key with a blank thread id names no transcript; it is passed over so that one
        // malformed row cannot hide every other thread.
        if (!local_transcript_legacy_key(row.provider, row.thread_id))
            continue;
        auto statement = connection.prepare_cached("SELECT json_extract(value, '$.thread') FROM app_state WHERE key = ?1 AND json_valid(value)");
        if (!statement)
            return std::unexpected(failed("Could not project legacy thread metadata: {}", statement.error()));
        statement->bind_text(1, row.key);
        auto found = statement->step();
        if (!found)
            return std::unexpected(failed("Could not project legacy thread metadata: {}", found.error()));
        if (!*found || statement->column_is_null(0))
            continue;
        candidates.push_back({ row.time, false, std::move(row.provider), std::move(row.thread_id), std::string(statement->column_text(0)) });
    }

    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.time != b.time)
            return a.time > b.time;
        return a.stored && !b.stored;
    });

    json answer = json::array();
    std::set<std::pair<std::string, std::string>> answered;
    for (const auto& candidate : candidates) {
        if (answer.size() >= max_listed_threads)
            break;
        if (answered.contains({ candidate.provider, candidate.thread_id }))
            continue;
        auto thread = parse_json(candidate.thread_json);
        if (!thread || !thread->is_object())
            continue;
        auto id = thread->find("id");
        if (id == thread->end() || !id->is_string() || id->get_ref<const std::string&>() != candidate.thread_id)
            continue;
        (*thread)["modelProvider"] = candidate.provider;
        answer.push_back(std::move(*thread));
        answered.emplace(candidate.provider, candidate.thread_id);
    }
    return answer;
}

std::string search_snippet(std::string_view text, std::size_t position, std::size_t length)
{
    // Byte offset of every character in the text, and its span in the lower-cased text.
    std::vector<std::size_t> offsets;
    std::size_t match_character = 0;
    std::size_t overlapping = 0;
    bool found = false;
    std::size_t lowered = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        auto [c, size] = utf8::decode_at(text, offset);
        std::size_t lowered_size = c < 0x80 ? 1 : utf8::lowercase_character(c).size();
        std::size_t span_start = lowered;
        std::size_t span_end = lowered + lowered_size;
        if (!found && position >= span_start && position < span_end) {
            found = true;
            match_character = offsets.size();
        }
        if (span_start < position + length && span_end > position)
            ++overlapping;
        offsets.push_back(offset);
        lowered = span_end;
        offset += size;
    }
    std::size_t count = offsets.size();
    std::size_t start = match_character >= 48 ? match_character - 48 : 0;
    std::size_t end = std::min(count, match_character + overlapping + 72);
    std::size_t start_byte = start < count ? offsets[start] : text.size();
    std::size_t end_byte = end < count ? offsets[end] : text.size();
    std::string_view body = text.substr(start_byte, end_byte - start_byte);

    std::string snippet;
    if (start > 0)
        snippet += "\xE2\x80\xA6";
    bool pending_space = false;
    bool any = false;
    for (std::size_t offset = 0; offset < body.size();) {
        auto [c, size] = utf8::decode_at(body, offset);
        if (utf8::is_white_space(c)) {
            pending_space = any;
        } else {
            if (pending_space)
                snippet += ' ';
            pending_space = false;
            snippet.append(body.substr(offset, size));
            any = true;
        }
        offset += size;
    }
    if (end < count)
        snippet += "\xE2\x80\xA6";
    return snippet;
}

namespace {

constexpr const char* legacy_texts_sql =
    "SELECT json_extract(message.value, '$.text') FROM "
    "(SELECT CASE WHEN json_valid(value) THEN value ELSE '{}' END AS doc FROM app_state WHERE key = ?1) legacy, "
    "json_each(legacy.doc, '$.messages') message "
    "WHERE json_type(legacy.doc, '$.thread.id') = 'text' AND json_extract(legacy.doc, '$.thread.id') = ?2 "
    "AND message.type = 'object' AND json_extract(message.value, '$.role') IN ('user', 'assistant') "
    "AND json_type(message.value, '$.text') = 'text'";

constexpr const char* chunk_texts_sql =
    "SELECT json_extract(element.value, '$.entry.text') FROM local_transcript_chunks chunk, "
    "json_each(CASE WHEN json_valid(chunk.entries_json) THEN chunk.entries_json ELSE '[]' END) element "
    "WHERE chunk.provider = ?1 AND chunk.thread_id = ?2 AND element.type = 'object' "
    "AND json_extract(element.value, '$.kind') = 'message' "
    "AND json_extract(element.value, '$.entry.role') IN ('user', 'assistant') "
    "AND json_type(element.value, '$.entry.text') = 'text'";


// Scans one thread; answers the snippet of its first match, or nothing.
std::expected<std::optional<std::string>, std::string> scan_thread(Connection& connection, const LocalTranscriptSearchThread& thread,
    const std::string& needle, std::chrono::steady_clock::time_point deadline, const SearchClock& clock, bool& interrupted)
{
    std::string key = fmt::format("zelk.{}Thread.{}", thread.provider, thread.thread_id);
    bool legacy_current = false;
    {
        auto statement = connection.prepare(
            "SELECT EXISTS(SELECT 1 FROM app_state app INDEXED BY app_state_key_updated_at WHERE app.key = ?1 AND NOT EXISTS("
            "SELECT 1 FROM local_transcript_meta meta WHERE meta.provider = ?2 AND meta.thread_id = ?3 "
            "AND app.updated_at <= meta.legacy_updated_at))");
        if (!statement)
            return std::unexpected(statement.error());
        statement->bind_text(1, key);
        statement->bind_text(2, thread.provider);
        statement->bind_text(3, thread.thread_id);
        auto row = statement->step();
        if (!row)
            return std::unexpected(row.error());
        legacy_current = *row && statement->column_int64(0) != 0;
    }
    auto statement = connection.prepare_cached(legacy_current ? legacy_texts_sql : chunk_texts_sql);
    if (!statement)
        return std::unexpected(statement.error());
    if (legacy_current) {
        statement->bind_text(1, key);
        statement->bind_text(2, thread.thread_id);
    } else {
        statement->bind_text(1, thread.provider);
        statement->bind_text(2, thread.thread_id);
    }
    while (true) {
        auto row = statement->step();
        if (!row)
            return std::unexpected(row.error());
        if (!*row)
            return std::optional<std::string> {};
        if (clock() >= deadline) {
            interrupted = true;
            return std::unexpected(std::string("interrupted"));
        }
        std::string_view text = statement->column_text(0);
        std::string lowered = utf8::lowercase(text);
        auto position = lowered.find(needle);
        if (position != std::string::npos)
            return std::optional(search_snippet(text, position, needle.size()));
    }
}

}

std::expected<LocalTranscriptSearchResult, std::string> search_local_transcripts(Connection& connection, std::string_view query,
    const std::vector<LocalTranscriptSearchThread>& threads, std::size_t limit, std::chrono::steady_clock::time_point deadline,
    const SearchClock& clock)
{
    std::string needle = utf8::lowercase(query);
    LocalTranscriptSearchResult result;
    std::set<std::pair<std::string_view, std::string_view>> seen;
    for (const auto& thread : threads) {
        if (result.hits.size() >= limit || clock() >= deadline) {
            result.incomplete = true;
            return result;
        }
        if (!seen.emplace(thread.provider, thread.thread_id).second)
            continue;
        bool interrupted = false;
        auto scanned = scan_thread(connection, thread, needle, deadline, clock, interrupted);
        if (!scanned) {
            // A failure after the deadline (an interruption included) ends the search
            // with what it found; before it, it is a real failure.
            if (clock() >= deadline) {
                result.incomplete = true;
                return result;
            }
            return std::unexpected(fmt::format("Could not search local conversations: {}", scanned.error()));
        }
        if (*scanned)
            result.hits.push_back({ thread.provider, thread.thread_id, std::move(**scanned) });
    }
    return result;
}

namespace {

struct ProgressContext {
    const SearchClock* clock;
    std::chrono::steady_clock::time_point deadline;
};

int interrupt_after_deadline(void* context)
{
    auto* progress = static_cast<ProgressContext*>(context);
    return (*progress->clock)() >= progress->deadline ? 1 : 0;
}

}

std::expected<LocalTranscriptSearchResult, std::string> run_local_transcript_search(const std::filesystem::path& path,
    std::string_view query, const std::vector<LocalTranscriptSearchThread>& threads, std::size_t limit, const SearchClock& clock)
{
    ProgressContext progress { &clock, clock() + search_time_budget };
    auto opened = Connection::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!opened)
        return std::unexpected(fmt::format("Could not open local conversation search: {}", opened.error().message));
    Connection connection = std::move(*opened);
    if (sqlite3_busy_timeout(connection.handle(), 25) != SQLITE_OK)
        return std::unexpected(fmt::format("Could not prepare local conversation search: {}", connection.error_message()));
    sqlite3_progress_handler(connection.handle(), 1000, interrupt_after_deadline, &progress);
    auto transaction = Transaction::begin(connection, "BEGIN DEFERRED");
    if (!transaction)
        return std::unexpected(fmt::format("Could not begin local conversation search: {}", transaction.error()));
    auto result = search_local_transcripts(connection, query, threads, limit, progress.deadline, clock);
    // The statements are gone; end the read and close before the progress context goes.
    transaction->rollback();
    return result;
}

}
