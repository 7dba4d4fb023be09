/*
 * Puts one path, or both ends of the staged rename it belongs to, back to the commit HEAD names,
 * in two rounds. The preview inspects the path, sorts its members by whether HEAD has them, and
 * trades the inspection for a token. The revert redeems that token, inspects again from scratch
 * and goes on only when the two inspections are equal. It then resets the index entries of every
 * member and, after that, rewrites the working copies of the members HEAD has.
 */
#include "git/git_workspace/revert.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "git/git_workspace/stage.hpp"

namespace tavrin_vazi_lib::git_workspace {

namespace {

namespace fs = std::filesystem;

// A listing whose output reaches this many bytes is refused, so 65,535 is the longest accepted.
constexpr std::size_t listing_cap = 65'536;
constexpr std::chrono::seconds listing_time { 120 };
constexpr std::chrono::seconds hashing_time { 120 };

// Treats a failed run and an empty answer alike, and the caller decides what a missing value
// means: no HEAD commit is a refusal, while no branch is kept as a detached HEAD.
std::optional<std::string> revert_present_output(const fs::path& root, const std::vector<std::string>& arguments)
{
    auto output = project_git::git_stdout(root, arguments);
    if (!output || output->empty())
        return std::nullopt;
    return std::move(*output);
}

/// One listing of `paths`: its raw output, or `failed` when Git failed or the cap was reached.
std::expected<std::string, std::string> revert_listing(const fs::path& root, std::vector<std::string> arguments,
    const std::vector<std::string>& paths, const char* failed)
{
    // A global Git option has to stand before the subcommand. It makes Git take each path as
    // spelled; otherwise a file named `*.txt` would also select its neighbours.
    arguments.insert(arguments.begin(), "--literal-pathspecs");
    arguments.emplace_back("--");
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    auto run = run_bounded_git(root, arguments, listing_time, listing_cap, DisablePrompts::No, ClearAskpass::No);
    if (!run)
        return std::unexpected(run.error());
    // Part of a listing would make members look missing from HEAD or the index, so output that may
    // have been cut is refused as a whole.
    if (!run->status.success() || run->truncated || run->stdout.size() >= listing_cap)
        return std::unexpected(failed);
    return std::move(run->stdout);
}

bool revert_lists(const std::vector<std::string>& list, std::string_view value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::string revert_joined(const GitCommandOutput& first, const GitCommandOutput& second, std::string GitCommandOutput::* stream)
{
    return first.*stream + second.*stream;
}

}

// The lists are compared in order. The raw staged entries carry modes, object ids and stage
// numbers, so staging other contents under the same name counts as a change.
bool RevertInspection::same_as(const RevertInspection& other) const
{
    return same_folder(root, other.root) && same_folder(common_dir, other.common_dir) && path == other.path
        && paths == other.paths && restore_paths == other.restore_paths && preserved_paths == other.preserved_paths
        && head_oid == other.head_oid && branch == other.branch && staged_entries == other.staged_entries
        && identities == other.identities;
}

nlohmann::ordered_json to_json(const RevertPreview& preview)
{
    nlohmann::ordered_json json;
    json["token"] = preview.token;
    json["paths"] = preview.paths;
    json["restorePaths"] = preview.restore_paths;
    json["preservedPaths"] = preview.preserved_paths;
    json["headOid"] = preview.head_oid;
    json["branch"] = preview.branch ? nlohmann::ordered_json(*preview.branch) : nlohmann::ordered_json(nullptr);
    return json;
}

std::expected<RevertInspection, std::string> inspect_revert_path(
    const fs::path& cwd, const std::string& path, const GitWorkspaceLimits& limits)
{
    auto root = open_mutation_root(cwd, limits);
    if (!root)
        return std::unexpected(root.error());
    if (auto checked = check_revert_path(*root, path); !checked)
        return std::unexpected(checked.error());
    auto head = revert_present_output(*root, { "rev-parse", "--verify", "HEAD" });
    if (!head)
        return std::unexpected("This repository has no saved commit to restore. Use Unstage to keep its initial files.");
    auto branch = revert_present_output(*root, { "symbolic-ref", "--short", "-q", "HEAD" });
    auto common = project_git::git_common_dir_with_read(project_git::GitReadBudget::fresh(), *root);
    if (!common)
        return std::unexpected(common.error());
    std::error_code error;
    auto common_dir = fs::canonical(*common, error);
    if (error)
        return std::unexpected(fmt::format("Could not resolve the Git common directory: {}", error.message()));
    auto paths = staged_renames(*root, path, limits);
    if (!paths)
        return std::unexpected(paths.error());

    // Each entry reads mode, object id and stage, then a tab and the path, and ends with a NUL, so
    // names with line breaks come through unquoted.
    auto staged = revert_listing(
        *root, { "-c", "core.fsmonitor=false", "ls-files", "--stage", "-z" }, *paths, "Could not inspect the staged files to revert. Refresh and try again.");
    if (!staged)
        return std::unexpected(staged.error());
    auto saved = revert_listing(*root, { "ls-tree", "--name-only", "-z", *head }, *paths,
        "Could not inspect the saved files to restore. Refresh and try again.");
    if (!saved)
        return std::unexpected(saved.error());
    if (staged->empty() && saved->empty())
        return std::unexpected("This file is not tracked by Git. Revert does not delete untracked files.");

    std::vector<std::string> saved_set;
    for (auto piece : nul_separated(*saved)) {
        if (!utf8::is_valid(piece))
            return std::unexpected("A saved Git path is not valid Unicode. Use Unstage instead.");
        saved_set.emplace_back(piece);
    }
    std::vector<std::string> staged_set;
    for (auto piece : nul_separated(*staged)) {
        auto tab = piece.find('\t');
        if (tab == std::string_view::npos)
            return std::unexpected("Git returned an unreadable staged file list");
        auto name = piece.substr(tab + 1);
        if (!utf8::is_valid(name))
            return std::unexpected("A staged Git path is not valid Unicode. Use Unstage instead.");
        staged_set.emplace_back(name);
    }

    RevertInspection inspection;
    // For a staged rename of `a` to `b`, HEAD has only `a`: `a` is restored, and `b` is preserved,
    // so it leaves the index but keeps its working copy.
    for (const auto& member : *paths)
        (revert_lists(saved_set, member) ? inspection.restore_paths : inspection.preserved_paths).push_back(member);
    for (const auto& member : *paths) {
        // Identities are pushed in the order of `paths`; the next loop relies on that when it
        // looks up `identities[at]`.
        auto identity = working_file_identity(*root, member, hashing_time);
        if (!identity)
            return std::unexpected(identity.error());
        inspection.identities.push_back(std::move(*identity));
    }
    for (std::size_t at = 0; at < paths->size(); ++at) {
        const auto& member = (*paths)[at];
        bool absent = std::holds_alternative<AbsentFile>(inspection.identities[at]);
        // In HEAD, gone from the index, yet on disk: for example `git rm a`, and then a new `a`
        // was written. Git no longer tracks that file, and the working step would write HEAD's
        // version over it.
        if (revert_lists(saved_set, member) && !revert_lists(staged_set, member) && !absent)
            return std::unexpected(fmt::format("The deleted path {} has been recreated. Revert would overwrite that file; "
                                               "move or preserve it before trying again.",
                member));
        // HEAD has no version of this member and the working file is gone, so dropping the index
        // entry would lose the staged contents.
        if (revert_lists(inspection.preserved_paths, member) && absent)
            return std::unexpected("This newly staged file has no working copy. Its contents remain in the index; restore "
                                   "the working copy or export the staged contents before unstaging. Unstage cannot "
                                   "recover a missing working file. Nothing was reverted.");
    }
    // Past this point at least one path goes to the working step, which Git would refuse without a
    // path.
    if (inspection.restore_paths.empty())
        return std::unexpected("This is a newly added or copied file with no committed version to restore. Use Unstage to "
                               "keep its working contents; Revert does not delete new files.");
    // Takes the commit and branch read at the start, so it has to run before they are moved into
    // the result below.
    if (auto checked = ensure_expected_checkout(*root, head, branch); !checked)
        return std::unexpected(checked.error());

    inspection.root = std::move(*root);
    inspection.common_dir = std::move(common_dir);
    inspection.path = path;
    inspection.paths = std::move(*paths);
    inspection.head_oid = std::move(*head);
    inspection.staged_entries = std::move(*staged);
    inspection.branch = std::move(branch);
    return inspection;
}

std::expected<RevertPreview, std::string> revert_preview_sync(
    RevertConfirmations& confirmations, const fs::path& cwd, const std::string& path, const GitWorkspaceLimits& limits)
{
    auto inspection = inspect_revert_path(cwd, path, limits);
    if (!inspection)
        return std::unexpected(inspection.error());
    // The shown fields are copied first, because issuing the token moves the inspection into the
    // confirmations.
    RevertPreview preview { {}, inspection->paths, inspection->restore_paths, inspection->preserved_paths,
        inspection->head_oid, inspection->branch };
    auto token = confirmations.single_path().issue(confirmations.new_token(), std::move(*inspection));
    if (!token)
        return std::unexpected(token.error());
    preview.token = std::move(*token);
    return preview;
}

std::expected<GitCommandOutput, std::string> revert_sync(RevertConfirmations& confirmations, const fs::path& cwd,
    const std::string& path, const std::string& token, const GitWorkspaceLimits& limits)
{
    auto redeemed = confirmations.single_path().redeem(token);
    if (!redeemed)
        return std::unexpected(redeemed.error());
    auto* kept = std::get_if<RevertInspection>(&*redeemed);
    if (!kept)
        return std::unexpected(path_changed_during_confirmation_sentence);
    auto fresh = inspect_revert_path(cwd, path, limits);
    if (!fresh)
        return std::unexpected(fresh.error());
    if (!fresh->same_as(*kept))
        return std::unexpected(path_changed_during_confirmation_sentence);

    const auto& root = fresh->root;
    // Names the compared commit by its id and not as HEAD, so both steps restore from the same
    // commit even if the branch moves between them.
    auto source = "--source=" + fresh->head_oid;
    // Every member is reset here. One that the commit lacks loses its index entry, which turns a
    // rename's destination into an untracked file; `--staged` alone touches no working file.
    std::vector<std::string> index_step { "--literal-pathspecs", "restore", source, "--staged", "--" };
    index_step.insert(index_step.end(), fresh->paths.begin(), fresh->paths.end());
    auto index = run_workspace_git(root, index_step, limits);
    if (!index)
        return std::unexpected(fmt::format("Revert did not finish resetting the selected index paths: {}\nGit may have "
                                           "changed staging, but this step does not remove working files. Refresh and "
                                           "inspect before trying again.",
            index.error()));
    // Only members HEAD has are named, since the commit holds no contents for the others. For a
    // rename of `a` to `b`, this step writes `a` and leaves `b` alone.
    std::vector<std::string> working_step { "--literal-pathspecs", "restore", source, "--worktree", "--" };
    working_step.insert(working_step.end(), fresh->restore_paths.begin(), fresh->restore_paths.end());
    auto working = run_workspace_git(root, working_step, limits);
    // Nothing is rolled back: the index step has already taken effect, which the sentence has to
    // tell the user.
    if (!working)
        return std::unexpected(fmt::format("Revert reset the selected index paths, but restoring committed working files "
                                           "did not finish: {}\nSome tracked paths may have changed. New and "
                                           "renamed-destination contents were not selected for removal. Refresh and "
                                           "inspect before trying again.",
            working.error()));
    return GitCommandOutput { revert_joined(*index, *working, &GitCommandOutput::stdout),
        revert_joined(*index, *working, &GitCommandOutput::stderr) };
}

}
