/*
 * Builds the picture that automatic publishing starts from: which GitHub repository a project is
 * pinned to and which remote branch each local branch maps to. snapshot_sync opens the root,
 * chooses the remote from the checked-out branch, pins its address and then reads all local
 * branches. One read budget is passed through these steps. The first thing that does not fit ends
 * the snapshot with a pause, so a caller gets a complete picture or none. verify_publication takes
 * a new snapshot to detect changes.
 */
#include "git/git_publish/publish_snapshot.hpp"

#include <map>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "git/git_publish/ref_names.hpp"
#include "git/git_workspace/bounded_git.hpp"
#include "git/git_workspace/worktree_list.hpp"
#include "git/github/remote_url.hpp"

namespace tavrin_vazi_lib::git_publish {

namespace fs = std::filesystem;

// Errors from open_publish_root, github_binding_repository and checked_out_branches already carry
// this prefix, so snapshot_sync passes them on unchanged and wraps only the errors of the Git
// reads.
std::string paused(std::string_view sentence)
{
    return fmt::format("PAUSED: {}", sentence);
}

// Drops the line ending, including a carriage return, but keeps other white space and NUL bytes,
// which the branch list needs as separators. For example "a\r\n\n b" gives "a" and " b".
std::vector<std::string> non_blank_lines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The start may equal the size: after a final line break the last slice is empty and is
    // skipped as blank.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!utf8::trim_white_space(line).empty())
            lines.emplace_back(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
}

// Writes the same four keys that decode_binding requires, so a page can send the binding back
// unchanged with a publication.
nlohmann::ordered_json to_json(const GitPublishBinding& binding)
{
    nlohmann::ordered_json json;
    json["repository"] = binding.repository;
    json["remote"] = binding.remote;
    json["remoteUrl"] = binding.remote_url;
    json["commonDir"] = binding.common_dir;
    return json;
}

nlohmann::ordered_json to_json(const GitPublishSnapshot& snapshot)
{
    nlohmann::ordered_json json;
    json["binding"] = to_json(snapshot.binding);
    json["branches"] = nlohmann::ordered_json::array();
    for (const auto& branch : snapshot.branches) {
        nlohmann::ordered_json row;
        row["name"] = branch.name;
        row["headOid"] = branch.head_oid;
        row["remoteBranch"] = branch.remote_branch;
        row["checkedOut"] = branch.checked_out;
        json["branches"].push_back(std::move(row));
    }
    return json;
}

// Accepts a folder anywhere inside the worktree and answers its top: /work/app/src gives
// /work/app. Resolving links on the result as well gives one spelling per root, which the lock key
// depends on.
std::expected<fs::path, std::string> open_publish_root(const std::string& folder, const project_git::GitReadBudget& budget)
{
    // Comes before the path is used, because system calls would end the path at the first NUL.
    if (auto refused = git_workspace::refuse_nul_in_folder(folder); !refused)
        return std::unexpected(paused(refused.error()));
    std::error_code error;
    auto canonical = fs::canonical(fs::path(folder), error);
    if (error)
        return std::unexpected(paused(fmt::format("Could not open the project folder: {}", error.message())));
    auto top = project_git::read_git_stdout(budget, canonical, { "rev-parse", "--show-toplevel" });
    if (!top)
        return std::unexpected(paused(top.error()));
    auto root = fs::canonical(fs::path(*top), error);
    if (error)
        return std::unexpected(paused(fmt::format("Could not open the Git repository: {}", error.message())));
    return root;
}

// Both addresses must parse as GitHub and name the same repository, though one may be written
// differently from the other. The answer keeps the spelling of the fetch address.
std::expected<std::string, std::string> github_binding_repository(const std::string& fetch_url, const std::string& push_url)
{
    auto fetched = github::parse_github_repository(fetch_url);
    auto pushed = github::parse_github_repository(push_url);
    if (!fetched || !pushed)
        return std::unexpected(paused("Automatic publishing requires matching GitHub fetch and push URLs."));
    if (!equal_ignoring_ascii_case(*fetched, *pushed))
        return std::unexpected(paused("The remote fetch and push URLs point to different GitHub repositories."));
    return std::move(*fetched);
}

std::expected<std::set<std::string>, std::string> checked_out_branches(
    const fs::path& root, const project_git::GitReadBudget& budget)
{
    auto paths = git_workspace::branch_worktree_paths(root, budget);
    if (!paths)
        return std::unexpected(paused(fmt::format("Could not inspect repository worktrees: {}", paths.error())));
    std::set<std::string> names;
    for (const auto& [name, path] : *paths)
        names.insert(name);
    return names;
}

// Has two layers of results to tell apart in its probes: an outer error means that the read
// failed, an empty inner value that Git had nothing to report.
std::expected<GitPublishSnapshot, std::string> snapshot_sync(const std::string& folder)
{
    auto budget = project_git::GitReadBudget::fresh();
    auto root = open_publish_root(folder, budget);
    if (!root)
        return std::unexpected(root.error());
    auto common = project_git::git_common_dir_with_read(budget, *root);
    if (!common)
        return std::unexpected(paused(common.error()));
    GitPublishSnapshot snapshot;
    snapshot.binding.common_dir = utf8::lossy_text(common->string());

    auto branch = project_git::probe_git_stdout(budget, *root, { "symbolic-ref", "--short", "-q", "HEAD" });
    if (!branch)
        return std::unexpected(paused(branch.error()));
    // The fallback for a detached HEAD, and for a branch whose remote is not set or is set to
    // nothing.
    std::string remote = "origin";
    if (*branch) {
        auto configured = project_git::probe_git_stdout(budget, *root, { "config", "--get", "branch." + **branch + ".remote" });
        if (!configured)
            return std::unexpected(paused(configured.error()));
        if (*configured && !(*configured)->empty())
            remote = **configured;
    }
    if (!is_valid_ref_component(remote))
        return std::unexpected(paused("The configured Git remote name is invalid."));
    auto fetch_url = project_git::read_git_stdout(budget, *root, { "remote", "get-url", remote });
    if (!fetch_url)
        return std::unexpected(paused(fetch_url.error()));
    auto push_output = project_git::read_git_stdout(budget, *root, { "remote", "get-url", "--push", "--all", remote });
    if (!push_output)
        return std::unexpected(paused(push_output.error()));
    auto pushes = non_blank_lines(*push_output);
    if (pushes.size() != 1)
        return std::unexpected(paused(
            fmt::format("Remote {} must have exactly one push URL before automatic publishing can run.", remote)));
    auto repository = github_binding_repository(*fetch_url, pushes.front());
    if (!repository)
        return std::unexpected(repository.error());
    snapshot.binding.repository = std::move(*repository);
    snapshot.binding.remote = remote;
    snapshot.binding.remote_url = pushes.front();

    auto checked_out = checked_out_branches(*root, budget);
    if (!checked_out)
        return std::unexpected(checked_out.error());
    auto refs = project_git::read_git_stdout(budget, *root,
        { "for-each-ref",
            "--format=%(refname:strip=2)%00%(objectname)%00%(upstream:remotename)%00%(upstream:remoteref)",
            "refs/heads" });
    if (!refs)
        return std::unexpected(paused(fmt::format("Could not inspect local branches: {}", refs.error())));

    // Maps each remote branch to the local branch that claimed it, to find two that would publish
    // to the same place.
    std::map<std::string, std::string> by_remote_branch;
    for (const auto& line : non_blank_lines(*refs)) {
        std::vector<std::string> fields;
        std::size_t start = 0;
        while (fields.size() < 4) {
            auto nul = line.find('\0', start);
            fields.push_back(line.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
            if (nul == std::string::npos)
                break;
            start = nul + 1;
        }
        // Pads a short line with empty fields, so the four references below are valid. A branch
        // without an upstream has its last two fields empty.
        fields.resize(4);
        const auto& name = fields[0];
        const auto& oid = fields[1];
        const auto& upstream_remote = fields[2];
        const auto& upstream_ref = fields[3];
        if (!is_valid_ref_component(name) || !is_commit_identity(oid))
            return std::unexpected(paused("Git reported an invalid local branch identity."));
        std::string remote_branch = name;
        // One filled field is enough to enter, so a half-configured upstream is refused and not
        // treated as missing.
        if (!upstream_remote.empty() || !upstream_ref.empty()) {
            // The prefix is 11 characters long, so refs/heads/topic yields topic below.
            if (upstream_ref.size() < 11 || !upstream_ref.starts_with("refs/heads/"))
                return std::unexpected(paused(fmt::format("Branch {} has an invalid upstream.", name)));
            // Also refuses a branch that tracks another local branch, since Git reports its remote
            // as a single dot.
            if (upstream_remote != remote)
                return std::unexpected(
                    paused(fmt::format("Branch {} tracks {}, not the pinned remote {}.", name, upstream_remote, remote)));
            remote_branch = upstream_ref.substr(11);
            if (!is_valid_ref_component(remote_branch))
                return std::unexpected(paused(fmt::format("Branch {} has an invalid upstream branch.", name)));
        }
        // Inserting does not replace an existing entry, so the held one still names the earlier
        // branch for the message. A local fix without an upstream and a local dev that tracks fix
        // on the remote would collide here.
        auto [held, inserted] = by_remote_branch.emplace(remote_branch, name);
        if (!inserted)
            return std::unexpected(paused(fmt::format("Branches {} and {} both map to {}/{}. Give each local branch a "
                                                      "distinct upstream before enabling automatic publishing.",
                held->second, name, remote, remote_branch)));
        snapshot.branches.push_back(GitPublishBranch { name, oid, remote_branch, checked_out->contains(name) });
    }
    // A branch that has no commit yet does not exist as a ref, so a new repository lists none.
    if (snapshot.branches.empty())
        return std::unexpected(paused(
            "This repository has no commits to publish yet. Create its first commit, then enable automatic publishing."));
    return snapshot;
}

}
