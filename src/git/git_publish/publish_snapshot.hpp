#pragma once

// Automatic publishing's read of a project: the binding (GitHub repository, pinned remote, its
// one push address, the shared Git folder) and the local branches with the remote branch each
// publishes to. Every refusal is a pause: "PAUSED: " and a sentence. Blocking.

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "git/project_git/git_read.hpp"

namespace tavrin_vazi_lib::git_publish {

/// "PAUSED: " and the sentence.
std::string paused(std::string_view sentence);

/// What publishing was approved for.
struct GitPublishBinding {
    std::string repository;
    std::string remote;
    std::string remote_url;
    std::string common_dir;
    bool operator==(const GitPublishBinding&) const = default;
};

struct GitPublishBranch {
    std::string name;
    std::string head_oid;
    std::string remote_branch;
    bool checked_out = false;
};

struct GitPublishSnapshot {
    GitPublishBinding binding;
    std::vector<GitPublishBranch> branches;
};

nlohmann::ordered_json to_json(const GitPublishBinding& binding);
nlohmann::ordered_json to_json(const GitPublishSnapshot& snapshot);

/// The canonical repository root of `folder`, or a pause.
std::expected<std::filesystem::path, std::string> open_publish_root(
    const std::string& folder, const project_git::GitReadBudget& budget);

/// The repository both addresses name (as the fetch address writes it), or a pause.
std::expected<std::string, std::string> github_binding_repository(
    const std::string& fetch_url, const std::string& push_url);

/// The branches checked out in some worktree, or a pause.
std::expected<std::set<std::string>, std::string> checked_out_branches(
    const std::filesystem::path& root, const project_git::GitReadBudget& budget);

/// The job of `git_publish_snapshot`.
std::expected<GitPublishSnapshot, std::string> snapshot_sync(const std::string& folder);

/// The non-blank lines of `text` (a carriage return before a line feed dropped).
std::vector<std::string> non_blank_lines(std::string_view text);

}
