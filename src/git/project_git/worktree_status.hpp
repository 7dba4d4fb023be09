#pragma once

// The read-only status of an isolated worktree: whether it exists and is registered, how
// many files in it are changed, untracked or ignored, and how far its branch is from the
// project's. Takes no lock; every read spends from one read budget. Blocking.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "git/project_git/git_read.hpp"

namespace tavrin_vazi_lib::project_git {

struct WorktreeStatus {
    std::optional<std::string> head_oid;
    std::optional<std::string> source_branch;
    bool exists = false;
    bool registered = false;
    std::optional<std::string> branch;
    std::optional<std::string> base_commit;
    std::uint64_t changed_files = 0;
    std::uint64_t untracked_files = 0;
    std::uint64_t ignored_file_count = 0;
    std::uint64_t ahead = 0;
    std::uint64_t behind = 0;
    bool clean = false;
};

nlohmann::ordered_json to_json(const WorktreeStatus& status);

/// The canonical repository root of `folder`, which must itself be that root.
std::expected<std::filesystem::path, std::string> worktree_inspection_root(
    const GitReadBudget& budget, const std::filesystem::path& folder);

/// Whether one of Git's listed worktree paths, made canonical, is `root`.
bool is_registered_worktree(const std::vector<std::string>& paths, const std::filesystem::path& root);

/// The non-empty lines of a porcelain status.
std::uint64_t count_status_entries(std::string_view status);

/// The lines of a porcelain status that name untracked files.
std::uint64_t count_untracked_entries(std::string_view status);

/// The number of ignored files below `root`, counted while Git lists them and never kept.
std::expected<std::uint64_t, std::string> count_ignored_files_with_read(
    const GitReadBudget& budget, const std::filesystem::path& root);

/// The whole status under `budget`.
std::expected<WorktreeStatus, std::string> worktree_status_with_read(const GitReadBudget& budget,
    const std::string& project_path, const std::string& worktree_path, const std::string& branch,
    const std::string& base_commit);

}
