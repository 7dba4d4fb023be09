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

/// A transcript's entries ordered, grouped by turn and laid out in chunks (never none).
/// Each chunk's text is "[" + its entry records joined by "," + "]"; the records are kept
/// apart so that stored chunks can be compared without building every text.
class PackedTranscriptChunks {
public:
    std::size_t size() const { return m_ends.size(); }
    std::string text(std::size_t chunk) const;
    /// Whether `text` is exactly chunk `chunk`'s text.
    bool text_equals(std::size_t chunk, std::string_view text) const;
    /// The texts of the chunks from `from` on.
    std::vector<std::string> texts(std::size_t from = 0) const;

private:
    friend std::expected<PackedTranscriptChunks, std::string> plan_local_transcript_chunks(const nlohmann::json& value);
    std::size_t first(std::size_t chunk) const { return chunk == 0 ? 0 : m_ends[chunk - 1]; }

    std::vector<std::string> m_records; // chunk after chunk
    std::vector<std::size_t> m_ends;    // each chunk's end in m_records
    std::vector<std::size_t> m_lengths; // each chunk's text length
};

/// Orders, groups by turn and lays out the entries of a transcript value in chunks.
std::expected<PackedTranscriptChunks, std::string> plan_local_transcript_chunks(const nlohmann::json& value);

/// The chunk texts of a transcript value.
std::expected<std::vector<std::string>, std::string> pack_local_transcript_chunks(const nlohmann::json& value);

}
