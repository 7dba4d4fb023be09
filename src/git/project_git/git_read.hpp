#pragma once

// Git reads bounded by a read budget, and plain Git runs. Everything here blocks: call it on
// a blocking worker thread.
//
// A read budget is one deadline shared by all reads of one inspection and a cap on what each
// read may keep of each stream; more output than the cap is an error, never a shortened
// answer. Plain runs have neither limit and serve mutations.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/child_process.hpp"
#include "git/git_workspace/bounded_git.hpp"

namespace tavrin_vazi_lib::project_git {

/// Git's output as text: invalid UTF-8 replaced, white space trimmed at both ends.
std::string trimmed_git_text(std::string_view bytes);

/// The non-empty lines of Git's output, a carriage return before each line feed dropped.
std::vector<std::string> non_empty_lines(const std::string& text);

/// Reads a child's standard output and error as they fill, to their ends, so neither pipe
/// blocks the other. The descriptors are closed here.
std::expected<void, std::string> drain_together(int out_fd, int err_fd, std::string& out, std::string& err);

struct GitReadBudget {
    static constexpr std::size_t fresh_output_bytes = 2 * 1024 * 1024;
    static constexpr std::chrono::seconds fresh_time { 15 };

    /// The most a single read keeps of each stream; not used up by earlier reads.
    std::size_t max_output_bytes = fresh_output_bytes;
    /// By when every read of the inspection must be done.
    std::chrono::steady_clock::time_point deadline;

    /// 2 MiB per read and a deadline 15 seconds from now.
    static GitReadBudget fresh()
    {
        return GitReadBudget { fresh_output_bytes, std::chrono::steady_clock::now() + fresh_time };
    }
};

/// The one bounded read: Git with "--no-pager", "--no-optional-locks" and no colour, in the
/// time left of the budget, keeping at most the smaller of the budget's cap and `byte_cap`,
/// with every prompt switched off.
std::expected<git_workspace::GitRunOutput, std::string> run_git_read(const GitReadBudget& budget,
    const std::filesystem::path& folder, const std::vector<std::string>& arguments, std::size_t byte_cap);

/// A read with the budget's own cap; any exit status, but never a truncated output.
std::expected<git_workspace::GitRunOutput, std::string> read_git_output(
    const GitReadBudget& budget, const std::filesystem::path& folder, const std::vector<std::string>& arguments);

/// The trimmed standard output of a successful read; Git's trimmed error text otherwise.
std::expected<std::string, std::string> read_git_stdout(
    const GitReadBudget& budget, const std::filesystem::path& folder, const std::vector<std::string>& arguments);

/// For questions Git answers "no" by exiting with 1: nothing then, or when the output is
/// empty; the trimmed output on success; an error on any other outcome.
std::expected<std::optional<std::string>, std::string> probe_git_stdout(
    const GitReadBudget& budget, const std::filesystem::path& folder, const std::vector<std::string>& arguments);

/// The repository's shared Git folder, canonical (the main repository's for a linked
/// worktree).
std::expected<std::filesystem::path, std::string> git_common_dir_with_read(
    const GitReadBudget& budget, const std::filesystem::path& folder);

/// As `git_common_dir_with_read`, under a fresh budget.
std::expected<std::filesystem::path, std::string> git_common_dir(const std::filesystem::path& folder);

/// What a plain run leaves: its status and both whole outputs, raw.
struct GitPlainOutput {
    process::ExitStatus status;
    std::string stdout;
    std::string stderr;
};

/// Runs Git to its end with no cap, collecting both streams together (so Git never blocks on
/// a full pipe), in a process group of its own that is stopped when
/// `git_workspace::plain_git_time_limit` passes (its hooks included) or the caller cancels
/// (`git_workspace::ScopedGitRunControl`). A non-zero exit is not an error here. With
/// `index_file`, Git uses that index.
std::expected<GitPlainOutput, std::string> run_git(const std::filesystem::path& folder,
    const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& index_file = std::nullopt);

/// The plain run of a prepared Git command (see `git_command`), standard input from
/// `standard_input` when given, else the null device.
std::expected<GitPlainOutput, std::string> run_plain_git_command(
    process::Command command, std::optional<std::string> standard_input = std::nullopt);

/// The trimmed standard output of a successful plain run; otherwise Git's trimmed error text,
/// or "Git command failed: git …" when it printed none.
std::expected<std::string, std::string> git_stdout(const std::filesystem::path& folder,
    const std::vector<std::string>& arguments, const std::optional<std::filesystem::path>& index_file = std::nullopt);

/// A non-empty answer of `git_stdout`; nothing on an empty answer or any failure.
std::optional<std::string> optional_git_stdout(
    const std::filesystem::path& folder, const std::vector<std::string>& arguments);

}
