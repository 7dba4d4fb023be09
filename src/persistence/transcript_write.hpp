#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "persistence/transcript_model.hpp"

namespace tavrin_vazi_lib::persistence {

class Connection;

/// The answer of a snapshot write.
struct LocalTranscriptSnapshotResult {
    std::int64_t generation = 0;
    std::int64_t head_seq = 0;
    std::int64_t tail_seq = 0;
    std::uint64_t rewritten_chunks = 0;
    std::uint64_t total_chunks = 0;
    bool compatibility_snapshot_created = false;
};

/// The answer of a snapshot write, members in their documented order.
nlohmann::ordered_json to_json(const LocalTranscriptSnapshotResult& result);

/// Stores a whole transcript, rewriting chunks only from the first difference on.
std::expected<LocalTranscriptSnapshotResult, std::string> write_local_transcript_snapshot(Connection& connection,
    std::string_view provider, const nlohmann::json& value, std::int64_t now);

/// Replaces the mutable tail with the chunks of one turn (and seals it when asked).
std::expected<LocalTranscriptWriteState, std::string> write_local_transcript_tail(Connection& connection, std::string_view provider,
    const nlohmann::json& value, std::int64_t expected_generation, bool seal, std::int64_t now);

/// Replaces the thread metadata and cursor session id.
std::expected<LocalTranscriptWriteState, std::string> write_local_transcript_metadata(Connection& connection, std::string_view provider,
    std::string_view thread_id, const nlohmann::json& thread, std::optional<std::string_view> cursor_session_id,
    std::int64_t expected_generation, std::int64_t now);

/// Sets the "name" member of the thread metadata.
std::expected<void, std::string> rename_local_transcript(Connection& connection, std::string_view provider, std::string_view thread_id,
    std::string_view name, std::int64_t now);

}
