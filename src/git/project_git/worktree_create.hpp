#pragma once

// Isolated worktrees: one per conversation, on a managed branch of its own, in a folder under
// the application's data. The jobs block: the commands run them on the blocking pool while
// they hold the repository's lock.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::project_git {

/// What creation and recreation answer; the page keeps it with the thread.
struct WorktreeRecord {
    std::string path;
    std::string branch;
    std::string base_commit;
    std::string git_dir;
};

nlohmann::ordered_json to_json(const WorktreeRecord& record);

/// 1 to 28 characters of lower-case ASCII letters, digits and single inner "-"; "thread"
/// when the text gives nothing.
std::string worktree_label_slug(std::string_view text);

/// Whether the application manages `branch`: it begins with "tavrin/" or "brenvolt/".
bool is_managed_branch(std::string_view branch);

/// The slug of the repository root's own name ("project" when that is no plain UTF-8 name).
std::string worktree_project_slug(const std::filesystem::path& root);

/// A fresh short id: the first 8 hexadecimal digits of a random version 4 UUID.
std::expected<std::string, std::string> worktree_short_id();

/// Adds a worktree on a new managed branch at the project's HEAD, in
/// `data_dir`/"worktrees"/project slug/"{slug}-{short id}".
std::expected<WorktreeRecord, std::string> worktree_create_sync(
    const std::string& project_path, const std::string& label, const std::filesystem::path& data_dir);

/// Adds a new worktree for an existing managed branch whose worktree is gone.
std::expected<WorktreeRecord, std::string> worktree_recreate_sync(const std::string& project_path,
    const std::string& branch, const std::string& label, const std::filesystem::path& data_dir);

}
