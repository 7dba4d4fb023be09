/*
 * Merges an isolated worktree's managed branch into the branch checked out in the source project,
 * after proving on a preview that no ignored file would be lost. The job first compares the
 * project with what the user confirmed, then the merge proper checks both checkouts, records their
 * heads and merge settings, previews the merged tree and tests it against the files on disk. It
 * reads the recorded values again, moves the applied reference, merges and verifies the result.
 * The repeated reads matter because other programs can change the repository despite the
 * application's lock.
 */
#include "git/project_git/worktree_merge.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "git/git_workspace/bounded_git.hpp"
#include "git/project_git/checkpoint.hpp"
#include "git/project_git/checkpoint_restore.hpp"
#include "git/project_git/git_identity.hpp"
#include "git/project_git/git_read.hpp"
#include "git/project_git/worktree_apply.hpp"
#include "git/project_git/worktree_create.hpp"

namespace tavrin_vazi_lib::project_git {

namespace {

using namespace std::chrono_literals;

// Both callers of bounded refuse output that was cut off at the cap, so a partial list of ignored
// files is not mistaken for a complete one.
constexpr std::size_t preview_cap = 524288;
constexpr auto preview_limit = 30s;

constexpr const char* changed_confirmation
    = "The shared project changed since the merge confirmation. Review its branch and try again.";
constexpr const char* changed_during_preview = "The source or isolated branch changed while its merge was previewed. "
                                               "Nothing was merged; refresh and review the branches.";
constexpr const char* options_changed = "The repository's merge options changed while its merge was previewed. "
                                        "Nothing was merged; refresh and inspect the options.";
// Used once Git has reported a successful merge, so unlike the two preview messages it does not
// say that nothing was merged.
constexpr const char* changed_after_merge
    = "The checkout changed after the merge, possibly from a Git hook. The merge may already be complete; refresh "
      "and inspect the branches before continuing.";

// Empty text passes, so the caller has to check the length as well.
bool is_hex(std::string_view text)
{
    for (char byte : text) {
        bool digit = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
        if (!digit)
            return false;
    }
    return true;
}

// A value here means that Git ran, not that it succeeded: callers still have to look at the exit
// status and the truncated flag. Prompts and askpass are turned off, so Git does not wait for an
// answer nobody can give.
std::expected<git_workspace::GitRunOutput, std::string> bounded(
    const std::filesystem::path& root, const std::vector<std::string>& arguments)
{
    return git_workspace::run_bounded_git(root, arguments, preview_limit, preview_cap,
        git_workspace::DisablePrompts::Yes, git_workspace::ClearAskpass::Yes);
}

// On a detached HEAD there is no branch name, and -q makes Git fail quietly, so the result is
// empty.
std::optional<std::string> source_branch(const std::filesystem::path& root)
{
    return optional_git_stdout(root, { "symbolic-ref", "--short", "-q", "HEAD" });
}

// With --get-all, repeated settings come back on several lines. Two entries therefore do not equal
// plain "ort" and are refused by the caller, even if both say "ort".
std::optional<std::string> two_head_strategy(const std::filesystem::path& root)
{
    return optional_git_stdout(root, { "config", "--get-all", "pull.twohead" });
}

/// The merged tree of Git's preview, or the refusal that ends the merge.
std::expected<std::string, std::string> preview_merge(
    const std::filesystem::path& root, const std::string& source_head, const std::string& isolated_head)
{
    // This form of merge-tree computes the merge without touching the index or the working files.
    // It writes the resulting objects and prints the tree's id; --no-messages keeps explanatory
    // text out of that output. Conflicts give a non-zero exit status and so end in the refusal
    // below.
    auto run = bounded(root, { "merge-tree", "--write-tree", "--no-messages", source_head, isolated_head });
    if (!run)
        return std::unexpected(run.error());
    if (!run->status.success() || run->truncated) {
        auto error = utf8::lossy_text(run->stderr);
        // Git exits with 129 on a usage error, which is how a version whose merge-tree does not
        // know --write-tree responds.
        bool old_git = run->status == process::ExitStatus { process::ExitStatus::Kind::Exited, 129 }
            || error.find("not a git command") != std::string::npos;
        if (old_git)
            return std::unexpected("This Git version cannot safely preview branch merges. Update Git to 2.38 or "
                                   "later, or preserve ignored files and merge the branch manually. Nothing was merged.");
        return std::unexpected(fmt::format("Git could not safely preview this branch merge, or the merge has "
                                           "conflicts. Nothing was merged. {}",
            utf8::trim_white_space(error)));
    }
    if (!utf8::is_valid(run->stdout))
        return std::unexpected("Git returned an unreadable merge preview");
    auto tree = std::string(utf8::trim_white_space(run->stdout));
    // Object ids have 40 hexadecimal digits with SHA-1 and 64 with SHA-256. An additional line in
    // the output fails this test too, since a line break is not a hexadecimal digit.
    if ((tree.size() != 40 && tree.size() != 64) || !is_hex(tree))
        return std::unexpected("Git returned an invalid merge preview. Nothing was merged.");
    return tree;
}

/// Refuses a merged tree that would overwrite ignored files or replace a folder holding them.
std::expected<void, std::string> protect_ignored_files(
    const std::filesystem::path& root, const std::string& safety_tree, const std::string& merged_tree)
{
    // The safety tree stands for the source project's present files, the merged tree for those
    // after the merge. With a and b in the first and a and c in the second, b is removed and c is
    // new, so something ignored may already lie at c.
    auto safety_paths = list_checkpoint_files(root, safety_tree);
    if (!safety_paths)
        return std::unexpected(safety_paths.error());
    auto merged_paths = list_checkpoint_files(root, merged_tree);
    if (!merged_paths)
        return std::unexpected(merged_paths.error());
    auto merged_set = project_path_set(*merged_paths);
    std::vector<std::string> removed;
    for (const auto& path : *safety_paths) {
        if (!merged_set.contains(plain_path(path)))
            removed.push_back(path);
    }
    auto removed_set = project_path_set(removed);
    auto safety_set = project_path_set(*safety_paths);
    if (auto checked = check_replaceable_parents(root, *merged_paths, removed_set); !checked)
        return std::unexpected(checked.error());
    if (auto checked = check_ignored_overwrites(root, *merged_paths, safety_set, removed_set); !checked)
        return std::unexpected(checked.error());
    // A merged path that is a directory on disk would have to give way to a file, and everything
    // ignored inside it would go too.
    auto destinations = directory_destinations(root, *merged_paths);
    // This return is needed: with no path after "--", ls-files would list the ignored files of the
    // whole project and block merges that endanger none of them.
    if (destinations.empty())
        return {};
    // Literal pathspecs keep names containing "*" or "[" from acting as patterns. The options
    // select untracked files that the standard ignore rules match.
    std::vector<std::string> arguments { "--literal-pathspecs", "ls-files", "-z", "--others", "--ignored",
        "--exclude-standard", "--" };
    arguments.insert(arguments.end(), destinations.begin(), destinations.end());
    auto listed = bounded(root, arguments);
    if (!listed)
        return std::unexpected(listed.error());
    if (!listed->status.success() || listed->truncated)
        return std::unexpected("Could not safely inspect ignored files at merge destinations. Nothing was merged.");
    // One listed file is enough to refuse, so the output is tested for emptiness and its names are
    // not split.
    if (!listed->stdout.empty())
        return std::unexpected("The branch would replace a directory containing ignored files. Preserve those "
                               "files before merging; nothing was merged.");
    return {};
}

// The "-c" settings belong to git itself and must stand before the word "merge". They apply to
// this one call and leave the repository's configuration unchanged.
std::vector<std::string> merge_arguments(const std::filesystem::path& root, const std::string& isolated_head)
{
    auto name = optional_git_stdout(root, { "config", "user.name" });
    auto email = optional_git_stdout(root, { "config", "user.email" });
    std::vector<std::string> arguments;
    if (!name || !email) {
        // Both values are given, so a half-configured identity cannot mix with ours.
        arguments = { "-c", fmt::format("user.name={}", application_commit_name), "-c",
            fmt::format("user.email={}", application_commit_email) };
    }
    // --no-overwrite-ignore asks Git itself to stop at ignored files, as a second line of defence
    // behind the preview. --no-ff records a merge commit even where a fast-forward would do, and
    // --no-edit accepts the generated message without opening an editor.
    for (const char* argument : { "merge", "--no-overwrite-ignore", "--no-ff", "--no-edit" })
        arguments.emplace_back(argument);
    // The commit is given by id and not by branch name, so what gets merged is what was previewed,
    // even if the branch moves meanwhile.
    arguments.push_back(isolated_head);
    return arguments;
}

}

// sourceCommit is the source project's HEAD after the merge, not the one the merge started from.
nlohmann::ordered_json to_json(const WorktreeMergeResult& result)
{
    nlohmann::ordered_json json;
    json["isolatedHeadOid"] = result.isolated_head_oid;
    json["sourceCommit"] = result.source_commit;
    json["isolatedTree"] = result.isolated_tree;
    return json;
}

// Git takes the text between the first and the last dot of the key as the branch name, so a branch
// such as release.1 needs no escaping. Options set here would change the real merge but not the
// preview.
std::optional<std::string> branch_merge_options(const std::filesystem::path& root, const std::string& branch)
{
    return optional_git_stdout(root, { "config", "--get-all", fmt::format("branch.{}.mergeOptions", branch) });
}

std::vector<std::string> directory_destinations(const std::filesystem::path& root, const std::vector<std::string>& paths)
{
    std::vector<std::string> folders;
    for (const auto& path : paths) {
        auto full = root / path;
        struct stat info {};
        // lstat does not follow links, so a symbolic link to a directory is not counted as one.
        // Paths that do not exist, or cannot be examined, are left out.
        if (::lstat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            folders.push_back(path);
    }
    return folders;
}

// Without applied_ref the merge runs and no baseline is moved. The steps depend on their order: a
// recorded value is worth checking again only after the preview that used it, and the reference
// moves only once those checks have passed.
std::expected<WorktreeMergeResult, std::string> worktree_merge_branch_sync(const std::string& project_path,
    const std::string& worktree_path, const std::string& branch, const std::string& safety_id,
    const std::optional<std::string>& applied_ref)
{
    // Identify.
    auto project = checkpoint_repo(project_path);
    if (!project)
        return std::unexpected(project.error());
    auto worktree = checkpoint_repo(worktree_path);
    if (!worktree)
        return std::unexpected(worktree.error());
    if (auto owned = verify_worktree_owner(*project, *worktree); !owned)
        return std::unexpected(owned.error());
    if (!is_managed_branch(branch))
        return std::unexpected("That branch is not managed by Tavrin Zedi");
    if (auto checked = git_stdout(*worktree, { "check-ref-format", "--branch", branch }); !checked)
        return std::unexpected(checked.error());
    auto checked_out = git_stdout(*worktree, { "symbolic-ref", "--short", "-q", "HEAD" });
    if (!checked_out)
        return std::unexpected("The isolated worktree is not on a branch");
    // The worktree's HEAD is what gets merged further down, so it has to be the branch the caller
    // named; otherwise another branch's commits would be carried over.
    if (*checked_out != branch)
        return std::unexpected("The isolated worktree no longer has its recorded branch checked out");

    // Safety and cleanliness.
    auto safety_tree = require_current_safety_checkpoint(*project, safety_id);
    if (!safety_tree)
        return std::unexpected(safety_tree.error());
    // The v1 format stays stable for scripts, and the explicit untracked option overrides a user
    // setting that hides such files. Ignored files do not show up in this status, which is why
    // they get a check of their own later.
    const std::vector<std::string> porcelain { "status", "--porcelain=v1", "--untracked-files=all" };
    auto project_status = git_stdout(*project, porcelain);
    if (!project_status)
        return std::unexpected(project_status.error());
    if (!project_status->empty())
        return std::unexpected("Commit or remove the source project's working changes before merging");
    auto worktree_status = git_stdout(*worktree, porcelain);
    if (!worktree_status)
        return std::unexpected(worktree_status.error());
    if (!worktree_status->empty())
        return std::unexpected("Commit the isolated worktree's changes before merging its branch");

    // Record.
    auto isolated_head = git_stdout(*worktree, { "rev-parse", "--verify", "HEAD" });
    if (!isolated_head)
        return std::unexpected(isolated_head.error());
    // The tree is read from the recorded commit and not from HEAD again, so the two ids in the
    // result belong together.
    auto isolated_tree = git_stdout(*worktree, { "rev-parse", "--verify", *isolated_head + "^{tree}" });
    if (!isolated_tree)
        return std::unexpected(isolated_tree.error());
    auto source_head = git_stdout(*project, { "rev-parse", "--verify", "HEAD" });
    if (!source_head)
        return std::unexpected(source_head.error());
    auto source = source_branch(*project);
    auto merge_options = source ? branch_merge_options(*project, *source) : std::nullopt;
    auto two_head = two_head_strategy(*project);
    // merge-tree previews with the "ort" strategy, so its tree predicts the real merge only if
    // that uses "ort" as well. An unset pull.twohead passes, a different value does not, and
    // branch merge options are refused whatever they say.
    if (merge_options || (two_head && *two_head != "ort"))
        return std::unexpected("This repository configures additional merge options or a custom strategy that "
                               "cannot be safely previewed. Preserve ignored files and merge this branch manually.");

    // Preview and protect ignored files.
    auto merged_tree = preview_merge(*project, *source_head, *isolated_head);
    if (!merged_tree)
        return std::unexpected(merged_tree.error());
    if (auto kept = protect_ignored_files(*project, *safety_tree, *merged_tree); !kept)
        return std::unexpected(kept.error());

    // Check again.
    if (auto again = require_current_safety_checkpoint(*project, safety_id); !again)
        return std::unexpected(again.error());
    // A read that fails gives an empty optional, which differs from the recorded id and so counts
    // as a change. The branch is compared as an optional on both sides, so a HEAD that was
    // detached before and still is counts as unchanged.
    if (optional_git_stdout(*project, { "rev-parse", "--verify", "HEAD" }) != *source_head
        || source_branch(*project) != source
        || optional_git_stdout(*worktree, { "rev-parse", "--verify", "HEAD" }) != *isolated_head)
        return std::unexpected(changed_during_preview);
    // Branch options present at the first look have already led to a refusal, so finding some now
    // means they are new. The strategy is compared with its earlier value, so even a step from
    // unset to "ort" ends the merge.
    if ((source && branch_merge_options(*project, *source)) || two_head_strategy(*project) != two_head)
        return std::unexpected(options_changed);

    // Move the applied baseline.
    std::optional<std::string> previous;
    if (applied_ref) {
        // An empty previous value means the reference did not resolve before; it is kept so that a
        // failed merge can put the old state back. Moving the reference first means a failed
        // update stops before merging, instead of leaving a finished merge with an outdated
        // baseline.
        previous = optional_git_stdout(*project, { "rev-parse", "--verify", *applied_ref });
        if (auto moved = git_stdout(*project, { "update-ref", *applied_ref, *isolated_tree }); !moved)
            return std::unexpected(moved.error());
    }

    // Merge.
    auto merged = run_git(*project, merge_arguments(*project, *isolated_head));
    // This branch handles Git giving no result at all; a merge that ran and was refused or hit
    // conflicts is handled by the status check that follows.
    if (!merged) {
        // Without a merge the reference must not claim the branch's tree was carried over.
        if (applied_ref)
            restore_applied_ref(*project, *applied_ref, previous);
        return std::unexpected(merged.error());
    }
    if (!merged->status.success()) {
        // Both checkouts were required to be clean, so the abort has no uncommitted work to mix
        // with the conflict. Its own result is ignored: if Git refused before starting, there is
        // no merge to abort.
        auto error = trimmed_git_text(merged->stderr);
        (void)run_git(*project, { "merge", "--abort" });
        if (applied_ref)
            restore_applied_ref(*project, *applied_ref, previous);
        if (error.empty())
            return std::unexpected("The branch could not be merged cleanly");
        return std::unexpected(std::move(error));
    }

    // Verify.
    auto new_head = git_stdout(*project, { "rev-parse", "--verify", "HEAD" });
    // From here on the merge has succeeded, so an error no longer restores the applied reference;
    // the branch's tree really was carried over.
    if (!new_head)
        return std::unexpected(new_head.error());
    if (source_branch(*project) != source)
        return std::unexpected(changed_after_merge);
    // Both recorded heads must be contained in the new HEAD, which shows that a hook did not move
    // it elsewhere. Git counts a commit as its own ancestor, so a branch that was already merged,
    // leaving HEAD where it was, passes too.
    for (const auto& ancestor : { *source_head, *isolated_head }) {
        auto contained = run_git(*project, { "merge-base", "--is-ancestor", ancestor, *new_head });
        if (!contained)
            return std::unexpected(contained.error());
        if (!contained->status.success())
            return std::unexpected(changed_after_merge);
    }
    return WorktreeMergeResult { std::move(*isolated_head), std::move(*new_head), std::move(*isolated_tree) };
}

// Guards the time between the user's confirmation and this run. If the source was confirmed at one
// commit and another has been added since, the ids differ and the merge is refused before the
// longer checks begin.
std::expected<WorktreeMergeResult, std::string> worktree_merge_job(const std::string& thread_id,
    const std::string& project_path, const std::string& worktree_path, const std::string& branch,
    const std::string& safety_id, const std::string& expected_source_branch,
    const std::string& expected_source_head_oid)
{
    auto root = checkpoint_repo(project_path);
    if (!root)
        return std::unexpected(root.error());
    auto on_branch = git_stdout(*root, { "symbolic-ref", "--short", "-q", "HEAD" });
    // A detached HEAD makes the command fail and gets the same refusal as a different branch,
    // since either way the confirmation no longer fits.
    if (!on_branch || on_branch->empty() || *on_branch != expected_source_branch)
        return std::unexpected(changed_confirmation);
    auto head = git_stdout(*root, { "rev-parse", "--verify", "HEAD" });
    if (!head || head->empty() || *head != expected_source_head_oid)
        return std::unexpected(changed_confirmation);
    auto applied_ref = worktree_applied_ref(thread_id);
    if (!applied_ref)
        return std::unexpected(applied_ref.error());
    // The paths are passed on as received, and the callee resolves and checks them again. This
    // caller supplies a reference, so the baseline moves together with the merge.
    return worktree_merge_branch_sync(project_path, worktree_path, branch, safety_id, *applied_ref);
}

}
