#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "persistence/sqlite.hpp"
#include "persistence/transcript_model.hpp"

namespace tavrin_vazi_lib::persistence {

inline constexpr std::uint64_t default_page_budget = 40'960;
inline constexpr std::uint64_t max_page_budget = 1'048'576;

/// One page of a stored transcript, newest chunks first. The thread and the two entry
/// lists are held as the JSON texts the answer carries (compact, keys in byte order).
struct LocalTranscriptPage {
    std::string thread = "null";
    std::optional<std::string> cursor_session_id;
    std::string messages = "[]";
    std::string activities = "[]";
    std::optional<std::string> next_cursor;
    std::int64_t head_seq = 0;
    std::int64_t tail_seq = 0;
    std::int64_t generation = 0;
    std::uint64_t byte_len = 0;
    bool migrated_legacy = false;
    bool legacy_migration_failed = false;
};

/// The page as the JSON text of the command's answer.
std::string encode_local_transcript_page(const LocalTranscriptPage& page);

/// "absent" is an empty optional; a failure is the error sentence.
template<typename T>
using MaybeTranscript = std::expected<std::optional<T>, std::string>;

/// The seq a page cursor names, checked against the stored generation.
std::expected<std::int64_t, std::string> parse_local_transcript_cursor(std::int64_t generation, std::string_view cursor);

/// Reconciles the legacy row with the tables (migration, deletion, tail state), then reads
/// one page. The connection's mutex must be held and no transaction open.
MaybeTranscript<LocalTranscriptPage> read_local_transcript_page(Connection& connection, std::string_view provider,
    std::string_view thread_id, std::optional<std::string_view> cursor, std::optional<std::uint64_t> byte_budget);

/// The whole transcript as one transcript value.
MaybeTranscript<nlohmann::json> read_local_transcript_full(Connection& connection, std::string_view provider, std::string_view thread_id);

/// The same as the JSON text of the command's answer.
MaybeTranscript<std::string> read_local_transcript_full_text(Connection& connection, std::string_view provider, std::string_view thread_id);

/// The write state after reconciliation.
MaybeTranscript<LocalTranscriptWriteState> read_local_transcript_write_state(Connection& connection, std::string_view provider,
    std::string_view thread_id);

/// Single-row lookups shared by the reads and writes: the value, nothing for no row, or
/// SQLite's message.
std::expected<std::optional<std::int64_t>, std::string> lookup_generation(Connection& connection, std::string_view provider, std::string_view thread_id);
std::expected<std::optional<LocalTranscriptWriteState>, std::string> lookup_write_state(Connection& connection, std::string_view provider,
    std::string_view thread_id);
std::expected<std::optional<std::int64_t>, std::string> lookup_legacy_time(Connection& connection, std::string_view key);

/// Runs `sql`, a one-row query of a transcript's metadata joined with its tail state (?1 the
/// provider, ?2 the thread id, ?3 its legacy key) whose first two columns are the legacy
/// row's `updated_at` and `legacy_updated_at`, and answers it standing on that row when the
/// thread is settled: its legacy row is there and not newer than the tables, and its
/// tail-state row exists. Nothing otherwise, or on any failure.
std::optional<Statement> step_settled_row(Connection& connection, const char* sql, std::string_view provider, std::string_view thread_id,
    std::string_view key);

/// Inserts chunk texts from seq `first_seq` on with the cached insert statement.
std::expected<void, std::string> insert_chunks(Connection& connection, std::string_view provider, std::string_view thread_id,
    std::int64_t first_seq, std::span<const std::string> chunks);

}
