#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin_vazi_lib::persistence {

/// The largest chunk text, unless one turn group alone is larger.
inline constexpr std::size_t transcript_chunk_limit = 32'768;
inline constexpr std::string_view claude_legacy_prefix = "zelk.claudeThread.";
inline constexpr std::string_view cursor_legacy_prefix = "zelk.cursorThread.";

/// {generation, headSeq, tailSeq} of a stored transcript.
struct LocalTranscriptWriteState {
    std::int64_t generation = 0;
    std::int64_t head_seq = 0;
    std::int64_t tail_seq = 0;
};

nlohmann::json to_json(const LocalTranscriptWriteState& state);

/// The older per-thread key of a transcript, after checking provider and thread id.
std::expected<std::string, std::string> local_transcript_legacy_key(std::string_view provider, std::string_view thread_id);

/// The (provider, thread id) an older per-thread key names, when its thread id part is not
/// empty; nothing for any other key.
std::optional<std::pair<std::string_view, std::string_view>> transcript_of_legacy_key(std::string_view key);

/// Orders, groups by turn and packs the entries of a transcript value into chunk texts
/// (never empty).
std::expected<std::vector<std::string>, std::string> pack_local_transcript_chunks(const nlohmann::json& value);

}
