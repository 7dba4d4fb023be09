#pragma once

// The checkpoint commands with which the page brackets agent work, and the change count
// between two revisions. The jobs block: the commands run them on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "git/project_git/checkpoint.hpp"

namespace tavrin_vazi_lib {
class CommandRegistry;
}

namespace tavrin_vazi_lib::project_git {

struct CheckpointDiffStats {
    std::uint64_t changed_files = 0;
    std::uint64_t additions = 0;
    std::uint64_t deletions = 0;
};

struct CheckpointCompletion {
    CheckpointSnapshot snapshot;
    CheckpointDiffStats stats;
};

nlohmann::ordered_json to_json(const CheckpointCompletion& completion);

/// The most of a checkpoint diff kept; the rest is read and dropped.
inline constexpr std::size_t checkpoint_diff_max_bytes = 32u << 20;

/// The line that ends a diff cut at `checkpoint_diff_max_bytes`.
inline constexpr const char* checkpoint_diff_truncation_note = "[Diff truncated: only its first 32 MiB are shown]";

/// The changed paths and the added and deleted lines from one revision to another, as Git's
/// "--numstat" counts them (files without line counts add none); sums saturate.
std::expected<CheckpointDiffStats, std::string> checkpoint_diff_stats(
    const std::filesystem::path& folder, const std::string& from, const std::string& to);

/// `checkpoint_diff_stats` from `from` to the tree the private index file `index` holds,
/// without that tree being written.
std::expected<CheckpointDiffStats, std::string> checkpoint_index_diff_stats(
    const std::filesystem::path& folder, const std::string& from, const std::filesystem::path& index);

/// The counts of one "--numstat" text.
CheckpointDiffStats numstat_counts(std::string_view text);

std::expected<CheckpointSnapshot, std::string> create_checkpoint(
    const std::string& identity, const std::string& folder, const std::string& label);
std::expected<CheckpointCompletion, std::string> complete_checkpoint(
    const std::string& identity, const std::string& folder, const std::string& label);
/// The text diff from the "before" to the "after" state, cut with a note past 32 MiB.
std::expected<std::string, std::string> checkpoint_diff_text(const std::string& identity, const std::string& folder);
std::expected<void, std::string> delete_checkpoint(const std::string& identity, const std::string& folder);

/// Registers the five checkpoint commands (restore included).
void register_checkpoint_commands(CommandRegistry& registry);

}
