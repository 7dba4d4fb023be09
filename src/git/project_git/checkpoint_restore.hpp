#pragma once

// Moving a project's working files to a recorded tree, behind a safety checkpoint of the
// current state. HEAD, branches, the user's index and references stay as they are, and no
// file Git ignores is deleted or overwritten. Everything here blocks: call it on a blocking
// worker.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "git/project_git/checkpoint.hpp"

namespace tavrin_vazi_lib::project_git {

/// Relative paths compared by their components: each is kept in its plain form
/// (see `plain_path`).
using ProjectPathSet = std::unordered_set<std::string>;

/// The path's names joined by single slashes, without empty or "." components.
std::string plain_path(std::string_view path);

/// The set of `paths` in their plain form.
ProjectPathSet project_path_set(const std::vector<std::string>& paths);

/// Restores the target phase of a checkpoint once the project is proven to equal the
/// safety checkpoint's "after" state; answers the restored state.
std::expected<CheckpointSnapshot, std::string> restore_checkpoint_snapshot(
    std::string_view identity, const std::string& folder, std::string_view target, std::string_view safety_identity);

/// The safety checkpoint's "after" tree, when the project's files still equal it.
std::expected<std::string, std::string> require_current_safety_checkpoint(
    const std::filesystem::path& root, std::string_view safety_identity);

/// The project's files written as a tree, which must be the safety checkpoint's
/// `safety_tree`; its private index stays with the caller.
std::expected<IndexedProjectTree, std::string> require_safety_tree(
    const std::filesystem::path& root, const CheckpointHead& head, const std::string& safety_tree);

/// Replaces the project's files (which must still form `expected_tree`) by those of
/// `target_tree`; answers the number of files of the target.
std::expected<std::uint64_t, std::string> restore_project_tree(
    const std::filesystem::path& root, const std::string& expected_tree, const std::string& target_tree);

/// `restore_project_tree` for a root whose HEAD was read already; `target_paths`, when
/// given, are the paths of `target_tree`.
std::expected<std::uint64_t, std::string> restore_project_tree_listed(const std::filesystem::path& root,
    const CheckpointHead& head, const std::string& expected_tree, const std::string& target_tree,
    std::optional<std::vector<std::string>> target_paths);

/// `restore_project_tree_listed` for a target that stands in the private index
/// `target_index` (its entries `target_entries`), while `expected_entries` are those of
/// `expected_tree`: the changed files are written from that index, which the work tree's
/// next checkpoint then starts from.
std::expected<std::uint64_t, std::string> restore_project_index(const std::filesystem::path& root,
    const CheckpointHead& head, const std::string& expected_tree, const std::vector<IndexEntry>& expected_entries,
    const std::filesystem::path& target_index, const std::vector<IndexEntry>& target_entries);

/// Refuses when a parent folder of one of `paths` is on disk anything but a folder (a file,
/// or a symbolic link even to a folder) and not in `replaceable`.
std::expected<void, std::string> check_replaceable_parents(
    const std::filesystem::path& root, const std::vector<std::string>& paths, const ProjectPathSet& replaceable);

/// Refuses when one of `paths` is on disk a file or link that is not in `known` (so Git
/// ignores it); paths below a member of `skip` are passed over.
std::expected<void, std::string> check_ignored_overwrites(const std::filesystem::path& root,
    const std::vector<std::string>& paths, const ProjectPathSet& known, const ProjectPathSet& skip);

/// Refuses, before anything is deleted, what the deletion of `removals` would stop at: a
/// parent that is a symbolic link or not a folder, or a removal path that is a folder (a
/// nested repository). Checked in the deletion's order, with its sentences.
std::expected<void, std::string> check_removals(
    const std::filesystem::path& root, const std::vector<std::string>& sorted_removals);

/// Writes the files of `tree` that differ from `current_tree` (by mode or content) into the
/// working folder through the private index `index`; answers `count`.
std::expected<std::uint64_t, std::string> checkout_tree_files(const std::filesystem::path& root,
    const std::string& current_tree, const std::string& tree, const std::filesystem::path& index, std::uint64_t count);

}
