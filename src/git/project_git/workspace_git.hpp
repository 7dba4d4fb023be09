#pragma once

// What the page learns about a project folder's Git state, and the one-step preparation of
// a folder for isolated worktrees (a repository root with a commit). Blocking: call these
// on a blocking worker.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::project_git {

struct WorkspaceGitInfo {
    bool is_repo = false;
    bool is_root = false;
    bool has_commit = false;
    std::optional<std::string> branch;
    std::optional<std::string> head;
    std::optional<std::string> error;
};

struct WorkspaceGitInitialization {
    WorkspaceGitInfo info;
    bool initialized = false;
    bool created_commit = false;
    std::uint64_t tracked_files = 0;
};

/// Refuses, with a sentence that says why, a canonical folder where initialising Git would
/// take in far more than a project: the file system's root, the user's home folder (the
/// release-QA profile's home in that mode) and every folder above it.
std::expected<void, std::string> refuse_broad_folder(const std::filesystem::path& canonical);

/// Members in their documented order; absent values are null.
nlohmann::ordered_json to_json(const WorkspaceGitInfo& info);
nlohmann::ordered_json to_json(const WorkspaceGitInitialization& initialization);

/// The folder's Git state, from at most three bounded reads sharing one 15-second budget. A
/// folder that cannot be examined answers a record carrying the sentence in `error`; a
/// failing read answers its sentence.
std::expected<WorkspaceGitInfo, std::string> workspace_git_info_sync(const std::string& folder);

/// Makes the folder a repository root with at least one commit: initialises Git when it is
/// no repository and commits the current files as the initial snapshot when there is no
/// commit yet. Refuses a folder inside another repository, and the folders that hold far
/// more than a project (see `refuse_broad_folder`).
std::expected<WorkspaceGitInitialization, std::string> initialize_workspace_git_sync(const std::string& folder);

}
