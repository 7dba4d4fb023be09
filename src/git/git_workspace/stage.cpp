/*
 * Stages or unstages one path or the whole checkout by running Git in the repository root. The
 * root, the expected checkout and the path are checked in that order before anything is changed.
 * Unstaging then depends on the history: without a commit the paths are removed from the index,
 * otherwise they are reset to HEAD, together with the other side of a staged rename.
 */
#include "git/git_workspace/stage.hpp"

#include <string_view>

#include "base/utf8.hpp"

namespace tavrin_vazi_lib::git_workspace {

namespace {

namespace fs = std::filesystem;

/// The non-empty fields of Git's NUL-separated output.
std::vector<std::string_view> nul_fields(std::string_view text)
{
    // The fields are views into `text`, which must outlive them.
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        auto end = text.find('\0');
        auto field = text.substr(0, end);
        if (!field.empty())
            fields.push_back(field);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return fields;
}

// Resolving HEAD fails on a branch that has no commit yet, and any other failure of the read also
// counts as no commit.
bool has_commit(const fs::path& root)
{
    auto head = project_git::git_stdout(root, { "rev-parse", "--verify", "HEAD" });
    return head && !head->empty();
}

}

bool is_repository_relative(std::string_view path)
{
    if (path.empty() || path.starts_with('/') || path.find('\0') != std::string_view::npos)
        return false;
    while (true) {
        auto slash = path.find('/');
        // Whole components are compared, so "a/../b" is refused while "..a/b" passes.
        if (path.substr(0, slash) == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        path.remove_prefix(slash + 1);
    }
}

std::expected<std::vector<std::string>, std::string> staged_renames(
    const fs::path& root, const std::string& path, const GitWorkspaceLimits& limits)
{
    auto run = run_bounded_git(root, { "diff", "--cached", "--name-status", "-z", "--find-renames", "--no-ext-diff" },
        limits.mutation_time, limits.mutation_output, DisablePrompts::No, ClearAskpass::No);
    if (!run)
        return std::unexpected(run.error());
    // A truncated list could hide the rename that `path` belongs to, and only one side would then
    // be unstaged.
    if (!run->status.success() || run->truncated)
        return std::unexpected("Could not inspect staged renames. Refresh or use Unstage all changes.");
    auto fields = nul_fields(run->stdout);
    // Records differ in width: "R100", old name, new name takes three fields, while "M", name
    // takes two. Stepping by the wrong width would read a name as a status.
    for (std::size_t at = 0; at < fields.size();) {
        auto status = fields[at];
        if (at + 1 >= fields.size())
            return std::unexpected("Git returned an unreadable staged file list");
        if (status.starts_with('R') || status.starts_with('C')) {
            if (at + 2 >= fields.size())
                return std::unexpected("Git returned an unreadable staged rename");
            auto from = fields[at + 1];
            auto to = fields[at + 2];
            // A copy is stepped over without pairing, since its source is not removed by it and
            // can be unstaged alone.
            if (status.starts_with('R') && (path == from || path == to)) {
                if (!utf8::is_valid(from) || !utf8::is_valid(to))
                    return std::unexpected("This rename contains a non-Unicode path. Use Unstage all changes.");
                return std::vector<std::string> { std::string(from), std::string(to) };
            }
            at += 3;
        } else {
            at += 2;
        }
    }
    return std::vector<std::string> { path };
}

std::expected<GitCommandOutput, std::string> stage_sync(const fs::path& cwd, const std::optional<std::string>& path,
    bool unstage, const std::optional<std::string>& expected_head_oid, const std::optional<std::string>& expected_branch,
    const GitWorkspaceLimits& limits)
{
    auto root = open_mutation_root(cwd, limits);
    if (!root)
        return std::unexpected(root.error());
    // This has to come before any command that changes the index, so that a checkout that has
    // moved on is left alone.
    if (auto checked = ensure_expected_checkout(*root, expected_head_oid, expected_branch); !checked)
        return std::unexpected(checked.error());
    // Git runs in the root, so "." covers the whole repository.
    std::string target = path.value_or(".");
    if (path && !is_repository_relative(*path))
        return std::unexpected("Choose a file inside the Git repository");

    // Literal pathspecs: a name such as "*" or ":(top)a" is that file, never a pattern.
    if (!unstage)
        return run_workspace_git(*root, { "--literal-pathspecs", "add", "--all", "--", target }, limits);
    // The ignore-unmatch option below makes a path that is not in the index a success rather than
    // an error.
    if (!has_commit(*root)) {
        // Nothing to reset to: the paths leave the index, the work tree stays as it is.
        return run_workspace_git(
            *root, { "--literal-pathspecs", "rm", "-r", "--cached", "-f", "--ignore-unmatch", "--", target }, limits);
    }
    std::vector<std::string> paths { target };
    // "." already covers both sides of every rename, so no lookup is needed.
    if (target != ".") {
        auto renamed = staged_renames(*root, target, limits);
        if (!renamed)
            return std::unexpected(renamed.error());
        paths = std::move(*renamed);
    }
    std::vector<std::string> arguments { "--literal-pathspecs", "reset", "--" };
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    return run_workspace_git(*root, arguments, limits);
}

}
