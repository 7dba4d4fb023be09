#pragma once

// Automatic Git initialisation of a new project folder: it becomes a repository of its own,
// without a commit, only when it is in no repository, outside the workspace of
// conversations without a project, and no Git metadata that Git cannot read lies in it or
// above it. When in doubt it does nothing and says so. Blocking: run on a blocking worker.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "git/git_workspace/bounded_git.hpp"

namespace tavrin_vazi_lib::project_git {

/// The most either stream of an automatic-initialisation Git run may print.
inline constexpr std::size_t auto_init_output_cap = 16'384;

/// One Git run of the automatic initialisation: a bounded run that ends by `deadline`, in a
/// C locale, with Git's discovery and configuration variables cleared and prompts off.
std::expected<git_workspace::GitRunOutput, std::string> run_auto_init_git(const std::filesystem::path& folder,
    const std::vector<std::string>& arguments, std::chrono::steady_clock::time_point deadline);

/// Whether `folder` belongs to a repository. Metadata that Git does not recognise (a ".git"
/// entry of any kind, or a bare repository's "HEAD", "objects" and "refs") in the folder or
/// above is an error, never "no repository".
std::expected<bool, std::string> auto_init_repository_probe(
    const std::filesystem::path& folder, std::chrono::steady_clock::time_point deadline);

/// Initialises Git in `folder` when that is safe; answers whether it did.
std::expected<bool, std::string> auto_initialize_workspace_git_sync(
    const std::string& folder, const std::filesystem::path& normal_chat_workspace);

}
