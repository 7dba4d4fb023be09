/*
 * Saves transcripts to SQLite as chunks numbered by seq, with one metadata row per thread and a
 * tail boundary that splits finished chunks from those still open to replacement. A snapshot
 * compares the whole transcript with the stored chunks and rewrites from the first difference; a
 * tail write then replaces what lies at or beyond the boundary. Every writer validates its input
 * before it opens a BEGIN IMMEDIATE transaction, and nothing it changes there lasts unless the
 * final commit succeeds. The generation ties the writers together: it rises when chunks are
 * rewritten, and tail and metadata writes are refused when the caller's number is not the stored
 * one.
 */
#include "persistence/transcript_write.hpp"

#include <set>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "persistence/json_canonical.hpp"
#include "persistence/json_text.hpp"
#include "persistence/sqlite.hpp"
#include "persistence/transcript_read.hpp"

namespace tavrin_vazi_lib::persistence {

using nlohmann::json;

// The ordered type keeps the members as listed here; plain json would sort them by key.
nlohmann::ordered_json to_json(const LocalTranscriptSnapshotResult& result)
{
    return { { "generation", result.generation }, { "headSeq", result.head_seq }, { "tailSeq", result.tail_seq },
        { "rewrittenChunks", result.rewritten_chunks }, { "totalChunks", result.total_chunks },
        { "compatibilitySnapshotCreated", result.compatibility_snapshot_created } };
}

namespace {

// The sentence is chosen at run time, so fmt cannot check it while compiling and needs
// fmt::runtime. The detail goes in as an argument, so braces inside an SQLite message are not read
// as placeholders.
std::string failed(const char* sentence, const std::string& detail)
{
    return fmt::format(fmt::runtime(sentence), detail);
}

// Runs one statement with (provider, thread id) as ?1 and ?2 and `bind` for the rest.
template<typename Bind>
std::expected<void, std::string> run_statement(Connection& connection, const char* sql, std::string_view provider,
    std::string_view thread_id, Bind bind)
{
    auto statement = connection.prepare_cached(sql);
    if (!statement)
        return std::unexpected(statement.error());
    statement->bind_text(1, provider);
    statement->bind_text(2, thread_id);
    // The callback runs after ?1 and ?2 are bound and before the statement runs, so it must bind
    // ?3 onwards, as far as the SQL uses them.
    bind(*statement);
    return statement->run();
}

// The id of a thread object when it is a non-blank string.
const std::string* thread_id_of(const json& thread)
{
    if (!thread.is_object())
        return nullptr;
    auto id = thread.find("id");
    if (id == thread.end() || !id->is_string() || utf8::is_blank(id->get_ref<const std::string&>()))
        return nullptr;
    // Points into the caller's JSON rather than at a copy, so the thread object must outlive the
    // pointer and stay unmodified while it is used.
    return &id->get_ref<const std::string&>();
}

// A missing id and one that is not a string both answer nothing, which the writers store as NULL.
// A write without the id therefore clears the one stored before.
std::optional<std::string> cursor_session_of(const json& value)
{
    auto found = value.find("cursorSessionId");
    if (found != value.end() && found->is_string())
        return found->get<std::string>();
    return std::nullopt;
}

// The preparatory page read of the writers: reconcile, make sure the tail state exists.
std::expected<void, std::string> prepare_existing(Connection& connection, std::string_view provider, std::string_view thread_id)
{
    // The page itself is thrown away; one entry is asked for because the read matters for what it
    // does to the store on the way. An empty answer means there is no such thread, which is an
    // error here since these writers do not create one.
    auto page = read_local_transcript_page(connection, provider, thread_id, std::nullopt, 1);
    if (!page)
        return std::unexpected(page.error());
    if (!*page)
        return std::unexpected(std::string("Local transcript no longer exists"));
    return {};
}

// The write state of a thread whose preparatory page read would change nothing and find
// nothing wrong: its legacy row is there and not newer than the tables, its tail-state row
// exists, and its newest chunk and metadata are as the store writes them. Read inside the
// writer's own transaction, it spares that page read and its separate statements (a tail
// write while a turn runs is the hot path). Nothing when any of that does not hold; the
// writer then rolls back and takes the long way, which does the reconciliation and
// reports any fault in its own words.
std::optional<LocalTranscriptWriteState> settled_write_state(Connection& connection, std::string_view provider, std::string_view thread_id,
    std::string_view key)
{
    // Columns 2 to 4 become the write state, while 5 and 6 are fetched to be checked below. The
    // inner join gives no row when the tail-state row is missing, which sends the writer the long
    // way.
    auto statement = step_settled_row(connection,
        "SELECT (SELECT updated_at FROM app_state INDEXED BY app_state_key_updated_at WHERE key = ?3), "
        "meta.legacy_updated_at, meta.generation, meta.head_seq, tail.tail_seq, meta.thread_json, "
        "(SELECT chunk.entries_json FROM local_transcript_chunks chunk WHERE chunk.provider = ?1 AND chunk.thread_id = ?2 "
        "AND chunk.seq <= meta.head_seq ORDER BY chunk.seq DESC LIMIT 1) "
        "FROM local_transcript_meta meta "
        "JOIN local_transcript_tail_state tail ON tail.provider = meta.provider AND tail.thread_id = meta.thread_id "
        "WHERE meta.provider = ?1 AND meta.thread_id = ?2",
        provider, thread_id, key);
    if (!statement)
        return std::nullopt;
    if (!is_canonical_json(statement->column_text(5)))
        return std::nullopt;
    // NULL means there is no chunk at or below head_seq, as in an empty transcript with head_seq
    // -1. That counts as settled, so the chunk check is skipped.
    if (!statement->column_is_null(6)) {
        ChunkEntryTexts entries;
        // The split is used as a test of the chunk's form; the entries it finds are dropped.
        if (!split_canonical_chunk(statement->column_text(6), entries))
            return std::nullopt;
    }
    return LocalTranscriptWriteState { statement->column_int64(2), statement->column_int64(3), statement->column_int64(4) };
}

// Opens the writer's transaction on a settled thread (see above) and answers its write
// state; nothing, with no transaction left open, otherwise.
std::optional<std::pair<Transaction, LocalTranscriptWriteState>> begin_on_settled(Connection& connection, std::string_view provider,
    std::string_view thread_id)
{
    auto key = local_transcript_legacy_key(provider, thread_id);
    // The reason is dropped here because the callers have already checked the same key and
    // reported a bad one themselves.
    if (!key)
        return std::nullopt;
    auto transaction = Transaction::begin(connection, "BEGIN IMMEDIATE");
    // A failed begin, such as one on a busy database, is not reported from here. The caller goes
    // on to the long way, begins again there and reports that failure if it repeats.
    if (!transaction)
        return std::nullopt;
    auto state = settled_write_state(connection, provider, thread_id, *key);
    if (!state)
        return std::nullopt;
    // The transaction travels with the state on purpose: while it is open no other connection can
    // write, so the generation and the boundary just read still hold when the caller acts on them.
    return std::pair { std::move(*transaction), *state };
}

}

// Stores a whole transcript, creating the thread when it is new. Chunks that match the stored ones
// from the start are kept, the rest are replaced, and the result is sealed. No expected generation
// is taken, so a snapshot replaces whatever is stored.
std::expected<LocalTranscriptSnapshotResult, std::string> write_local_transcript_snapshot(Connection& connection,
    std::string_view provider, const json& value, std::int64_t now)
{
    if (!value.is_object())
        return std::unexpected(std::string("Local transcript snapshot is not an object"));
    auto thread = value.find("thread");
    if (thread == value.end())
        return std::unexpected(std::string("Local transcript snapshot has no thread metadata"));
    const std::string* thread_id = thread_id_of(*thread);
    if (thread_id == nullptr)
        return std::unexpected(std::string("Local transcript snapshot has no thread id"));
    auto key = local_transcript_legacy_key(provider, *thread_id);
    if (!key)
        return std::unexpected(key.error());
    auto cursor_session_id = cursor_session_of(value);
    auto chunks = plan_local_transcript_chunks(value);
    if (!chunks)
        return std::unexpected(chunks.error());
    std::size_t n = chunks->size();
    auto thread_json = encode_compact(*thread);
    if (!thread_json)
        return std::unexpected(failed("Could not encode local thread metadata: {}", thread_json.error()));

    // IMMEDIATE takes the write lock before the first read, so the comparison below and the
    // replacement that follows from it see the same rows. The planning and the encoding of the
    // thread come earlier, which keeps them out of the time the lock is held.
    auto transaction = Transaction::begin(connection, "BEGIN IMMEDIATE");
    if (!transaction)
        return std::unexpected(failed("Could not begin local transcript snapshot: {}", transaction.error()));

    LocalTranscriptSnapshotResult result;
    std::int64_t legacy_time = now;
    auto stored_legacy_time = lookup_legacy_time(connection, *key);
    if (!stored_legacy_time)
        return std::unexpected(failed("Could not inspect compatibility transcript: {}", stored_legacy_time.error()));
    if (*stored_legacy_time) {
        // An existing legacy row is left as it is, and its time goes into legacy_updated_at. The
        // tables then count as current until that row gets a later time: with the row at 500 and
        // now at 900, 500 is stored, and a legacy write at 950 would make the legacy record win
        // again. Storing 900 would hide a legacy write made at 700.
        legacy_time = **stored_legacy_time;
    } else {
        auto whole = encode_compact(value);
        if (!whole)
            return std::unexpected(failed("Could not encode compatibility transcript: {}", whole.error()));
        auto statement = connection.prepare("INSERT INTO app_state(key, value, updated_at) VALUES (?1, ?2, ?3)");
        if (!statement)
            return std::unexpected(failed("Could not create compatibility transcript: {}", statement.error()));
        statement->bind_text(1, *key);
        statement->bind_text(2, *whole);
        // The new row gets the same time that goes into legacy_updated_at, so it does not look
        // newer than the tables written beside it.
        statement->bind_int64(3, now);
        if (auto done = statement->run(); !done)
            return std::unexpected(failed("Could not create compatibility transcript: {}", done.error()));
        result.compatibility_snapshot_created = true;
    }

    auto stored_generation = lookup_generation(connection, provider, *thread_id);
    if (!stored_generation)
        return std::unexpected(failed("Could not inspect local transcript generation: {}", stored_generation.error()));

    // Each stored text is compared as its row is read: a copy of them all would double the
    // memory that a long transcript's snapshot takes.
    std::size_t stored_count = 0;
    // Number of leading chunks that are equal in both lists. It is also used as a seq below, which
    // relies on stored chunks being numbered from 0 without gaps.
    std::size_t prefix = 0;
    {
        auto statement = connection.prepare_cached(
            "SELECT entries_json FROM local_transcript_chunks WHERE provider = ?1 AND thread_id = ?2 ORDER BY seq ASC");
        if (!statement)
            return std::unexpected(failed("Could not prepare local transcript comparison: {}", statement.error()));
        statement->bind_text(1, provider);
        statement->bind_text(2, *thread_id);
        bool first = true;
        while (true) {
            auto row = statement->step();
            if (!row)
                return std::unexpected(failed(first ? "Could not compare local transcript chunks: {}" : "Could not read local transcript chunk: {}", row.error()));
            first = false;
            if (!*row)
                break;
            // The two counters are equal only while every earlier row has matched, so a match
            // after a difference is not counted. With A, X, C stored and A, B, C planned, prefix
            // stays at 1 although C is equal again.
            if (prefix == stored_count && prefix < n && chunks->text_equals(prefix, statement->column_text(0)))
                ++prefix;
            // Rows are counted past the first difference too, because the total decides whether
            // there are surplus chunks to remove.
            ++stored_count;
        }
    }

    std::optional<std::int64_t> generation = *stored_generation;
    // Both tests are needed. With five chunks stored and the same first three planned, prefix
    // equals n, yet two stored chunks must still go.
    if (!(stored_count == n && prefix == n)) {
        // Counts the positions that are replaced, added or removed. With A, B, C stored and A, B,
        // D, E planned, prefix is 2 and the count is 4 - 2 = 2: seq 2 is deleted, then D and E go
        // in as seq 2 and 3.
        result.rewritten_chunks = std::max(stored_count, n) - prefix;
        auto deleted = run_statement(connection, "DELETE FROM local_transcript_chunks WHERE provider = ?1 AND thread_id = ?2 AND seq >= ?3",
            provider, *thread_id, [&](Statement& statement) { statement.bind_int64(3, static_cast<std::int64_t>(prefix)); });
        if (!deleted)
            return std::unexpected(failed("Could not replace local transcript suffix: {}", deleted.error()));
        if (auto inserted = insert_chunks(connection, provider, *thread_id, static_cast<std::int64_t>(prefix), chunks->texts(prefix)); !inserted)
            return std::unexpected(failed("Could not save local transcript suffix: {}", inserted.error()));
        // The number moves only when chunks change, so a snapshot that alters nothing but the
        // thread metadata leaves the generation held by callers valid. A thread with no stored
        // generation starts at 1 below.
        if (generation)
            ++*generation;
    }
    result.generation = generation.value_or(1);
    // With four chunks the head is 3 and the tail 4, one past it, so the next tail write appends.
    // An empty transcript gives head -1 and tail 0, which still satisfies the boundary check of
    // the tail writer.
    result.head_seq = static_cast<std::int64_t>(n) - 1;
    result.tail_seq = static_cast<std::int64_t>(n);
    result.total_chunks = n;

    // updated_at always moves forward, even when the clock does not: with 1000 stored and now at
    // 900, the row gets 1001. Listings that sort by this time therefore see the write as a change.
    auto meta = run_statement(connection,
        "INSERT INTO local_transcript_meta(provider, thread_id, thread_json, cursor_session_id, head_seq, generation, legacy_updated_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT(provider, thread_id) DO UPDATE SET thread_json = excluded.thread_json, "
        "cursor_session_id = excluded.cursor_session_id, head_seq = excluded.head_seq, generation = excluded.generation, "
        "legacy_updated_at = excluded.legacy_updated_at, "
        "updated_at = MAX(excluded.updated_at, local_transcript_meta.updated_at + 1)",
        provider, *thread_id, [&](Statement& statement) {
            statement.bind_text(3, *thread_json);
            if (cursor_session_id)
                statement.bind_text(4, *cursor_session_id);
            else
                statement.bind_null(4);
            statement.bind_int64(5, result.head_seq);
            statement.bind_int64(6, result.generation);
            statement.bind_int64(7, legacy_time);
            statement.bind_int64(8, now);
        });
    if (!meta)
        return std::unexpected(failed("Could not save local transcript metadata: {}", meta.error()));

    // REPLACE moves a boundary left by an unsealed tail write: the snapshot covers the whole
    // transcript, so all its chunks become finished ones.
    auto sealed = run_statement(connection, "INSERT OR REPLACE INTO local_transcript_tail_state(provider, thread_id, tail_seq) VALUES (?1, ?2, ?3)",
        provider, *thread_id, [&](Statement& statement) { statement.bind_int64(3, result.tail_seq); });
    if (!sealed)
        return std::unexpected(failed("Could not seal local transcript snapshot: {}", sealed.error()));

    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(failed("Could not commit local transcript snapshot: {}", committed.error()));
    return result;
}

// Replaces the open end of a stored transcript with the messages and activities of at most one
// turn. Chunks below the boundary are not touched. With `seal` the new chunks become finished
// ones; without it the next tail write replaces them. The legacy row and legacy_updated_at stay as
// they are.
std::expected<LocalTranscriptWriteState, std::string> write_local_transcript_tail(Connection& connection, std::string_view provider,
    const json& value, std::int64_t expected_generation, bool seal, std::int64_t now)
{
    if (!value.is_object())
        return std::unexpected(std::string("Local transcript tail is not an object"));
    auto thread = value.find("thread");
    if (thread == value.end())
        return std::unexpected(std::string("Local transcript tail has no thread metadata"));
    const std::string* thread_id = thread_id_of(*thread);
    if (thread_id == nullptr)
        return std::unexpected(std::string("Local transcript tail has no thread id"));
    if (auto key = local_transcript_legacy_key(provider, *thread_id); !key)
        return std::unexpected(key.error());
    auto messages = value.find("messages");
    if (messages == value.end() || !messages->is_array())
        return std::unexpected(std::string("Local transcript tail has no messages array"));
    auto activities = value.find("activities");
    if (activities == value.end() || !activities->is_array())
        return std::unexpected(std::string("Local transcript tail has no activities array"));

    // Collects the distinct turn ids across both lists. Entries that are not objects, or have no
    // non-empty string id, do not count, so a tail without any turn id is accepted. The views
    // point into `value`, which outlives the set.
    std::set<std::string_view> turns;
    for (const auto* list : { &*messages, &*activities }) {
        for (const auto& entry : *list) {
            if (!entry.is_object())
                continue;
            auto turn = entry.find("turnId");
            if (turn != entry.end() && turn->is_string() && !turn->get_ref<const std::string&>().empty())
                turns.insert(turn->get_ref<const std::string&>());
        }
    }
    if (turns.size() >= 2)
        return std::unexpected(std::string("Local transcript tail spans more than one turn"));

    // Two empty lists leave this empty and skip the packing. Such a write is valid: it removes the
    // open chunks and puts nothing in their place.
    std::vector<std::string> chunks;
    if (!messages->empty() || !activities->empty()) {
        auto packed = pack_local_transcript_chunks(value);
        if (!packed)
            return std::unexpected(packed.error());
        chunks = std::move(*packed);
    }
    auto n = static_cast<std::int64_t>(chunks.size());
    auto thread_json = encode_compact(*thread);
    if (!thread_json)
        return std::unexpected(failed("Could not encode local thread metadata: {}", thread_json.error()));
    auto cursor_session_id = cursor_session_of(value);

    std::optional<Transaction> transaction;
    LocalTranscriptWriteState state;
    if (auto settled = begin_on_settled(connection, provider, *thread_id)) {
        transaction.emplace(std::move(settled->first));
        state = settled->second;
    } else {
        // This runs before the transaction below is opened, so another connection may write in
        // between. That is why the state is looked up afresh once the lock is held.
        if (auto prepared = prepare_existing(connection, provider, *thread_id); !prepared)
            return std::unexpected(prepared.error());

        auto begun = Transaction::begin(connection, "BEGIN IMMEDIATE");
        if (!begun)
            return std::unexpected(failed("Could not begin local transcript tail write: {}", begun.error()));
        transaction.emplace(std::move(*begun));

        // A thread without a boundary row gets one past its head, which treats all stored chunks
        // as finished. An existing row is kept by OR IGNORE, since overwriting it would seal an
        // open tail.
        auto initialized = run_statement(connection,
            "INSERT OR IGNORE INTO local_transcript_tail_state(provider, thread_id, tail_seq) "
            "SELECT provider, thread_id, head_seq + 1 FROM local_transcript_meta WHERE provider = ?1 AND thread_id = ?2",
            provider, *thread_id, [](Statement&) {});
        if (!initialized)
            return std::unexpected(failed("Could not initialize local transcript tail: {}", initialized.error()));

        auto looked_up = lookup_write_state(connection, provider, *thread_id);
        if (!looked_up)
            return std::unexpected(failed("Could not inspect local transcript tail: {}", looked_up.error()));
        if (!*looked_up)
            return std::unexpected(failed("Could not inspect local transcript tail: {}", no_rows_message));
        state = **looked_up;
    }
    // The caller built its tail on the generation it last saw. If another write has raised it from
    // 7 to 8, a call that expects 7 stops here, before any chunk is deleted, and does not
    // overwrite the newer content.
    if (state.generation != expected_generation)
        return std::unexpected(fmt::format("Local transcript generation is stale (expected {}, current {})", expected_generation, state.generation));
    std::int64_t tail_seq = state.tail_seq;
    // The boundary may be at most one past the head. Anything higher would insert the new chunks
    // after a gap in the seq numbers.
    if (tail_seq < 0 || tail_seq > state.head_seq + 1)
        return std::unexpected(std::string("Stored local transcript tail boundary is invalid"));

    // The deletion must come before the insertion, as the new chunks reuse the same seq numbers.
    // It also clears the surplus when the new tail has fewer chunks than the old one.
    auto deleted = run_statement(connection, "DELETE FROM local_transcript_chunks WHERE provider = ?1 AND thread_id = ?2 AND seq >= ?3",
        provider, *thread_id, [&](Statement& statement) { statement.bind_int64(3, tail_seq); });
    if (!deleted)
        return std::unexpected(failed("Could not replace local transcript tail: {}", deleted.error()));
    if (auto inserted = insert_chunks(connection, provider, *thread_id, tail_seq, chunks); !inserted)
        return std::unexpected(failed("Could not save local transcript tail: {}", inserted.error()));

    // With the boundary at 5 and two new chunks, they take seq 5 and 6, so the head is 6.
    // Unsealed, the boundary stays at 5 and the next write replaces both; sealed, it moves to 7.
    // With no chunks the head falls back to 4. The generation rises even if the new text equals
    // the old.
    LocalTranscriptWriteState next { expected_generation + 1, tail_seq + n - 1, seal ? tail_seq + n : tail_seq };
    auto meta = run_statement(connection,
        "UPDATE local_transcript_meta SET thread_json = ?3, cursor_session_id = ?4, head_seq = ?5, generation = ?6, "
        "updated_at = MAX(?7, updated_at + 1) WHERE provider = ?1 AND thread_id = ?2",
        provider, *thread_id, [&](Statement& statement) {
            statement.bind_text(3, *thread_json);
            if (cursor_session_id)
                statement.bind_text(4, *cursor_session_id);
            else
                statement.bind_null(4);
            statement.bind_int64(5, next.head_seq);
            statement.bind_int64(6, next.generation);
            statement.bind_int64(7, now);
        });
    if (!meta)
        return std::unexpected(failed("Could not update local transcript tail metadata: {}", meta.error()));
    // An unsealed write leaves the boundary where it is; rewriting the row unchanged would
    // only add a page to the log.
    if (next.tail_seq != tail_seq) {
        auto boundary = run_statement(connection, "UPDATE local_transcript_tail_state SET tail_seq = ?3 WHERE provider = ?1 AND thread_id = ?2",
            provider, *thread_id, [&](Statement& statement) { statement.bind_int64(3, next.tail_seq); });
        if (!boundary)
            return std::unexpected(failed("Could not update local transcript tail boundary: {}", boundary.error()));
    }
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(failed("Could not commit local transcript tail: {}", committed.error()));
    // Handed out after the commit; the caller needs this generation for its next tail or metadata
    // write.
    return next;
}

// Replaces a thread's metadata and cursor session without touching its chunks. An empty
// `cursor_session_id` clears the stored one.
std::expected<LocalTranscriptWriteState, std::string> write_local_transcript_metadata(Connection& connection, std::string_view provider,
    std::string_view thread_id, const json& thread, std::optional<std::string_view> cursor_session_id,
    std::int64_t expected_generation, std::int64_t now)
{
    if (auto key = local_transcript_legacy_key(provider, thread_id); !key)
        return std::unexpected(key.error());
    // A value that is not an object takes end() here, and the test below checks is_object() again
    // first, so the iterator is not dereferenced in that case. The id must equal `thread_id`
    // exactly, or one thread's metadata would land in another's row.
    auto id = thread.is_object() ? thread.find("id") : thread.end();
    if (!thread.is_object() || id == thread.end() || !id->is_string() || id->get_ref<const std::string&>() != thread_id)
        return std::unexpected(std::string("Local transcript metadata belongs to a different thread"));
    std::optional<Transaction> transaction;
    std::optional<LocalTranscriptWriteState> state;
    if (auto settled = begin_on_settled(connection, provider, thread_id)) {
        transaction.emplace(std::move(settled->first));
        state = settled->second;
    } else if (auto prepared = prepare_existing(connection, provider, thread_id); !prepared) {
        return std::unexpected(prepared.error());
    }
    auto thread_json = encode_compact(thread);
    // On the settled path the transaction is already open here, so this return also gives it up
    // without a commit.
    if (!thread_json)
        return std::unexpected(failed("Could not encode local thread metadata: {}", thread_json.error()));

    if (!transaction) {
        auto begun = Transaction::begin(connection, "BEGIN IMMEDIATE");
        if (!begun)
            return std::unexpected(failed("Could not begin local transcript metadata write: {}", begun.error()));
        transaction.emplace(std::move(*begun));
        auto looked_up = lookup_write_state(connection, provider, thread_id);
        if (!looked_up)
            return std::unexpected(failed("Could not inspect local transcript metadata: {}", looked_up.error()));
        if (!*looked_up)
            return std::unexpected(failed("Could not inspect local transcript metadata: {}", no_rows_message));
        state = **looked_up;
    }
    if (state->generation != expected_generation)
        return std::unexpected(fmt::format("Local transcript generation is stale (expected {}, current {})", expected_generation, state->generation));

    auto updated = run_statement(connection,
        "UPDATE local_transcript_meta SET thread_json = ?3, cursor_session_id = ?4, updated_at = MAX(?5, updated_at + 1) "
        "WHERE provider = ?1 AND thread_id = ?2",
        provider, thread_id, [&](Statement& statement) {
            statement.bind_text(3, *thread_json);
            if (cursor_session_id)
                statement.bind_text(4, *cursor_session_id);
            else
                statement.bind_null(4);
            statement.bind_int64(5, now);
        });
    if (!updated)
        return std::unexpected(failed("Could not update local transcript metadata: {}", updated.error()));
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(failed("Could not commit local transcript metadata: {}", committed.error()));
    // The state goes back as it was read, because the update changes neither generation nor head
    // nor boundary. The caller can go on with the same generation.
    return *state;
}

// Changes just the name inside the stored thread metadata, keeping its other members, the cursor
// session and the generation. No expected generation is asked for: the current metadata is read
// and written back under one write lock, so a concurrent change is not lost.
std::expected<void, std::string> rename_local_transcript(Connection& connection, std::string_view provider, std::string_view thread_id,
    std::string_view name, std::int64_t now)
{
    if (auto key = local_transcript_legacy_key(provider, thread_id); !key)
        return std::unexpected(key.error());
    if (utf8::is_blank(name))
        return std::unexpected(std::string("A thread name cannot be empty"));
    std::optional<Transaction> transaction;
    if (auto settled = begin_on_settled(connection, provider, thread_id)) {
        // The write state is dropped, since a rename needs the open transaction and nothing else
        // from it.
        transaction.emplace(std::move(settled->first));
    } else {
        if (auto prepared = prepare_existing(connection, provider, thread_id); !prepared)
            return std::unexpected(prepared.error());
        auto begun = Transaction::begin(connection, "BEGIN IMMEDIATE");
        if (!begun)
            return std::unexpected(failed("Could not begin thread rename: {}", begun.error()));
        transaction.emplace(std::move(*begun));
    }
    std::string thread_text;
    {
        auto statement = connection.prepare("SELECT thread_json FROM local_transcript_meta WHERE provider = ?1 AND thread_id = ?2");
        if (!statement)
            return std::unexpected(failed("Could not read thread metadata: {}", statement.error()));
        statement->bind_text(1, provider);
        statement->bind_text(2, thread_id);
        auto row = statement->step();
        if (!row)
            return std::unexpected(failed("Could not read thread metadata: {}", row.error()));
        if (!*row)
            return std::unexpected(std::string("Local transcript no longer exists"));
        // Copied into a string because SQLite's column text does not outlive the statement, which
        // ends with this block, before the update runs.
        thread_text = statement->column_text(0);
    }
    auto thread = parse_json(thread_text);
    if (!thread)
        return std::unexpected(failed("Could not decode thread metadata: {}", thread.error()));
    // Must come before the name is set: nlohmann's operator[] with a key would turn a null into an
    // object and throws on other types such as arrays.
    if (!thread->is_object())
        return std::unexpected(std::string("Local thread metadata is not an object"));
    (*thread)["name"] = std::string(name);
    auto encoded = encode_compact(*thread);
    if (!encoded)
        return std::unexpected(failed("Could not rename thread: {}", encoded.error()));
    auto updated = run_statement(connection,
        "UPDATE local_transcript_meta SET thread_json = ?3, updated_at = MAX(?4, updated_at + 1) WHERE provider = ?1 AND thread_id = ?2",
        provider, thread_id, [&](Statement& statement) {
            statement.bind_text(3, *encoded);
            statement.bind_int64(4, now);
        });
    if (!updated)
        return std::unexpected(failed("Could not rename thread: {}", updated.error()));
    if (auto committed = transaction->commit(); !committed)
        return std::unexpected(failed("Could not commit thread rename: {}", committed.error()));
    return {};
}

}
