/*
 * Records a commit from the Git tab and reports where HEAD ended up. commit_sync checks the
 * message and the expected checkout, stages everything unless only staged changes are wanted, and
 * notes HEAD and the branch just before it runs the commit. It reads both again afterwards,
 * because hooks run inside the commit and can fail late or move the checkout. to_json turns the
 * result into the command's reply.
 */
#include "git/git_workspace/commit.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "git/project_git/git_identity.hpp"

namespace tavrin_vazi_lib::git_workspace {

namespace {

namespace fs = std::filesystem;

/// A plain read's trimmed answer; nothing when Git failed or printed nothing.
std::optional<std::string> commit_read(const fs::path& root, const std::vector<std::string>& arguments)
{
    // Failure and empty output both become nullopt, so use this only where the reason for a
    // failure does not matter.
    auto output = project_git::git_stdout(root, arguments);
    if (!output || output->empty())
        return std::nullopt;
    return std::move(*output);
}

// The -c options stand before "commit" because they belong to git itself; they hold for this one
// run and write nothing to the repository's configuration.
std::vector<std::string> commit_arguments(const fs::path& root, const std::string& message)
{
    // git config reads the user's global settings as well as the repository's, so a global
    // identity counts as configured. A value that is set but empty does not.
    bool configured = commit_read(root, { "config", "user.name" }) && commit_read(root, { "config", "user.email" });
    if (configured)
        return { "commit", "-m", message };
    // Both, even when one of them is configured: the commit is then the application's own.
    return { "-c", fmt::format("user.name={}", project_git::application_commit_name), "-c",
        fmt::format("user.email={}", project_git::workspace_commit_email), "commit", "-m", message };
}

std::string branch_text(const std::optional<std::string>& branch)
{
    // Worded to fit the sentence in commit_sync: "changed from main to a detached checkout".
    return branch ? *branch : "a detached checkout";
}

}

nlohmann::ordered_json to_json(const GitCommitOutput& output)
{
    nlohmann::ordered_json json;
    json["headOid"] = output.head_oid;
    // The key is written even on a detached HEAD, as null, so the reader can rely on its presence.
    json["branch"] = output.branch ? nlohmann::ordered_json(*output.branch) : nlohmann::ordered_json(nullptr);
    json["stdout"] = output.stdout;
    json["stderr"] = output.stderr;
    return json;
}

std::expected<GitCommitOutput, std::string> commit_sync(const fs::path& cwd, const std::string& message,
    bool staged_only, const std::optional<std::string>& expected_head_oid,
    const std::optional<std::string>& expected_branch, const GitWorkspaceLimits& limits)
{
    // Checked before any Git run, so a blank message leaves the index untouched.
    auto trimmed = std::string(utf8::trim_white_space(message));
    if (trimmed.empty())
        return std::unexpected("Enter a commit message");
    auto root = open_mutation_root(cwd, limits);
    if (!root)
        return std::unexpected(root.error());
    // Has to come before the staging below; otherwise a checkout that is not the expected one
    // would already have its index changed.
    if (auto checked = ensure_expected_checkout(*root, expected_head_oid, expected_branch); !checked)
        return std::unexpected(checked.error());

    GitCommandOutput staging;
    if (!staged_only) {
        // --all stages new, changed and deleted files. If the commit then fails, they stay staged.
        auto staged = run_workspace_git(*root, { "add", "--all" }, limits);
        if (!staged)
            return std::unexpected(staged.error());
        staging = std::move(*staged);
    }

    auto arguments = commit_arguments(*root, trimmed);
    // Read as late as possible, so that a difference found afterwards points to the commit run. It
    // is empty before the first commit.
    auto head_before = commit_read(*root, { "rev-parse", "--verify", "HEAD" });
    auto branch_before = commit_read(*root, { "symbolic-ref", "--short", "-q", "HEAD" });
    auto committed = run_workspace_git(*root, arguments, limits);
    if (!committed) {
        // A hook may fail after the commit was written.
        auto head_after = commit_read(*root, { "rev-parse", "--verify", "HEAD" });
        // An empty head_before differs from any id, so a first commit that was written before the
        // failure is noticed too. If the ids are equal, nothing was committed and Git's error is
        // enough.
        if (head_after && head_after != head_before) {
            return std::unexpected(fmt::format("{}\n\nHEAD is now {}. A commit may already have been saved. Refresh "
                                               "and inspect it before trying another commit.",
                committed.error(), *head_after));
        }
        return std::unexpected(committed.error());
    }

    // Read without commit_read, because here the error text is needed for the answer.
    auto head_after = project_git::git_stdout(*root, { "rev-parse", "--verify", "HEAD" });
    if (!head_after)
        return std::unexpected(head_after.error());
    auto branch_after = commit_read(*root, { "symbolic-ref", "--short", "-q", "HEAD" });
    // Two empty values are equal, so a commit on a detached HEAD passes. A hook that moves from
    // main to topic ends here, although the commit may exist.
    if (branch_after != branch_before) {
        return std::unexpected(fmt::format("The checked-out branch changed from {} to {} while Git was committing. "
                                           "HEAD is now {}. A commit may already have been saved. Refresh and inspect "
                                           "it before pushing or trying another commit.",
            branch_text(branch_before), branch_text(branch_after), *head_after));
    }
    // Staging output comes first, joined to the commit's with no separator; with staged_only it is
    // empty.
    return GitCommitOutput { std::move(*head_after), std::move(branch_after), staging.stdout + committed->stdout,
        staging.stderr + committed->stderr };
}

}
