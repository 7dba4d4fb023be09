/*
 * Moves a checkout to another local branch, or creates one at the current commit, by running Git
 * in the repository root. branch_sync drives the work: it resolves the root, goes through the four
 * checks in order, looks up the branch's ref and only then runs the checkout. The first step that
 * fails ends the job with its error text, and since none of the steps before the checkout moves
 * HEAD, a refusal leaves the current branch checked out.
 */
#include "git/git_workspace/branch.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "git/git_workspace/worktree_list.hpp"

namespace tavrin_vazi_lib::git_workspace {

namespace {

namespace fs = std::filesystem;

// fs::canonical fails for a path that does not exist, so a deleted folder comes back as the empty
// path instead of an exception.
fs::path canonical_or_empty(const fs::path& path)
{
    std::error_code error;
    auto canonical = fs::canonical(path, error);
    if (error)
        return {};
    return canonical;
}

/// A checkout through the Git tab's runner, so a hook that never ends cannot hold the
/// repository (and its lock) for good; it fails as a plain run would, with Git's error text.
std::expected<void, std::string> run_checkout(
    const fs::path& root, const std::vector<std::string>& arguments, const GitWorkspaceLimits& limits)
{
    // Two failures are told apart here: a run that gave no result passes its own error on, while
    // one that ended with a failing status is described by what Git wrote to stderr.
    auto run = run_workspace_git_raw(root, arguments, limits.mutation_time, limits.mutation_output);
    if (!run)
        return std::unexpected(run.error());
    if (!run->status.success()) {
        auto error = std::string(utf8::trim_white_space(run->output.stderr));
        // Git can fail without a word on stderr; a message built from the arguments then stands
        // in, so the error is not blank.
        if (error.empty())
            return std::unexpected(git_command_failed(arguments));
        return std::unexpected(std::move(error));
    }
    return {};
}

}

std::expected<void, std::string> check_branch_name(const fs::path& root, const std::string& name)
{
    // Trimming shortens the name only when there is white space at an end: " main" has 5 bytes and
    // trims to 4, so it is refused.
    if (name.empty() || utf8::trim_white_space(name).size() != name.size())
        return std::unexpected("Enter a valid branch name");
    // Git refuses a name that begins with "-" here too, so it never reaches "checkout" as an option.
    auto checked = project_git::git_stdout(root, { "check-ref-format", "--branch", name });
    if (!checked)
        return std::unexpected(checked.error());
    return {};
}

std::expected<void, std::string> ensure_branch_change_allowed(
    const fs::path& root, const std::string& expected_head_oid, const std::string& expected_branch)
{
    // In a repository without commits HEAD names a branch that does not exist yet, and rev-parse
    // --verify fails.
    auto head = project_git::git_stdout(root, { "rev-parse", "--verify", "HEAD" });
    if (!head || head->empty())
        return std::unexpected("Branch changes require at least one commit");
    // On a detached HEAD symbolic-ref fails, quietly because of -q. With --short it prints "main"
    // rather than "refs/heads/main", so expected_branch has to be the short form.
    auto branch = project_git::git_stdout(root, { "symbolic-ref", "--short", "-q", "HEAD" });
    if (!branch || branch->empty())
        return std::unexpected("Check out a named branch before changing branches");
    // The commit id alone is not enough: two branches can point at the same commit, and a switch
    // between them would go unnoticed.
    if (*head != expected_head_oid || *branch != expected_branch)
        return std::unexpected(repository_changed_sentence);
    return {};
}

std::expected<void, std::string> ensure_clean_worktree(const fs::path& root)
{
    // No file-system monitor program runs for this check.
    auto status = project_git::git_stdout(
        root, { "-c", "core.fsmonitor=false", "status", "--porcelain=v1", "--untracked-files=all" });
    if (!status)
        return std::unexpected(status.error());
    // Porcelain output has a line for each changed or untracked path, so empty output means clean.
    // Ignored files are not listed and do not block the change.
    if (!status->empty())
        return std::unexpected("Commit or remove the working changes before changing branches");
    return {};
}

std::expected<bool, std::string> branch_in_other_worktree(const fs::path& root, const std::string& name)
{
    // Both sides of the comparison below are made canonical, so a root reached through a symbolic
    // link still counts as this worktree.
    auto own = canonical_or_empty(root);
    if (own.empty())
        own = root;
    auto paths = branch_worktree_paths(root, project_git::GitReadBudget::fresh());
    if (!paths)
        return std::unexpected(paths.error());
    auto found = paths->find(name);
    if (found == paths->end())
        return false;
    // A worktree whose folder is gone still holds its branch: the empty path is never the root.
    return !same_folder(canonical_or_empty(found->second), own);
}

std::expected<GitWorkspaceSnapshot, std::string> branch_sync(const fs::path& cwd, const std::string& name, bool create,
    const std::string& expected_head_oid, const std::string& expected_branch, const GitWorkspaceLimits& limits)
{
    auto root = open_mutation_root(cwd, limits);
    if (!root)
        return std::unexpected(root.error());
    if (auto allowed = ensure_branch_change_allowed(*root, expected_head_oid, expected_branch); !allowed)
        return std::unexpected(allowed.error());
    if (auto clean = ensure_clean_worktree(*root); !clean)
        return std::unexpected(clean.error());
    if (auto valid = check_branch_name(*root, name); !valid)
        return std::unexpected(valid.error());
    auto elsewhere = branch_in_other_worktree(*root, name);
    if (!elsewhere)
        return std::unexpected(elsewhere.error());
    if (*elsewhere)
        return std::unexpected(fmt::format("Branch {} is checked out in another worktree", name));

    // show-ref --verify wants the full ref path. "topic" becomes "refs/heads/topic", so a tag
    // called "topic" does not count as the branch.
    auto ref = fmt::format("refs/heads/{}", name);
    if (create) {
        if (project_git::optional_git_stdout(*root, { "show-ref", "--verify", ref }))
            return std::unexpected(fmt::format("Branch {} already exists", name));
        // No start point is given, so the new branch begins at HEAD, the commit that was matched
        // against expected_head_oid above.
        if (auto switched = run_checkout(*root, { "checkout", "--no-overwrite-ignore", "-b", name }, limits); !switched)
            return std::unexpected(switched.error());
    } else {
        // Left to itself, checkout would also accept a tag or commit id, or create a local branch
        // from a remote-tracking one. --no-overwrite-ignore below makes it stop rather than
        // replace an ignored file, which the clean check does not see.
        if (!project_git::git_stdout(*root, { "show-ref", "--verify", ref }))
            return std::unexpected(fmt::format("Branch {} does not exist", name));
        if (auto switched = run_checkout(*root, { "checkout", "--no-overwrite-ignore", name }, limits); !switched)
            return std::unexpected(switched.error());
    }
    // The checkout has already happened at this point, so an error returned from here does not
    // mean the branch stayed the same.
    return refresh_after_mutation(*root, cwd, limits);
}

}
