/*
 * Runs a chain of refusals first, then two phases that treat failure differently. Until the folder
 * is gone, a failed check or Git command ends the job with an error string; after that, problems
 * go into the record's branch_delete_error, so the caller still learns that the folder was
 * removed. The branch tip is read before the folder step and again after it, and the branch is
 * deleted only when both reads agree. One deadline is handed to the Git calls of all steps. A
 * request whose folder is already missing takes a separate path that must name the commit it
 * expects.
 */
#include "git/project_git/worktree_remove.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>

#include <fmt/format.h>

#include "base/file_handle.hpp"
#include "git/project_git/worktree_apply.hpp"
#include "git/project_git/worktree_create.hpp"

namespace tavrin_vazi_lib::project_git {

namespace {

// Covers the whole job, not one command: worktree_remove_sync turns it into a single deadline, so
// a slow early step leaves less time for later ones.
constexpr auto removal_time = std::chrono::seconds(120);
constexpr const char* invalid_path = "The managed worktree path is invalid";

// Accepts the two full lengths Git writes, 40 digits for SHA-1 and 64 for SHA-256. An abbreviated
// id such as "1a2b3c4" fails on its length.
bool is_full_object_id(std::string_view text)
{
    if (text.size() != 40 && text.size() != 64)
        return false;
    for (char byte : text) {
        bool digit = (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'f') || (byte >= 'A' && byte <= 'F');
        if (!digit)
            return false;
    }
    return true;
}

/// Whether `inner` lies strictly below `outer`, both canonical.
bool strictly_inside(const std::filesystem::path& inner, const std::filesystem::path& outer)
{
    // Compares whole path parts, so "/w/ab" is not inside "/w/a", which a plain string prefix test
    // would accept.
    auto walk = inner.begin();
    for (const auto& part : outer) {
        if (part.empty())
            continue;
        while (walk != inner.end() && walk->empty())
            ++walk;
        if (walk == inner.end() || *walk != part)
            return false;
        ++walk;
    }
    // All of `outer` has matched here. One more non-empty part puts `inner` deeper: "/w/a" passes
    // for "/w", while "/w" itself leaves nothing and fails, so the managed folder can't be removed
    // as if it were a worktree.
    for (; walk != inner.end(); ++walk) {
        if (!walk->empty())
            return true;
    }
    return false;
}

// With `exists` set, the path is fully canonical; otherwise only its parent is, with the missing
// name appended. The flag decides between folder removal and retained branch cleanup.
struct Candidate {
    std::filesystem::path path;
    bool exists = false;
};

/// Where the worktree path leads, judged without following a final symbolic link.
std::expected<Candidate, std::string> removal_candidate(const std::string& worktree_path)
{
    // c_str() ends at the first NUL, so without this lstat would inspect a shorter path than the
    // one requested.
    if (worktree_path.find('\0') != std::string::npos)
        return std::unexpected(invalid_path);
    std::filesystem::path path(worktree_path);
    if (!path.is_absolute())
        return std::unexpected(invalid_path);
    for (const auto& part : path) {
        if (part == "..")
            return std::unexpected(invalid_path);
    }
    struct stat info {};
    std::error_code error;
    // A dangling link counts as present for lstat and then fails in canonical, so it is not
    // mistaken for a folder that is gone. A link that resolves yields its target, and that target
    // must lie inside the managed folder.
    if (::lstat(path.c_str(), &info) == 0) {
        auto canonical = std::filesystem::canonical(path, error);
        if (error)
            return std::unexpected(fmt::format("Could not open the isolated worktree: {}", error.message()));
        return Candidate { canonical, true };
    }
    // Only ENOENT means gone. A permission error proves nothing, and taking it as missing would
    // start branch cleanup for a worktree that may still be there.
    if (errno != ENOENT)
        return std::unexpected(fmt::format("Could not inspect the isolated worktree: {}", system_error_text(errno)));
    auto name = path.filename();
    if (name.empty() || !path.has_parent_path() || path.parent_path() == path)
        return std::unexpected(invalid_path);
    // canonical needs an existing path, so only the parent is resolved; the joined result can
    // still be compared with the canonical managed folder.
    auto parent = std::filesystem::canonical(path.parent_path(), error);
    if (error)
        return std::unexpected(fmt::format("Could not open the isolated worktree: {}", error.message()));
    return Candidate { parent / name, false };
}

// Callers tell three outcomes apart: an error, no value for no branch, and the tip's id. The full
// "refs/heads/" name keeps a tag of the same name from being read instead.
std::expected<std::optional<std::string>, std::string> branch_tip(
    CleanupDeadline deadline, const std::filesystem::path& root, const std::string& branch)
{
    return cleanup_git_optional_stdout(deadline, root, { "rev-parse", "--verify", "refs/heads/" + branch });
}

// Separates a finished removal from a failed one after Git has reported an error. An lstat failure
// other than ENOENT counts as still present.
bool path_is_gone(const std::string& worktree_path)
{
    struct stat info {};
    return ::lstat(worktree_path.c_str(), &info) != 0 && errno == ENOENT;
}

/// Removes the folder through Git once it is proven to be the project's clean worktree on
/// its branch. Answers a finished record when Git removed the folder but failed after.
std::expected<std::optional<WorktreeRemoval>, std::string> remove_folder(CleanupDeadline deadline,
    const std::filesystem::path& root, const WorktreeRemoveRequest& request,
    const std::optional<std::string>& starting_tip)
{
    // An expected tip belongs to retained cleanup, which assumes a missing folder. What stands at
    // the path now may be new, so nothing is removed.
    if (request.expected_retained_branch_oid)
        return std::unexpected("The worktree folder exists again. Review it before removing it.");
    auto worktree = cleanup_repository_root(deadline, request.worktree_path);
    if (!worktree)
        return std::unexpected(worktree.error());
    auto project_common = cleanup_common_dir(deadline, root);
    if (!project_common)
        return std::unexpected(project_common.error());
    auto worktree_common = cleanup_common_dir(deadline, *worktree);
    if (!worktree_common)
        return std::unexpected(worktree_common.error());
    // Linked worktrees of one repository share a common Git folder, and both paths are canonical,
    // so a difference means another repository.
    if (*project_common != *worktree_common)
        return std::unexpected("That worktree does not belong to the selected project");
    auto head = cleanup_git_stdout(deadline, *worktree, { "symbolic-ref", "--quiet", "HEAD" });
    if (!head)
        return std::unexpected(head.error());
    if (*head != "refs/heads/" + request.branch)
        return std::unexpected("The isolated worktree no longer has its recorded branch checked out");
    auto changes = cleanup_git_stdout(deadline, *worktree, { "status", "--porcelain=v1", "--untracked-files=all" });
    if (!changes)
        return std::unexpected(changes.error());
    // The status output above leaves ignored files out, yet removal would delete them too, so they
    // are listed separately. This call hands back the raw result, which is why the exit status is
    // checked here.
    auto ignored = run_cleanup_git(deadline, *worktree, { "ls-files", "-z", "--others", "--ignored", "--exclude-standard" });
    if (!ignored)
        return std::unexpected(ignored.error());
    if (!ignored->status.success())
        return std::unexpected("Could not inspect ignored worktree files");
    // `force` waives only this check; the repository and branch checks above still hold.
    if ((!changes->empty() || !ignored->stdout.empty()) && !request.force)
        return std::unexpected("The isolated worktree contains uncommitted, untracked, or ignored files");

    std::vector<std::string> arguments { "worktree", "remove" };
    // Without --force Git refuses modified or untracked files itself, which also catches a change
    // made after the status was read.
    if (request.force)
        arguments.emplace_back("--force");
    arguments.push_back(request.worktree_path);
    auto removed = cleanup_git_stdout(deadline, root, arguments);
    // No value sends the caller on to the branch phase, while a record ends the job.
    if (removed)
        return std::optional<WorktreeRemoval> {};
    if (!path_is_gone(request.worktree_path))
        return std::unexpected(removed.error());
    // The defaults already say that the folder is removed and the branch is not deleted. The
    // retained fields stay empty because the branch is not read again; the message carries the
    // earlier tip.
    WorktreeRemoval record;
    record.branch_delete_error = fmt::format(
        "The folder was removed, but Git did not finish its administrative cleanup. Current branch state could not "
        "be verified; the last observed tip was {}. Inspect it before retrying: {}",
        starting_tip.value_or("unavailable"), removed.error());
    return std::optional<WorktreeRemoval>(std::move(record));
}

/// The checks of retained branch cleanup, whose folder is already gone.
std::expected<void, std::string> check_retained_cleanup(CleanupDeadline deadline, const std::filesystem::path& root,
    const WorktreeRemoveRequest& request, const std::optional<std::string>& starting_tip)
{
    if (!request.expected_retained_branch_oid)
        return std::unexpected("The worktree folder is missing. Review its retained branch before retrying cleanup.");
    if (!request.thread_id || !is_full_object_id(*request.expected_retained_branch_oid))
        return std::unexpected("Retained branch cleanup needs its recorded thread and full commit identity.");
    if (!request.delete_branch || request.force)
        return std::unexpected("Retained branch cleanup requires safe deletion without force.");
    // A missing tip passes: the branch may be gone already, and the job then finishes the
    // remaining cleanup.
    if (starting_tip && *starting_tip != *request.expected_retained_branch_oid)
        return std::unexpected("The retained branch changed since removal. Review it before deleting it.");
    return check_branch_ownership(deadline, root, request.branch);
}

}

// Absent values are written as null rather than left out, so the same five keys are present in
// every answer.
nlohmann::ordered_json to_json(const WorktreeRemoval& removal)
{
    auto optional = [](const std::optional<std::string>& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json json;
    json["folderRemoved"] = removal.folder_removed;
    json["branchDeleted"] = removal.branch_deleted;
    json["retainedBranch"] = optional(removal.retained_branch);
    json["retainedBranchOid"] = optional(removal.retained_branch_oid);
    json["branchDeleteError"] = optional(removal.branch_delete_error);
    return json;
}

std::expected<std::filesystem::path, std::string> cleanup_repository_root(
    CleanupDeadline deadline, const std::filesystem::path& folder)
{
    if (folder.native().find('\0') != std::string::npos)
        return std::unexpected("Could not open the worktree folder: file name contained an unexpected NUL byte");
    std::error_code error;
    auto canonical = std::filesystem::canonical(folder, error);
    if (error)
        return std::unexpected(fmt::format("Could not open the worktree folder: {}", error.message()));
    auto top = cleanup_git_stdout(deadline, canonical, { "rev-parse", "--show-toplevel" });
    if (!top)
        return std::unexpected(top.error());
    // Resolves links in Git's answer, so that roots can be compared and joined as canonical paths.
    auto root = std::filesystem::canonical(std::filesystem::path(*top), error);
    if (error)
        return std::unexpected(fmt::format("Could not open the Git repository: {}", error.message()));
    return root;
}

std::expected<std::filesystem::path, std::string> cleanup_common_dir(
    CleanupDeadline deadline, const std::filesystem::path& folder)
{
    auto answer = cleanup_git_stdout(deadline, folder, { "rev-parse", "--git-common-dir" });
    if (!answer)
        return std::unexpected(answer.error());
    // Git may answer with a path relative to the folder it ran in: for "/p", ".git" becomes
    // "/p/.git". Without the join it would be resolved against this process's current folder.
    std::filesystem::path common = answer->starts_with('/') ? std::filesystem::path(*answer) : folder / *answer;
    std::error_code error;
    auto canonical = std::filesystem::canonical(common, error);
    if (error)
        return std::unexpected(fmt::format("Could not open the common Git directory: {}", error.message()));
    return canonical;
}

std::expected<WorktreeRemoval, std::string> worktree_remove_sync(
    const WorktreeRemoveRequest& request, const std::filesystem::path& managed_folder)
{
    auto deadline = std::chrono::steady_clock::now() + removal_time;
    auto root = cleanup_repository_root(deadline, request.project_path);
    if (!root)
        return std::unexpected(root.error());
    std::optional<std::string> applied_ref;
    if (request.thread_id) {
        // Worked out before anything is removed, so a thread id that gives no reference name ends
        // the job with the folder intact.
        auto name = worktree_applied_ref(*request.thread_id);
        if (!name)
            return std::unexpected(name.error());
        applied_ref = std::move(*name);
    }
    if (!is_managed_branch(request.branch))
        return std::unexpected("That branch is not managed by Tavrin Zedi");
    if (auto checked = cleanup_git_stdout(deadline, *root, { "check-ref-format", "--branch", request.branch }); !checked)
        return std::unexpected(checked.error());
    std::error_code error;
    auto managed = std::filesystem::canonical(managed_folder, error);
    if (error)
        return std::unexpected(fmt::format("Could not open Tavrin Zedi's worktree folder: {}", error.message()));
    auto candidate = removal_candidate(request.worktree_path);
    if (!candidate)
        return std::unexpected(candidate.error());
    if (!strictly_inside(candidate->path, managed))
        return std::unexpected("Tavrin Zedi will only remove worktrees it created in its managed folder");
    // Taken before the folder goes, as the baseline that shows whether the branch moved during
    // removal.
    auto starting_tip = branch_tip(deadline, *root, request.branch);
    if (!starting_tip)
        return std::unexpected(starting_tip.error());

    bool force = request.force;
    if (candidate->exists) {
        auto removed = remove_folder(deadline, *root, request, *starting_tip);
        if (!removed)
            return std::unexpected(removed.error());
        // Git removed the folder but failed afterwards, so the branch, the applied reference and
        // the registrations are left as they are for inspection.
        if (*removed)
            return std::move(**removed);
    } else {
        if (auto checked = check_retained_cleanup(deadline, *root, request, *starting_tip); !checked)
            return std::unexpected(checked.error());
        force = false;
    }

    // Branch phase: after the folder is gone, problems are reported, not answered.
    std::optional<std::string> message;
    // What the last read of the branch found; nothing when it found no branch.
    bool last_read_ok = true;
    std::optional<std::string> last_tip;
    auto current = branch_tip(deadline, *root, request.branch);
    if (!current) {
        message = fmt::format("Current branch state could not be verified; the last observed tip was {}: {}",
            starting_tip->value_or("unavailable"), current.error());
        last_read_ok = false;
    } else {
        last_tip = *current;
        if (request.delete_branch && *current) {
            // A branch that appeared or moved since the first read may hold commits nobody agreed
            // to drop. If it went from A to B, B is kept and reported as the retained tip.
            if (!*starting_tip || **starting_tip != **current) {
                message = "The isolated branch changed during removal; its new tip was retained.";
            } else {
                auto approved = **current;
                bool tip_deleted = false;
                auto deleted = delete_isolated_branch(deadline, *root, request.branch, approved, force, tip_deleted);
                if (!deleted)
                    message = deleted.error();
                // Read again even after a reported success, because the record follows what the
                // repository holds now, not what the deletion answered.
                auto again = branch_tip(deadline, *root, request.branch);
                if (!again) {
                    message = fmt::format("{}; the last observed tip was {}: {}. {}",
                        tip_deleted ? "The approved branch tip was deleted, but current branch state could not be verified"
                                    : "Branch cleanup could not be verified",
                        approved, again.error(), deleted ? std::string("Inspect the branch before retrying.") : deleted.error());
                    last_read_ok = false;
                    // The value still dates from before the deletion. Clearing it keeps the record
                    // from claiming either a retained or a deleted branch.
                    last_tip.reset();
                } else {
                    last_tip = *again;
                }
            }
        }
    }
    // Runs whatever became of the branch. A failure here is recorded only when no message is set,
    // so an earlier branch problem is not overwritten.
    if (applied_ref) {
        if (auto dropped = cleanup_git_stdout(deadline, *root, { "update-ref", "-d", *applied_ref }); !dropped && !message)
            message = fmt::format("Checkpoint cleanup did not finish: {}", dropped.error());
    }
    // Drops registrations whose folders no longer exist, which also covers a folder deleted
    // outside Git before retained cleanup.
    if (auto pruned = cleanup_git_stdout(deadline, *root, { "worktree", "prune" }); !pruned && !message)
        message = fmt::format("Worktree registration cleanup did not finish: {}", pruned.error());

    WorktreeRemoval removal;
    if (last_read_ok && last_tip) {
        removal.retained_branch = request.branch;
        removal.retained_branch_oid = *last_tip;
    }
    // Rests on the last read, not on who deleted the branch, so it is also true when the branch
    // was gone beforehand. It stays false when deletion was not requested or the read failed.
    removal.branch_deleted = request.delete_branch && last_read_ok && !last_tip;
    removal.branch_delete_error = std::move(message);
    return removal;
}

}
