#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin_vazi_lib::persistence {

class Connection;

inline constexpr std::size_t max_known_thread_ids = 5'000;
inline constexpr std::size_t max_listed_threads = 5'000;
inline constexpr std::size_t max_thread_id_bytes = 256;
inline constexpr std::size_t max_search_query_characters = 200;
inline constexpr std::chrono::milliseconds search_time_budget { 1'500 };

/// The monotonic clock of the search; tests give one that jumps.
using SearchClock = std::function<std::chrono::steady_clock::time_point()>;

struct LocalTranscriptSearchThread {
    std::string provider;
    std::string thread_id;
};

struct LocalTranscriptSearchHit {
    std::string provider;
    std::string thread_id;
    std::string snippet;
};

struct LocalTranscriptSearchResult {
    std::vector<LocalTranscriptSearchHit> hits;
    bool incomplete = false;
};

/// The answer of a search; each hit's members in their documented order.
nlohmann::ordered_json to_json(const LocalTranscriptSearchResult& result);

/// Every stored transcript and every current legacy record the interface does not know,
/// newest first, at most 5,000.
std::expected<nlohmann::json, std::string> read_local_transcript_threads(Connection& connection,
    const std::unordered_set<std::string>& known_thread_ids);

/// Searches the user and assistant message texts of the eligible threads for `query`
/// (already trimmed), stopping at `deadline` by `clock`.
std::expected<LocalTranscriptSearchResult, std::string> search_local_transcripts(Connection& connection, std::string_view query,
    const std::vector<LocalTranscriptSearchThread>& threads, std::size_t limit, std::chrono::steady_clock::time_point deadline,
    const SearchClock& clock);

/// The search task: its own read-only connection to `path`, a deadline 1.5 s after it
/// starts, one deferred read transaction.
std::expected<LocalTranscriptSearchResult, std::string> run_local_transcript_search(const std::filesystem::path& path,
    std::string_view query, const std::vector<LocalTranscriptSearchThread>& threads, std::size_t limit,
    const SearchClock& clock = std::chrono::steady_clock::now);

/// The passage around a match at byte `position` (of the lower-cased text) of `length` bytes.
std::string search_snippet(std::string_view text, std::size_t position, std::size_t length);

}
