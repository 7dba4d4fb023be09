/*
 * Holds the shared steps around the Git tab's commands: resolving folders, guarding changes and
 * running Git within limits. A change first goes through open_mutation_root, then
 * ensure_expected_checkout, and only then run_workspace_git. Folders are resolved to canonical
 * paths before they are compared, because same_folder looks at the path text alone. Failures
 * travel back as sentences in the error value.
 */
#include "git/git_workspace/workspace_frame.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tavrin_vazi_lib::git_workspace {

namespace {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> canonical_or(const fs::path& path, const char* sentence)
{
    // The error code overload reports a missing folder as a value instead of throwing. `sentence`
    // needs one placeholder for the message, and it is marked as a runtime format because it is
    // not a compile-time constant here.
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    if (error)
        return std::unexpected(fmt::format(fmt::runtime(sentence), error.message()));
    return canonical;
}

std::expected<fs::path, std::string> canonical_project_folder(const fs::path& project_folder)
{
    // A NUL would cut the text short at the first file call and name another folder.
    if (auto refused = refuse_nul_in_folder(project_folder); !refused)
        return std::unexpected(refused.error());
    return canonical_or(project_folder, "Could not open the project folder: {}");
}

/// A plain read's trimmed output, or nothing when Git failed or printed nothing.
std::optional<std::string> present_output(const fs::path& root, const std::vector<std::string>& arguments)
{
    // A failed read and empty output both become absent, so callers cannot tell them apart.
    auto output = project_git::git_stdout(root, arguments);
    if (!output || output->empty())
        return std::nullopt;
    return std::move(*output);
}

}

nlohmann::ordered_json to_json(const GitCommandOutput& output)
{
    nlohmann::ordered_json json;
    json["stdout"] = output.stdout;
    json["stderr"] = output.stderr;
    return json;
}

std::string git_command_failed(const std::vector<std::string>& arguments)
{
    // Arguments are not quoted, so "add" and "a b" read as "git add a b". The line is for display,
    // not for running again.
    std::string line = "Git command failed: git";
    for (const auto& argument : arguments) {
        line += ' ';
        line += argument;
    }
    return line;
}

bool same_folder(const fs::path& left, const fs::path& right)
{
    // path's comparison walks the components, so "a//b" and "a/b" are one folder.
    return left.compare(right) == 0;
}

std::expected<fs::path, std::string> repo_with_read(
    const fs::path& project_folder, const project_git::GitReadBudget& budget)
{
    auto folder = canonical_project_folder(project_folder);
    if (!folder)
        return std::unexpected(folder.error());
    // Git is asked from the resolved folder, and its answer is resolved again below so that both
    // paths have the same form.
    auto top = project_git::read_git_stdout(budget, *folder, { "rev-parse", "--show-toplevel" });
    if (!top)
        return std::unexpected(top.error());
    return canonical_or(fs::path(*top), "Could not open the Git repository root: {}");
}

std::expected<fs::path, std::string> open_mutation_root(const fs::path& project_folder, const GitWorkspaceLimits& limits)
{
    auto root = repo_with_read(project_folder, limits.fresh_budget());
    if (!root)
        return std::unexpected(root.error());
    // repo_with_read returns only the root, so the project folder is resolved once more for the
    // comparison.
    auto folder = canonical_project_folder(project_folder);
    if (!folder)
        return std::unexpected(folder.error());
    if (!same_folder(*folder, *root))
        return std::unexpected("Open the Git repository root before changing Git");
    return root;
}

std::expected<void, std::string> ensure_expected_checkout(const fs::path& root,
    const std::optional<std::string>& expected_head_oid, const std::optional<std::string>& expected_branch)
{
    // With neither value given, the check is skipped and Git is not run.
    if (!expected_head_oid && !expected_branch)
        return {};
    // Two absent values compare equal, and an absent one differs from any present one. An expected
    // commit without an expected branch therefore passes only on a detached HEAD.
    auto head = present_output(root, { "rev-parse", "--verify", "HEAD" });
    auto branch = present_output(root, { "symbolic-ref", "--short", "-q", "HEAD" });
    // Once either value is given both are compared: an absent one stands for no commit or
    // a detached HEAD.
    if (head != expected_head_oid || branch != expected_branch)
        return std::unexpected(repository_changed_sentence);
    return {};
}

std::expected<WorkspaceGitRun, std::string> run_workspace_git_raw(const fs::path& root,
    const std::vector<std::string>& arguments, std::chrono::nanoseconds time_limit, std::size_t output_cap)
{
    auto run = run_bounded_git(root, arguments, time_limit, output_cap, DisablePrompts::No, ClearAskpass::No);
    if (!run)
        return std::unexpected(run.error());
    // Output cut at the cap can end in the middle of a character, and the lossy conversion still
    // gives valid text.
    GitCommandOutput output { utf8::lossy_text(run->stdout), utf8::lossy_text(run->stderr) };
    if (run->truncated)
        output.stderr += "\nGit output was truncated.\n";
    // A non-zero exit is returned as a value here, leaving the caller to decide what it means.
    return WorkspaceGitRun { run->status, std::move(output) };
}

std::expected<GitCommandOutput, std::string> run_workspace_git(
    const fs::path& root, const std::vector<std::string>& arguments, const GitWorkspaceLimits& limits)
{
    auto run = run_workspace_git_raw(root, arguments, limits.mutation_time, limits.mutation_output);
    if (!run)
        return std::unexpected(run.error());
    // Only the exit status decides: a successful run with truncated output still succeeds and
    // carries the notice in its error text.
    if (!run->status.success()) {
        // Output of nothing but white space counts as empty, so the message falls back to the
        // command line.
        auto both = run->output.stdout + run->output.stderr;
        auto sentence = std::string(utf8::trim_white_space(both));
        if (sentence.empty())
            return std::unexpected(git_command_failed(arguments));
        return std::unexpected(std::move(sentence));
    }
    return std::move(run->output);
}

}
