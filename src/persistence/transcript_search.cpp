#include "persistence/transcript_search.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/utf8.hpp"
#include "persistence/json_text.hpp"
#include "persistence/search_texts.hpp"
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

namespace {

// The passage around a match, walking the text from `from_offset` (a character start whose
// lower-cased form begins at `from_position`) rather than from its start: a search of a
// long text knows a place a little before its match, and the walk stays short.
std::string snippet_from(std::string_view text, std::size_t from_offset, std::size_t from_position, std::size_t position, std::size_t length)
{
    constexpr std::size_t before = 48;
    constexpr std::size_t after = 72;
    // The last 48 character starts before the walk's place, in a ring.
    std::array<std::size_t, before> previous {};
    std::size_t seen = 0;
    std::size_t offset = from_offset;
    std::size_t lowered = from_position;
    std::size_t match_offset = from_offset;
    bool found = false;
    while (offset < text.size()) {
        auto [c, size] = utf8::decode_at(text, offset);
        std::size_t lowered_size = c < 0x80 ? 1 : utf8::lowercase_character(c).size();
        if (position >= lowered && position < lowered + lowered_size) {
            match_offset = offset;
            found = true;
            break;
        }
        previous[seen % before] = offset;
        ++seen;
        lowered += lowered_size;
        offset += size;
    }
    if (!found) {
        // A position past the text: the passage opens at the walk's place.
        seen = 0;
        lowered = from_position;
        match_offset = from_offset;
    }
    std::size_t start_byte = seen >= before ? previous[(seen - before) % before] : from_offset;

    // The characters whose lower-cased forms the match covers, then 72 more.
    std::size_t end_byte = match_offset;
    std::size_t remaining = after;
    bool in_match = found;
    while (end_byte < text.size()) {
        auto [c, size] = utf8::decode_at(text, end_byte);
        if (in_match) {
            std::size_t lowered_size = c < 0x80 ? 1 : utf8::lowercase_character(c).size();
            if (lowered >= position + length) {
                in_match = false;
            } else {
                lowered += lowered_size;
                end_byte += size;
                continue;
            }
        }
        if (remaining == 0)
            break;
        --remaining;
        end_byte += size;
    }
    std::string_view body = text.substr(start_byte, end_byte - start_byte);

    std::string snippet;
    if (start_byte > 0)
        snippet += "\xE2\x80\xA6";
    bool pending_space = false;
    bool any = false;
    for (std::size_t at = 0; at < body.size();) {
        auto [c, size] = utf8::decode_at(body, at);
        if (utf8::is_white_space(c)) {
            pending_space = any;
        } else {
            if (pending_space)
                snippet += ' ';
            pending_space = false;
            snippet.append(body.substr(at, size));
            any = true;
        }
        at += size;
    }
    if (end_byte < text.size())
        snippet += "\xE2\x80\xA6";
    return snippet;
}

}

std::string search_snippet(std::string_view text, std::size_t position, std::size_t length)
{
    return snippet_from(text, 0, 0, position, length);
}

namespace {

// The deadline as the search sees it: the clock is read only here.
class Deadline {
public:
    Deadline(std::chrono::steady_clock::time_point at, const SearchClock& clock)
        : m_at(at)
        , m_clock(clock)
        , m_stop([this] { return passed(); })
    {
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    bool passed() const { return m_clock() >= m_at; }
    const ScanStop& stop() const { return m_stop; }

private:
    std::chrono::steady_clock::time_point m_at;
    const SearchClock& m_clock;
    ScanStop m_stop;
};

// The query as the search compares it.
struct Needle {
    explicit Needle(std::string_view query)
        : folded(utf8::lowercase(query))
    {
        // Every sigma as the medial form, as the document filter folds.
        loose = folded;
        for (std::size_t at = loose.find("\xCF\x82"); at != std::string::npos; at = loose.find("\xCF\x82", at + 2))
            loose[at + 1] = '\x83';
        // A character that JSON may escape can sit in a match without its bytes sitting
        // in the document; such a needle reads every document.
        filters_documents = std::none_of(loose.begin(), loose.end(), [](char c) {
            return c == '"' || c == '\\' || c == '/' || static_cast<unsigned char>(c) < 0x20;
        });
    }

    std::string folded;
    std::string loose;
    bool filters_documents = false;
};

struct Match {
    std::size_t position = 0;
    // A character start at least a slice before the match, and its lower-cased position.
    std::size_t from_offset = 0;
    std::size_t from_position = 0;
};

struct FoldScan {
    bool interrupted = false;
    std::optional<Match> match;
};

// Looks for `needle` in the lower-cased `text`, folding a slice at a time into `window`
// (which keeps only the tail a match could still start in) and asking `stop` between
// slices, so that neither time nor memory grows with the text before the answer.
FoldScan find_folded(std::string_view text, std::string_view needle, utf8::FinalSigma sigma, const ScanStop& stop, std::string& window)
{
    window.clear();
    std::size_t window_position = 0;
    std::size_t offset = 0;
    std::size_t position = 0;
    std::pair<std::size_t, std::size_t> previous_slice { 0, 0 };
    std::pair<std::size_t, std::size_t> slice { 0, 0 };
    while (offset < text.size()) {
        if (offset > 0 && stop())
            return { true, std::nullopt };
        previous_slice = slice;
        slice = { offset, position };
        std::size_t before = window.size();
        offset = utf8::append_lowercase(text, offset, offset + scan_stride, window, sigma);
        position += window.size() - before;
        if (const void* found = memmem(window.data(), window.size(), needle.data(), needle.size())) {
            auto at = static_cast<std::size_t>(static_cast<const char*>(found) - window.data());
            return { false, Match { window_position + at, previous_slice.first, previous_slice.second } };
        }
        std::size_t keep = std::min(window.size(), needle.empty() ? 0 : needle.size() - 1);
        window_position += window.size() - keep;
        window.erase(0, window.size() - keep);
    }
    return {};
}

struct Interrupted { };

// The snippet of the first match in one text, or nothing.
std::expected<std::optional<std::string>, Interrupted> match_text(QuotedText quoted, const Needle& needle, const Deadline& deadline,
    std::string& window)
{
    std::string decoded;
    std::string_view text = quoted.raw;
    if (quoted.escaped) {
        decoded.reserve(quoted.raw.size());
        for (std::size_t at = 0; at < quoted.raw.size();) {
            if (at > 0 && deadline.passed())
                return std::unexpected(Interrupted {});
            at = append_unescaped(quoted.raw, at, at + scan_stride, decoded);
        }
        text = decoded;
    }
    auto scan = find_folded(text, needle.folded, utf8::FinalSigma::ByContext, deadline.stop(), window);
    if (scan.interrupted)
        return std::unexpected(Interrupted {});
    if (!scan.match)
        return std::optional<std::string> {};
    const auto& match = *scan.match;
    return std::optional(snippet_from(text, match.from_offset, match.from_position, match.position, needle.folded.size()));
}

// The snippet of the first match among the message texts of one chunk, or of one legacy
// record when `legacy_thread_id` is given.
std::expected<std::optional<std::string>, Interrupted> match_document(std::string_view document, const Needle& needle,
    std::optional<std::string_view> legacy_thread_id, const Deadline& deadline)
{
    std::string window;
    // Most documents hold no match; folding the raw text is far cheaper than reading its
    // JSON. Outside escapes a text's characters are the document's own, and the sigma is
    // folded without its context, so a text that matches leaves the needle in the folded
    // document as well. Escaped characters are another matter: such documents are read.
    if (needle.filters_documents && memmem(document.data(), document.size(), "\\u", 2) == nullptr) {
        auto scan = find_folded(document, needle.loose, utf8::FinalSigma::AsMedial, deadline.stop(), window);
        if (scan.interrupted)
            return std::unexpected(Interrupted {});
        if (!scan.match)
            return std::optional<std::string> {};
    }
    auto texts = legacy_thread_id ? legacy_message_texts(document, *legacy_thread_id, deadline.stop())
                                  : chunk_message_texts(document, deadline.stop());
    if (!texts)
        return std::unexpected(Interrupted {});
    for (const auto& text : *texts) {
        if (deadline.passed())
            return std::unexpected(Interrupted {});
        auto matched = match_text(text, needle, deadline, window);
        if (!matched || *matched)
            return matched;
    }
    return std::optional<std::string> {};
}

constexpr const char* legacy_record_sql = "SELECT value FROM app_state WHERE key = ?1";

constexpr const char* chunks_sql = "SELECT entries_json FROM local_transcript_chunks WHERE provider = ?1 AND thread_id = ?2 ORDER BY seq";

// Scans one thread; answers the snippet of its first match, or nothing.
std::expected<std::optional<std::string>, std::string> scan_thread(Connection& connection, const LocalTranscriptSearchThread& thread,
    const Needle& needle, const Deadline& deadline)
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
    auto statement = connection.prepare_cached(legacy_current ? legacy_record_sql : chunks_sql);
    if (!statement)
        return std::unexpected(statement.error());
    if (legacy_current) {
        statement->bind_text(1, key);
    } else {
        statement->bind_text(1, thread.provider);
        statement->bind_text(2, thread.thread_id);
    }
    std::optional<std::string_view> legacy_thread_id;
    if (legacy_current)
        legacy_thread_id = thread.thread_id;
    while (true) {
        auto row = statement->step();
        if (!row)
            return std::unexpected(row.error());
        if (!*row)
            return std::optional<std::string> {};
        if (deadline.passed())
            return std::unexpected(std::string("interrupted"));
        auto matched = match_document(statement->column_text(0), needle, legacy_thread_id, deadline);
        if (!matched)
            return std::unexpected(std::string("interrupted"));
        if (*matched)
            return std::move(*matched);
    }
}

}

std::expected<LocalTranscriptSearchResult, std::string> search_local_transcripts(Connection& connection, std::string_view query,
    const std::vector<LocalTranscriptSearchThread>& threads, std::size_t limit, std::chrono::steady_clock::time_point deadline_at,
    const SearchClock& clock)
{
    Needle needle(query);
    Deadline deadline(deadline_at, clock);
    LocalTranscriptSearchResult result;
    std::set<std::pair<std::string_view, std::string_view>> seen;
    for (const auto& thread : threads) {
        if (result.hits.size() >= limit || deadline.passed()) {
            result.incomplete = true;
            return result;
        }
        if (!seen.emplace(thread.provider, thread.thread_id).second)
            continue;
        auto scanned = scan_thread(connection, thread, needle, deadline);
        if (!scanned) {
            // A failure after the deadline (an interruption included) ends the search
            // with what it found; before it, it is a real failure.
            if (deadline.passed()) {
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
