#pragma once

// The Git tab's Revert all: a preview that inspects the whole checkout within fixed bounds
// and keeps the inspection under a confirmation token, and the revert that inspects again and
// puts the index and the committed files back to HEAD only when nothing moved. Files without
// a committed version are only unstaged. Blocking: the bodies run on a blocking worker with
// the repository lock held.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "git/git_workspace/revert_confirmation.hpp"
#include "git/git_workspace/workspace_frame.hpp"

namespace tavrin_vazi_lib::git_workspace {

/// The bounds of one inspection; tests shorten the time.
struct BulkRevertLimits {
    std::chrono::nanoseconds time = std::chrono::seconds(30);
    std::size_t read_cap = 524'288;
    std::size_t most_paths = 256;
    std::size_t most_path_bytes = 16'384;
    std::uint64_t most_file_bytes = 134'217'728;
};

/// What one inspection of the checkout saw; every field is compared at the revert.
struct BulkRevertInspection {
    std::filesystem::path root;
    std::filesystem::path common_dir;
    std::string head_oid;
    /// The index entries of the changed paths (every other entry equals HEAD's).
    std::string index_listing;
    std::string status_listing;
    /// Every path the status names, rename and copy sources included, sorted by bytes.
    std::vector<std::string> changed_paths;
    std::vector<std::string> restore_paths;
    std::vector<std::string> preserved_paths;
    std::vector<WorkingFileIdentity> identities;
    std::optional<std::string> branch;

    bool same_as(const BulkRevertInspection& other) const;
};

struct RevertAllPreview {
    std::string token;
    std::vector<std::string> restore_paths;
    std::vector<std::string> preserved_paths;
    std::string head_oid;
    std::optional<std::string> branch;
};

/// {"token", "restorePaths", "preservedPaths", "headOid", "branch"}, in that order.
nlohmann::ordered_json to_json(const RevertAllPreview& preview);

/// One Git read of the inspection in `root`, within the time left before `deadline`: its
/// standard output, or a refusal.
std::expected<std::string, std::string> bulk_revert_read(const std::filesystem::path& root,
    const std::vector<std::string>& arguments, std::chrono::steady_clock::time_point deadline,
    const BulkRevertLimits& bounds = {});

/// Inspects every change of the repository whose top folder is `cwd`; only reads. The regular
/// files are hashed in one Git run.
std::expected<BulkRevertInspection, std::string> inspect_revert_all(
    const std::filesystem::path& cwd, const BulkRevertLimits& bounds = {}, const GitWorkspaceLimits& limits = {});

/// The job of `git_workspace_revert_all_preview`.
std::expected<RevertAllPreview, std::string> revert_all_preview_sync(RevertConfirmations& confirmations,
    const std::filesystem::path& cwd, const BulkRevertLimits& bounds = {}, const GitWorkspaceLimits& limits = {});

/// The job of `git_workspace_revert_all`.
std::expected<GitCommandOutput, std::string> revert_all_sync(RevertConfirmations& confirmations,
    const std::filesystem::path& cwd, const std::string& token, const BulkRevertLimits& bounds = {},
    const GitWorkspaceLimits& limits = {});

/// A path as one line of `hash-object --stdin-paths`: always C-quoted, so any byte but NUL
/// passes.
std::string c_quoted_path(std::string_view path);

}
