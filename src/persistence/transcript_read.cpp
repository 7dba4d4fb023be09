/*
 * Reads stored transcripts from the database as pages, as one whole text or as their write state,
 * after bringing the chunk tables in line with the older app_state row. A page read first tries a
 * single statement that succeeds when nothing needs reconciling; otherwise it migrates or deletes
 * step by step and then reads the metadata. Chunks are taken newest first within a byte budget,
 * split into entries and written out oldest first. The full read follows the page cursors to the
 * start, and the write state is looked up after a minimal page read has done the reconciling.
 */
#include "persistence/transcript_read.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <limits>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "persistence/app_state.hpp"
#include "persistence/json_canonical.hpp"
#include "persistence/json_text.hpp"
#include "persistence/sqlite.hpp"

namespace tavrin_vazi_lib::persistence {

using nlohmann::json;

namespace {

// A string or null as the command layer writes it.
std::string encode_optional_text(const std::optional<std::string>& text)
{
    if (!text)
        return "null";
    // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default
    // handler would throw.
    return json(*text).dump(-1, ' ', false, json::error_handler_t::replace);
}

}

std::string encode_local_transcript_page(const LocalTranscriptPage& page)
{
    // The members in their documented order.
    std::string out;
    // The extra 256 bytes are for member names, numbers and the two optional texts. It is a
    // reservation, not a limit; the string grows when a text is longer.
    out.reserve(page.messages.size() + page.activities.size() + page.thread.size() + 256);
    out += "{\"thread\":";
    // Thread, messages and activities are spliced in as they stand, so they must already be
    // complete JSON texts. An empty string here would make the whole answer invalid.
    out += page.thread;
    out += ",\"cursorSessionId\":";
    out += encode_optional_text(page.cursor_session_id);
    out += ",\"messages\":";
    out += page.messages;
    out += ",\"activities\":";
    out += page.activities;
    out += ",\"nextCursor\":";
    out += encode_optional_text(page.next_cursor);
    out += fmt::format(",\"headSeq\":{},\"tailSeq\":{},\"generation\":{},\"byteLen\":{},\"migratedLegacy\":{},\"legacyMigrationFailed\":{}",
        page.head_seq, page.tail_seq, page.generation, page.byte_len, page.migrated_legacy, page.legacy_migration_failed);
    out += '}';
    return out;
}

namespace {

// Runs a one-row query whose columns are integers.
template<std::size_t N>
std::expected<std::optional<std::array<std::int64_t, N>>, std::string> lookup_integers(Connection& connection, const char* sql,
    std::initializer_list<std::string_view> parameters)
{
    // Three outcomes are kept apart: an error, an empty optional when no row matches, and the
    // row's values. SQLite numbers parameters from 1 and columns from 0, hence the two ways of
    // counting below.
    auto statement = connection.prepare_cached(sql);
    if (!statement)
        return std::unexpected(statement.error());
    int index = 1;
    for (auto parameter : parameters)
        statement->bind_text(index++, parameter);
    auto row = statement->step();
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::optional<std::array<std::int64_t, N>> {};
    std::array<std::int64_t, N> values {};
    for (std::size_t column = 0; column < N; ++column)
        values[column] = statement->column_int64(static_cast<int>(column));
    return std::optional(values);
}

// A signed 64-bit decimal: optional sign, one or more ASCII digits, nothing else.
std::optional<std::int64_t> parse_decimal(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Runs after one sign has been removed, so "+-5", " 5" and a lone "-" are refused here.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // The magnitude is parsed unsigned because that of the smallest 64-bit value, 2^63, does not
    // fit a signed one. Digits beyond the unsigned range come back as an error from from_chars.
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > max + 1)
            return std::nullopt;
        // "-9223372036854775808" has the magnitude max + 1; casting and negating it would
        // overflow, so the minimum is answered directly.
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max)
        return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// Migrated means the tables were rewritten and committed; Deleted means the legacy row had
// vanished by the time the transaction held the lock.
enum class MigrationOutcome { Migrated, Deleted };

std::expected<MigrationOutcome, std::string> migrate_legacy_transcript(Connection& connection, std::string_view provider,
    std::string_view thread_id, const std::string& key)
{
    // IMMEDIATE takes the write lock before the legacy row is read, so no other connection can
    // change that row between the read and the commit. The failure returns below leave without
    // committing, so a half-written transcript is not made permanent.
    auto transaction = Transaction::begin(connection, "BEGIN IMMEDIATE");
    if (!transaction)
        return std::unexpected(fmt::format("Could not begin local transcript migration: {}", transaction.error()));

    std::string value_text;
    std::int64_t legacy_time = 0;
    bool row_gone = false;
    {
        auto statement = connection.prepare("SELECT value, updated_at FROM app_state WHERE key = ?1");
        if (!statement)
            return std::unexpected(fmt::format("Could not read legacy local transcript: {}", statement.error()));
        statement->bind_text(1, key);
        auto row = statement->step();
        if (!row)
            return std::unexpected(fmt::format("Could not read legacy local transcript: {}", row.error()));
        row_gone = !*row;
        if (!row_gone) {
            // Copied out of the statement, since SQLite's column memory does not outlive the row.
            value_text = statement->column_text(0);
            legacy_time = statement->column_int64(1);
        }
    }
    if (row_gone) {
        // Deleted between the check and the transaction: treat the thread as deleted.
        transaction->rollback();
        // Runs after the rollback, and so outside the transaction begun above.
        if (auto deleted = delete_state_value(connection, key); !deleted)
            return std::unexpected(deleted.error());
        return MigrationOutcome::Deleted;
    }

    auto record = parse_json(value_text);
    if (!record)
        return std::unexpected(fmt::format("Stored local transcript is invalid: {}", record.error()));
    if (!record->is_object())
        return std::unexpected(std::string("Stored local transcript is not an object"));
    auto thread = record->find("thread");
    if (thread == record->end())
        return std::unexpected(std::string("Stored local transcript has no thread metadata"));
    // The contains check comes first because operator[] on a mutable JSON object would insert a
    // null "id", which would then be stored with the thread. A thread that is not an object, or
    // whose id is not a string, fails the same way as a foreign id.
    const json* id = thread->is_object() && thread->contains("id") ? &(*thread)["id"] : nullptr;
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != thread_id)
        return std::unexpected(std::string("Stored local transcript belongs to a different thread"));
    std::optional<std::string> cursor_session_id;
    // A value that is not a string counts as no session id and is stored as NULL.
    if (auto found = record->find("cursorSessionId"); found != record->end() && found->is_string())
        cursor_session_id = found->get<std::string>();

    // Packed before the old chunks are deleted, so a value that cannot be packed is reported
    // before anything is written.
    auto chunks = pack_local_transcript_chunks(*record);
    if (!chunks)
        return std::unexpected(chunks.error());

    auto stored_generation = lookup_generation(connection, provider, thread_id);
    if (!stored_generation)
        return std::unexpected(fmt::format("Could not inspect local transcript generation: {}", stored_generation.error()));
    // Raising the generation makes cursors into the replaced chunks stale: after 4 becomes 5, the
    // cursor "4:7" is refused by parse_local_transcript_cursor. A thread without metadata starts
    // at 1.
    std::int64_t generation = *stored_generation ? **stored_generation + 1 : 1;

    {
        // All old chunks must go. The new plan may have fewer of them, and insert_chunks uses a
        // plain INSERT that fails on a sequence number already present.
        auto statement = connection.prepare("DELETE FROM local_transcript_chunks WHERE provider = ?1 AND thread_id = ?2");
        if (!statement)
            return std::unexpected(fmt::format("Could not replace local transcript chunks: {}", statement.error()));
        statement->bind_text(1, provider);
        statement->bind_text(2, thread_id);
        if (auto done = statement->run(); !done)
            return std::unexpected(fmt::format("Could not replace local transcript chunks: {}", done.error()));
    }
    if (auto inserted = insert_chunks(connection, provider, thread_id, 0, *chunks); !inserted)
        return std::unexpected(fmt::format("Could not save local transcript chunk: {}", inserted.error()));

    std::int64_t now = project_git::unix_timestamp_ms();
    auto thread_json = encode_compact(*thread);
    if (!thread_json)
        return std::unexpected(fmt::format("Could not encode local thread metadata: {}", thread_json.error()));
    // The plan yields at least one chunk, so the head is 0 or more. Three chunks are numbered 0 to
    // 2, which gives head 2 and, further down, tail 3.
    auto head_seq = static_cast<std::int64_t>(chunks->size()) - 1;
    {
        auto statement = connection.prepare(
            "INSERT OR REPLACE INTO local_transcript_meta(provider, thread_id, thread_json, cursor_session_id, head_seq, generation, "
            "legacy_updated_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        if (!statement)
            return std::unexpected(fmt::format("Could not save local transcript metadata: {}", statement.error()));
        statement->bind_text(1, provider);
        statement->bind_text(2, thread_id);
        statement->bind_text(3, *thread_json);
        if (cursor_session_id)
            statement->bind_text(4, *cursor_session_id);
        else
            statement->bind_null(4);
        statement->bind_int64(5, head_seq);
        statement->bind_int64(6, generation);
        // The legacy row's own time, not the current one. The next read compares it with the row's
        // updated_at, finds them equal and does not migrate again until the row gets a newer time.
        statement->bind_int64(7, legacy_time);
        statement->bind_int64(8, now);
        if (auto done = statement->run(); !done)
            return std::unexpected(fmt::format("Could not save local transcript metadata: {}", done.error()));
    }
    {
        auto statement = connection.prepare(
            "INSERT OR REPLACE INTO local_transcript_tail_state(provider, thread_id, tail_seq) VALUES (?1, ?2, ?3)");
        if (!statement)
            return std::unexpected(fmt::format("Could not seal migrated local transcript: {}", statement.error()));
        statement->bind_text(1, provider);
        statement->bind_text(2, thread_id);
        // One past the head, the same value reconcile_and_read_metadata gives a transcript that
        // lacks its tail-state row.
        statement->bind_int64(3, head_seq + 1);
        if (auto done = statement->run(); !done)
            return std::unexpected(fmt::format("Could not seal migrated local transcript: {}", done.error()));
    }
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(fmt::format("Could not commit local transcript migration: {}", committed.error()));
    return MigrationOutcome::Migrated;
}

std::uint64_t clamp_budget(std::optional<std::uint64_t> budget)
{
    if (!budget)
        return default_page_budget;
    // A budget of 0 becomes 1. Even that yields a chunk, because the page read takes its first
    // chunk whatever its size.
    return std::clamp<std::uint64_t>(*budget, 1, max_page_budget);
}

}

std::expected<std::optional<std::int64_t>, std::string> lookup_generation(Connection& connection, std::string_view provider, std::string_view thread_id)
{
    // No row is an empty optional, not an error; the migration then starts at generation 1.
    auto row = lookup_integers<1>(connection, "SELECT generation FROM local_transcript_meta WHERE provider = ?1 AND thread_id = ?2",
        { provider, thread_id });
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::optional<std::int64_t> {};
    return std::optional((**row)[0]);
}

std::expected<std::optional<LocalTranscriptWriteState>, std::string> lookup_write_state(Connection& connection, std::string_view provider,
    std::string_view thread_id)
{
    // The inner join finds nothing when either row is missing, so metadata without a tail-state
    // row also answers as no state. read_local_transcript_write_state reads a page first, which
    // creates the missing row.
    auto row = lookup_integers<3>(connection,
        "SELECT meta.generation, meta.head_seq, tail.tail_seq "
        "FROM local_transcript_meta meta "
        "JOIN local_transcript_tail_state tail "
        "ON tail.provider = meta.provider AND tail.thread_id = meta.thread_id "
        "WHERE meta.provider = ?1 AND meta.thread_id = ?2",
        { provider, thread_id });
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::optional<LocalTranscriptWriteState> {};
    return std::optional(LocalTranscriptWriteState { (**row)[0], (**row)[1], (**row)[2] });
}

// INDEXED BY is a demand and not a hint: SQLite refuses to prepare the statement when that index
// does not exist, so the name has to match the one in the schema.
std::expected<std::optional<std::int64_t>, std::string> lookup_legacy_time(Connection& connection, std::string_view key)
{
    // The covering index spares walking a large value's overflow pages (see the schema).
    auto row = lookup_integers<1>(connection, "SELECT updated_at FROM app_state INDEXED BY app_state_key_updated_at WHERE key = ?1", { key });
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::optional<std::int64_t> {};
    return std::optional((**row)[0]);
}

std::expected<void, std::string> insert_chunks(Connection& connection, std::string_view provider, std::string_view thread_id,
    std::int64_t first_seq, std::span<const std::string> chunks)
{
    // Sequence numbers run on from first_seq: 5 with three chunks gives 5, 6 and 7. The loop stops
    // at the first failure and leaves the rows already inserted, so a caller that needs all or
    // none has to hold a transaction around it.
    for (std::size_t index = 0; index < chunks.size(); ++index) {
        auto statement = connection.prepare_cached(
            "INSERT INTO local_transcript_chunks(provider, thread_id, seq, entries_json, byte_len) VALUES (?1, ?2, ?3, ?4, ?5)");
        if (!statement)
            return std::unexpected(statement.error());
        statement->bind_text(1, provider);
        statement->bind_text(2, thread_id);
        statement->bind_int64(3, first_seq + static_cast<std::int64_t>(index));
        statement->bind_text(4, chunks[index]);
        // The text's size in bytes, which read_page_chunks adds up against its budget.
        statement->bind_int64(5, static_cast<std::int64_t>(chunks[index].size()));
        if (auto done = statement->run(); !done)
            return std::unexpected(done.error());
    }
    return {};
}

std::expected<std::int64_t, std::string> parse_local_transcript_cursor(std::int64_t generation, std::string_view cursor)
{
    // The form is "generation:seq", split at the first colon: "5:12" answers 12 for generation 5,
    // while "5:1:2" leaves "1:2" as its sequence and is malformed.
    auto colon = cursor.find(':');
    if (colon == std::string_view::npos)
        return std::unexpected(std::string("Local transcript cursor is malformed"));
    auto cursor_generation = parse_decimal(cursor.substr(0, colon));
    if (!cursor_generation)
        return std::unexpected(std::string("Local transcript cursor generation is malformed"));
    auto seq = parse_decimal(cursor.substr(colon + 1));
    if (!seq)
        return std::unexpected(std::string("Local transcript cursor sequence is malformed"));
    // A sequence past the head is not caught here, as the head is not known; read_page_chunks
    // checks that.
    if (*cursor_generation != generation || *seq < 0)
        return std::unexpected(std::string("Local transcript cursor is stale"));
    return *seq;
}

std::optional<Statement> step_settled_row(Connection& connection, const char* sql, std::string_view provider, std::string_view thread_id,
    std::string_view key)
{
    // The SQL has to take provider, thread id and key as ?1 to ?3 and answer the legacy row's time
    // in column 0 and the time stored in the metadata in column 1. The statement comes back
    // standing on its row, so the caller can read further columns without stepping.
    auto statement = connection.prepare_cached(sql);
    if (!statement)
        return std::nullopt;
    statement->bind_text(1, provider);
    statement->bind_text(2, thread_id);
    statement->bind_text(3, key);
    auto row = statement->step();
    // A NULL in column 0 means the legacy row is missing. Equal times are settled; a legacy time
    // of 201 against a stored 200 is not. Database errors also answer nothing here, which sends
    // read_settled_metadata's caller to the separate steps and their own messages.
    if (!row || !*row || statement->column_is_null(0) || statement->column_int64(0) > statement->column_int64(1))
        return std::nullopt;
    return std::move(*statement);
}

namespace {

// The metadata of a page: `thread_json` and the columns that go into the page as they are.
struct PageMetadata {
    // Kept out of the page because thread_for_answer has yet to check it, and re-encode it if need
    // be.
    std::string thread_json;
};

// Reads what the reconciliation looks at and the metadata in one statement. When there is
// nothing to reconcile (the legacy row is there and not newer than the tables, and the
// tail-state row exists) the reconciliation steps would change nothing and read the same
// rows again, so this answers the metadata; otherwise it answers nothing and the caller
// takes those steps one by one.
std::optional<PageMetadata> read_settled_metadata(Connection& connection, std::string_view provider, std::string_view thread_id,
    std::string_view key, LocalTranscriptPage& page)
{
    // The legacy time is a scalar subquery so that a missing legacy row gives NULL in column 0
    // while the metadata row still comes back. Columns 0 and 1 are the two times step_settled_row
    // compares; the page's own start at 2.
    auto statement = step_settled_row(connection,
        "SELECT (SELECT updated_at FROM app_state INDEXED BY app_state_key_updated_at WHERE key = ?3), "
        "meta.legacy_updated_at, meta.thread_json, meta.cursor_session_id, meta.head_seq, meta.generation, tail.tail_seq "
        "FROM local_transcript_meta meta "
        "JOIN local_transcript_tail_state tail ON tail.provider = meta.provider AND tail.thread_id = meta.thread_id "
        "WHERE meta.provider = ?1 AND meta.thread_id = ?2",
        provider, thread_id, key);
    // The page has not been touched yet, so the step-by-step path starts from a clean one.
    if (!statement)
        return std::nullopt;
    PageMetadata metadata { std::string(statement->column_text(2)) };
    if (!statement->column_is_null(3))
        page.cursor_session_id = std::string(statement->column_text(3));
    page.head_seq = statement->column_int64(4);
    page.generation = statement->column_int64(5);
    page.tail_seq = statement->column_int64(6);
    return metadata;
}

// Steps 2 to 6 of the page read, one by one: reconcile the legacy row with the tables, then
// read the metadata. Nothing when there is no transcript.
MaybeTranscript<PageMetadata> reconcile_and_read_metadata(Connection& connection, std::string_view provider, std::string_view thread_id,
    const std::string& key, LocalTranscriptPage& page)
{
    using Absent = std::optional<PageMetadata>;
    auto legacy_time = lookup_legacy_time(connection, key);
    if (!legacy_time)
        return std::unexpected(fmt::format("Could not inspect legacy local transcript: {}", legacy_time.error()));
    // Read separately from the legacy time, because which of the two rows is present decides the
    // case below.
    auto stored_time = lookup_integers<1>(connection,
        "SELECT legacy_updated_at FROM local_transcript_meta WHERE provider = ?1 AND thread_id = ?2", { provider, thread_id });
    if (!stored_time)
        return std::unexpected(fmt::format("Could not inspect local transcript metadata: {}", stored_time.error()));

    // Neither row exists: there is no such transcript, and nothing is written.
    if (!*legacy_time && !*stored_time)
        return Absent {};
    if (!*legacy_time) {
        // The legacy row stands for the transcript's existence: it was deleted.
        if (auto deleted = delete_state_value(connection, key); !deleted)
            return std::unexpected(deleted.error());
        return Absent {};
    }
    // Taken when the tables hold nothing yet or the legacy row is newer, say 300 against a stored
    // 200. With equal times or an older legacy row the tables are kept as they are.
    if (!*stored_time || **legacy_time > (**stored_time)[0]) {
        auto migrated = migrate_legacy_transcript(connection, provider, thread_id, key);
        if (migrated && *migrated == MigrationOutcome::Deleted)
            return Absent {};
        // A failed migration is an error when there are no tables to fall back on. Otherwise the
        // transcript already stored is served and the page says that the newer legacy row could
        // not be taken over.
        if (migrated)
            page.migrated_legacy = true;
        else if (!*stored_time)
            return std::unexpected(migrated.error());
        else
            page.legacy_migration_failed = true;
    }

    {
        // Fills in a tail-state row where there is none, with head 4 giving tail 5. OR IGNORE
        // keeps an existing tail. Without this row the join below would drop the transcript.
        auto statement = connection.prepare_cached(
            "INSERT OR IGNORE INTO local_transcript_tail_state(provider, thread_id, tail_seq) "
            "SELECT provider, thread_id, head_seq + 1 FROM local_transcript_meta WHERE provider = ?1 AND thread_id = ?2");
        if (!statement)
            return std::unexpected(fmt::format("Could not initialize local transcript tail state: {}", statement.error()));
        statement->bind_text(1, provider);
        statement->bind_text(2, thread_id);
        if (auto done = statement->run(); !done)
            return std::unexpected(fmt::format("Could not initialize local transcript tail state: {}", done.error()));
    }

    auto statement = connection.prepare_cached(
        "SELECT meta.thread_json, meta.cursor_session_id, meta.head_seq, meta.generation, tail.tail_seq "
        "FROM local_transcript_meta meta "
        "JOIN local_transcript_tail_state tail ON tail.provider = meta.provider AND tail.thread_id = meta.thread_id "
        "WHERE meta.provider = ?1 AND meta.thread_id = ?2");
    if (!statement)
        return std::unexpected(fmt::format("Could not read local transcript metadata: {}", statement.error()));
    statement->bind_text(1, provider);
    statement->bind_text(2, thread_id);
    auto row = statement->step();
    if (!row)
        return std::unexpected(fmt::format("Could not read local transcript metadata: {}", row.error()));
    // No row is an error here rather than an absent transcript, since the absent cases have
    // returned above.
    if (!*row)
        return std::unexpected(fmt::format("Could not read local transcript metadata: {}", no_rows_message));
    PageMetadata metadata { std::string(statement->column_text(0)) };
    if (!statement->column_is_null(1))
        page.cursor_session_id = std::string(statement->column_text(1));
    page.head_seq = statement->column_int64(2);
    page.generation = statement->column_int64(3);
    page.tail_seq = statement->column_int64(4);
    return std::optional(std::move(metadata));
}

// One JSON value as the command layer writes it.
std::string encode_for_answer(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The entries of one stored chunk: views into its text when it is as the store writes it
// (spliced into an answer as they stand), the decoded and re-encoded entries otherwise.
// It stays where it is made, so that the views keep pointing into its text.
struct ChunkEntries {
    ChunkEntries() = default;
    // Copying would leave the views pointing into the old object's text. Declaring these also
    // removes the implicit moves, which matter too: a short string keeps its bytes inside the
    // object, so even a move changes their address.
    ChunkEntries(const ChunkEntries&) = delete;
    ChunkEntries& operator=(const ChunkEntries&) = delete;

    std::string text;
    ChunkEntryTexts views;
    std::vector<std::string> messages;
    std::vector<std::string> activities;

    // split_chunk_entries fills either the views or the strings, so going through both lists
    // visits an entry once and in stored order.
    template<typename Add>
    void for_each_message(Add add) const
    {
        for (auto entry : views.messages)
            add(entry);
        for (const auto& entry : messages)
            add(std::string_view(entry));
    }

    template<typename Add>
    void for_each_activity(Add add) const
    {
        for (auto entry : views.activities)
            add(entry);
        for (const auto& entry : activities)
            add(std::string_view(entry));
    }
};

// Splits a chunk into its entries. Anything but a chunk as the store writes it is decoded,
// checked and re-encoded, which also names what is wrong with it.
std::expected<void, std::string> split_chunk_entries(ChunkEntries& chunk)
{
    if (split_canonical_chunk(chunk.text, chunk.views))
        return {};
    // Drops whatever the failed attempt may have put into the views; such entries would otherwise
    // be listed a second time beside the decoded ones.
    chunk.views = {};
    auto parsed = parse_json(chunk.text);
    if (!parsed)
        return std::unexpected(fmt::format("Stored local transcript chunk is invalid: {}", parsed.error()));
    if (!parsed->is_array())
        return std::unexpected(fmt::format("Stored local transcript chunk is invalid: {}", "expected an array"));
    for (const auto& element : *parsed) {
        if (!element.is_object())
            return std::unexpected(std::string("Stored local transcript chunk has an invalid entry"));
        auto kind = element.find("kind");
        auto entry = element.find("entry");
        // The entry itself may be any JSON value, null included; its presence is what counts. The
        // kind must be a string, and one of the two names below.
        if (kind == element.end() || !kind->is_string() || entry == element.end())
            return std::unexpected(std::string("Stored local transcript chunk has an invalid entry"));
        const auto& kind_text = kind->get_ref<const std::string&>();
        if (kind_text == "message")
            chunk.messages.push_back(encode_for_answer(*entry));
        else if (kind_text == "activity")
            chunk.activities.push_back(encode_for_answer(*entry));
        else
            return std::unexpected(std::string("Stored local transcript chunk has an invalid entry"));
    }
    return {};
}

// Chunks newest first, as pages read them.
using NewestFirst = std::vector<const ChunkEntries*>;

// Appends the entry texts of `chunks`, oldest first, to `out` as one JSON array.
template<typename ForEach>
void append_entry_list(std::string& out, const NewestFirst& chunks, ForEach for_each)
{
    out += '[';
    // Shared by all chunks, so a comma depends on what has been written and not on chunk borders:
    // chunks holding a, nothing and b give [a,b].
    bool any = false;
    // Walked backwards because the list is newest first and the answer is oldest first.
    for (auto chunk = chunks.rbegin(); chunk != chunks.rend(); ++chunk) {
        for_each(**chunk, [&](std::string_view entry) {
            if (any)
                out += ',';
            out.append(entry);
            any = true;
        });
    }
    out += ']';
}

void append_messages(std::string& out, const NewestFirst& chunks)
{
    append_entry_list(out, chunks, [](const ChunkEntries& chunk, auto add) { chunk.for_each_message(add); });
}

void append_activities(std::string& out, const NewestFirst& chunks)
{
    append_entry_list(out, chunks, [](const ChunkEntries& chunk, auto add) { chunk.for_each_activity(add); });
}

// The bytes the entry lists of `chunks` take at most (entries, separators, brackets).
std::pair<std::size_t, std::size_t> entry_list_sizes(const NewestFirst& chunks)
{
    // Starts with the two brackets and counts a comma for each entry, one more than is written.
    // Two entries of 10 bytes count as 24 and take 23.
    std::size_t messages = 2;
    std::size_t activities = 2;
    for (const auto* chunk : chunks) {
        chunk->for_each_message([&](std::string_view entry) { messages += entry.size() + 1; });
        chunk->for_each_activity([&](std::string_view entry) { activities += entry.size() + 1; });
    }
    return { messages, activities };
}

// A page as read: its members but the two entry lists and the thread, the stored thread
// text, and the entries of the chunks it took, newest chunk first. A deque: its chunks stay
// where they are (a chunk's views point into its own text) when it grows or moves.
struct PageChunks {
    LocalTranscriptPage page;
    std::string thread_json;
    // A chunk cannot be copied or moved, so it is built in place at the end of the deque.
    std::deque<ChunkEntries> chunks;
};

// The page read up to its entry lists: reconciliation, metadata and the chunks within the
// budget, each split into its entries.
MaybeTranscript<PageChunks> read_page_chunks(Connection& connection, std::string_view provider, std::string_view thread_id,
    std::optional<std::string_view> cursor, std::optional<std::uint64_t> byte_budget)
{
    auto key = local_transcript_legacy_key(provider, thread_id);
    if (!key)
        return std::unexpected(key.error());

    PageChunks read;
    LocalTranscriptPage& page = read.page;
    // A settled thread's page is read from one read snapshot: its two statements then take
    // the file's shared locks once, and the metadata and chunks agree even when another
    // process writes in between. A thread with something to reconcile takes the steps one
    // by one, each committing by itself.
    std::optional<Transaction> snapshot;
    // When the caller already has a transaction open, the reads run inside that one, as SQLite
    // does not nest BEGIN. A failure to begin is not reported; the read then goes on without a
    // shared snapshot.
    if (!connection.in_transaction()) {
        if (auto begun = Transaction::begin(connection, "BEGIN DEFERRED"))
            snapshot.emplace(std::move(*begun));
    }
    MaybeTranscript<PageMetadata> metadata = read_settled_metadata(connection, provider, thread_id, *key, page);
    // read_settled_metadata answers a plain optional, so the expected holds a value at this point
    // and can be looked into before its error check.
    if (!*metadata) {
        // The snapshot has to end before reconciling, because the migration begins a transaction
        // of its own.
        snapshot.reset();
        metadata = reconcile_and_read_metadata(connection, provider, thread_id, *key, page);
    }
    if (!metadata)
        return std::unexpected(metadata.error());
    if (!*metadata)
        return std::optional<PageChunks> {};
    read.thread_json = std::move((*metadata)->thread_json);

    std::int64_t start = page.head_seq;
    if (cursor) {
        auto seq = parse_local_transcript_cursor(page.generation, *cursor);
        if (!seq)
            return std::unexpected(seq.error());
        // The generation can match while the sequence lies beyond the newest chunk, such as 12
        // with a head of 10.
        if (*seq > page.head_seq)
            return std::unexpected(std::string("Local transcript cursor is stale"));
        start = *seq;
    }
    std::uint64_t budget = clamp_budget(byte_budget);

    // Stays at the start when no chunk is found, so a next cursor still lies below this page's
    // start.
    std::int64_t oldest = start;
    {
        // Ordered newest first, so the loop can stop stepping once the budget is used up.
        auto statement = connection.prepare_cached(
            "SELECT seq, entries_json, byte_len FROM local_transcript_chunks "
            "WHERE provider = ?1 AND thread_id = ?2 AND seq <= ?3 ORDER BY seq DESC");
        if (!statement)
            return std::unexpected(fmt::format("Could not prepare local transcript page: {}", statement.error()));
        statement->bind_text(1, provider);
        statement->bind_text(2, thread_id);
        statement->bind_int64(3, start);
        if (auto bound = statement->bind_status(); !bound)
            return std::unexpected(fmt::format("Could not read local transcript page: {}", bound.error()));
        std::uint64_t total = 0;
        bool first = true;
        while (true) {
            auto row = statement->step();
            if (!row)
                return std::unexpected(fmt::format(fmt::runtime(first ? "Could not read local transcript page: {}" : "Could not advance local transcript page: {}"),
                    row.error()));
            first = false;
            if (!*row)
                break;
            std::int64_t stored_size = statement->column_int64(2);
            // A negative stored size counts as 0; the cast alone would turn it into a huge number
            // and end the page. The sum on the next line stops at the largest value instead of
            // wrapping round to a small one.
            std::uint64_t size = stored_size < 0 ? 0 : static_cast<std::uint64_t>(stored_size);
            std::uint64_t next_total = total > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max() : total + size;
            // The first chunk is taken even when it exceeds the budget, otherwise a large chunk
            // could not be passed. With a budget of 100 and sizes 60, 30 and 20 the page takes two
            // chunks and byte_len is 90.
            if (!read.chunks.empty() && next_total > budget)
                break;
            // Set after the budget check, so a chunk that did not fit is the first one of the next
            // page.
            oldest = statement->column_int64(0);
            // The text is copied into its final place before the next step replaces SQLite's row,
            // and before any view into it is made.
            read.chunks.emplace_back().text = std::string(statement->column_text(1));
            total = next_total;
        }
        page.byte_len = total;
    }
    // The database work is over, so the read transaction does not stay open while the chunks are
    // decoded.
    snapshot.reset();

    // Oldest first, as the answer lists them: the first damaged chunk is the one reported.
    for (auto chunk = read.chunks.rbegin(); chunk != read.chunks.rend(); ++chunk) {
        if (auto split = split_chunk_entries(*chunk); !split)
            return std::unexpected(split.error());
    }
    // The next page starts one below the oldest chunk taken: generation 3 with chunks 9 to 6 gives
    // "3:5". Chunk 0 has nothing before it, so there is no cursor.
    if (oldest >= 1)
        page.next_cursor = fmt::format("{}:{}", page.generation, oldest - 1);
    return std::optional(std::move(read));
}

// The stored thread text as the answer carries it.
std::expected<std::string, std::string> thread_for_answer(std::string thread_json)
{
    // Text already in canonical form is returned without being decoded; anything else is parsed,
    // which reports invalid metadata, and written anew.
    if (is_canonical_json(thread_json))
        return thread_json;
    auto thread = parse_json(thread_json);
    if (!thread)
        return std::unexpected(fmt::format("Stored local thread metadata is invalid: {}", thread.error()));
    return encode_for_answer(*thread);
}

}

MaybeTranscript<LocalTranscriptPage> read_local_transcript_page(Connection& connection, std::string_view provider,
    std::string_view thread_id, std::optional<std::string_view> cursor, std::optional<std::uint64_t> byte_budget)
{
    auto read = read_page_chunks(connection, provider, thread_id, cursor, byte_budget);
    if (!read)
        return std::unexpected(read.error());
    if (!*read)
        return std::optional<LocalTranscriptPage> {};
    // References into `read`, which has to stay alive until the lists are written: newest_first
    // points at its chunks, and their views at the chunk texts.
    auto& [page, thread_json, chunks] = **read;
    NewestFirst newest_first;
    for (const auto& chunk : chunks)
        newest_first.push_back(&chunk);
    // The lists can be long, so their upper bounds are worked out first and each string is
    // allocated once.
    auto [messages_size, activities_size] = entry_list_sizes(newest_first);
    page.messages.clear();
    page.messages.reserve(messages_size);
    append_messages(page.messages, newest_first);
    page.activities.clear();
    page.activities.reserve(activities_size);
    append_activities(page.activities, newest_first);
    auto thread = thread_for_answer(std::move(thread_json));
    if (!thread)
        return std::unexpected(thread.error());
    page.thread = std::move(*thread);
    return std::optional(std::move(page));
}

MaybeTranscript<std::string> read_local_transcript_full_text(Connection& connection, std::string_view provider, std::string_view thread_id)
{
    // Every page of the transcript, newest first, kept as their chunks' entries; the answer
    // is then written once, oldest entry first, without building each page's lists.
    std::deque<std::deque<ChunkEntries>> pages;
    // Points into `pages`. Adding to the end of a deque does not move its elements, so earlier
    // pointers stay good as more pages arrive.
    NewestFirst chunks;
    std::optional<std::string> thread;
    std::optional<std::string> cursor_session_id;
    std::optional<std::string> cursor;
    while (true) {
        // Reconciliation runs again for each page. If it raises the generation in between, the
        // cursor no longer matches and the read fails as stale instead of mixing two versions of
        // the transcript.
        auto read = read_page_chunks(connection, provider, thread_id, cursor, max_page_budget);
        if (!read)
            return std::unexpected(read.error());
        if (!*read)
            return std::optional<std::string> {};
        auto& [page, thread_json, page_chunks] = **read;
        // Checked on every page, though the first page's thread is the one kept.
        auto page_thread = thread_for_answer(std::move(thread_json));
        if (!page_thread)
            return std::unexpected(page_thread.error());
        if (!thread) {
            thread = std::move(*page_thread);
            cursor_session_id = std::move(page.cursor_session_id);
        }
        // Moved to its final place first; the pointers are collected from there.
        pages.push_back(std::move(page_chunks));
        for (const auto& chunk : pages.back())
            chunks.push_back(&chunk);
        if (!page.next_cursor)
            break;
        // Each cursor lies below the chunks just read, so the sequence falls with every round and
        // the loop ends.
        cursor = std::move(page.next_cursor);
    }
    // {"activities", "cursorSessionId" (only when there is one), "messages", "thread"}: the
    // members in the byte order of their names, as the JSON library writes an object.
    auto [messages_size, activities_size] = entry_list_sizes(chunks);
    std::string whole;
    whole.reserve(messages_size + activities_size + thread->size() + 128);
    whole += "{\"activities\":";
    append_activities(whole, chunks);
    // The member is left out when there is no session id, whereas encode_local_transcript_page
    // writes null.
    if (cursor_session_id) {
        whole += ",\"cursorSessionId\":";
        whole += encode_optional_text(cursor_session_id);
    }
    whole += ",\"messages\":";
    append_messages(whole, chunks);
    whole += ",\"thread\":";
    whole += *thread;
    whole += '}';
    return std::optional(std::move(whole));
}

MaybeTranscript<json> read_local_transcript_full(Connection& connection, std::string_view provider, std::string_view thread_id)
{
    auto text = read_local_transcript_full_text(connection, provider, thread_id);
    if (!text)
        return std::unexpected(text.error());
    if (!*text)
        return std::optional<json> {};
    // Parses the text just written, so both forms of the full read share one way of assembling the
    // transcript.
    auto whole = parse_json(**text);
    if (!whole)
        return std::unexpected(whole.error());
    return std::optional(std::move(*whole));
}

MaybeTranscript<LocalTranscriptWriteState> read_local_transcript_write_state(Connection& connection, std::string_view provider,
    std::string_view thread_id)
{
    // Read for its effects: it migrates or deletes as needed and creates a missing tail-state row.
    // The budget of 1 keeps it to the newest chunk, and the page's contents are dropped. A damaged
    // newest chunk or thread text therefore fails this call too.
    auto page = read_local_transcript_page(connection, provider, thread_id, std::nullopt, 1);
    if (!page)
        return std::unexpected(page.error());
    if (!*page)
        return std::optional<LocalTranscriptWriteState> {};
    // Looked up again after the page read, so the values come from the tables as reconciliation
    // left them.
    auto state = lookup_write_state(connection, provider, thread_id);
    if (!state)
        return std::unexpected(fmt::format("Could not read local transcript write state: {}", state.error()));
    return *state;
}

}
