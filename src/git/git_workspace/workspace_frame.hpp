#pragma once

// The steps the Git tab's command bodies share: finding the repository root, opening it for a
// change, checking that the checkout is still the one the tab showed, and running one Git
// command of the tab. Everything here blocks: call it on a blocking worker thread.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "git/git_workspace/bounded_git.hpp"
#include "git/project_git/git_read.hpp"

namespace tavrin_vazi_lib::git_workspace {

/// The bounds of the Git tab's Git runs. The defaults are the application's; tests shorten them.
struct GitWorkspaceLimits {
    /// One read-only inspection (a snapshot): what each read may print, and the time all its
    /// reads share.
    std::size_t read_output = project_git::GitReadBudget::fresh_output_bytes;
    std::chrono::nanoseconds read_time = project_git::GitReadBudget::fresh_time;
    /// One Git run that changes the repository (and the hooks it starts).
    std::size_t mutation_output = 524'288;
    std::chrono::nanoseconds mutation_time = std::chrono::seconds(120);
    /// The two runs that count commits ahead of and behind the upstream, together.
    std::size_t counts_output = 16'384;
    std::chrono::nanoseconds counts_time = std::chrono::seconds(5);

    /// A read budget that starts now.
    project_git::GitReadBudget fresh_budget() const
    {
        return project_git::GitReadBudget { read_output,
            std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(read_time) };
    }
};

/// Git's output of one Git tab change, as text (invalid UTF-8 replaced), not trimmed.
struct GitCommandOutput {
    std::string stdout;
    /// Ends with "\nGit output was truncated.\n" when Git printed more than the cap.
    std::string stderr;
};

/// {"stdout", "stderr"}, in that order.
nlohmann::ordered_json to_json(const GitCommandOutput& output);

/// "The repository changed since it was shown. Refresh and try again."
inline constexpr const char* repository_changed_sentence
    = "The repository changed since it was shown. Refresh and try again.";

/// The canonical top folder of the repository that holds `project_folder`.
std::expected<std::filesystem::path, std::string> repo_with_read(
    const std::filesystem::path& project_folder, const project_git::GitReadBudget& budget);

/// The repository root, refused unless `project_folder` is that root itself: changes are made
/// only from the repository's top folder.
std::expected<std::filesystem::path, std::string> open_mutation_root(
    const std::filesystem::path& project_folder, const GitWorkspaceLimits& limits = {});

/// Nothing when no expected value is given, or when HEAD and the branch are exactly the
/// expected ones (an absent value matching only an absent one); otherwise the refusal.
std::expected<void, std::string> ensure_expected_checkout(const std::filesystem::path& root,
    const std::optional<std::string>& expected_head_oid, const std::optional<std::string>& expected_branch);

/// What one Git run of the Git tab left, as text.
struct WorkspaceGitRun {
    process::ExitStatus status;
    GitCommandOutput output;
};

/// Runs Git in `root` within `time_limit` and the mutation cap, its hooks included; the
/// truncation notice is added to the error text. Only the runner's own failures are errors.
std::expected<WorkspaceGitRun, std::string> run_workspace_git_raw(const std::filesystem::path& root,
    const std::vector<std::string>& arguments, std::chrono::nanoseconds time_limit, std::size_t output_cap);

/// The same run, a failing Git turned into its output (standard output, then error, trimmed)
/// or "Git command failed: git …".
std::expected<GitCommandOutput, std::string> run_workspace_git(const std::filesystem::path& root,
    const std::vector<std::string>& arguments, const GitWorkspaceLimits& limits = {});

/// "Git command failed: git " and the arguments joined by single spaces.
std::string git_command_failed(const std::vector<std::string>& arguments);

/// Whether two canonical paths name the same folder, compared component by component.
bool same_folder(const std::filesystem::path& left, const std::filesystem::path& right);

}
