#pragma once

// The Git tab's revert of one path: a preview that inspects the file and keeps the inspection
// under a confirmation token, and the revert that inspects again and restores the path from
// HEAD only when nothing moved. Blocking: the bodies run on a blocking worker with the
// repository lock held.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "git/git_workspace/revert_confirmation.hpp"
#include "git/git_workspace/workspace_frame.hpp"

namespace tavrin_vazi_lib::git_workspace {

inline constexpr const char* path_changed_during_confirmation_sentence
    = "The repository or file changed during confirmation. Nothing was reverted; refresh and confirm again.";

/// What one inspection of a path saw; every field is compared at the revert.
struct RevertInspection {
    std::filesystem::path root;
    std::filesystem::path common_dir;
    std::string path;
    /// The path alone, or the staged rename it belongs to (source, then destination).
    std::vector<std::string> paths;
    /// The members of `paths` in HEAD: their index entries and working copies go back to it.
    std::vector<std::string> restore_paths;
    /// The others: they only leave the index.
    std::vector<std::string> preserved_paths;
    std::string head_oid;
    /// Git's staged listing of `paths`, raw.
    std::string staged_entries;
    std::vector<WorkingFileIdentity> identities;
    std::optional<std::string> branch;

    /// Equal in every field; the folders compared name by name.
    bool same_as(const RevertInspection& other) const;
};

/// The preview's answer.
struct RevertPreview {
    std::string token;
    std::vector<std::string> paths;
    std::vector<std::string> restore_paths;
    std::vector<std::string> preserved_paths;
    std::string head_oid;
    std::optional<std::string> branch;
};

/// {"token", "paths", "restorePaths", "preservedPaths", "headOid", "branch"}, in that order.
nlohmann::ordered_json to_json(const RevertPreview& preview);

/// Inspects `path` of the repository whose top folder is `cwd`; only reads.
std::expected<RevertInspection, std::string> inspect_revert_path(
    const std::filesystem::path& cwd, const std::string& path, const GitWorkspaceLimits& limits = {});

/// The job of `git_workspace_revert_preview`.
std::expected<RevertPreview, std::string> revert_preview_sync(RevertConfirmations& confirmations,
    const std::filesystem::path& cwd, const std::string& path, const GitWorkspaceLimits& limits = {});

/// The job of `git_workspace_revert`.
std::expected<GitCommandOutput, std::string> revert_sync(RevertConfirmations& confirmations,
    const std::filesystem::path& cwd, const std::string& path, const std::string& token,
    const GitWorkspaceLimits& limits = {});

}
