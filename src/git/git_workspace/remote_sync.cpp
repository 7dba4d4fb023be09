/*
 * Resolves which GitHub remote and branch a checkout talks to, then fetches, fast-forwards or
 * pushes against it. Each of the three jobs opens the mutation root, resolves its endpoint, makes
 * one bounded network run and then reports or records the result. Pull and push also check the
 * state the caller was shown, and they resolve their endpoint both before and after the network
 * run, since the configuration can change while Git talks to the remote. Nothing is cached between
 * calls: the facts are read from Git anew, and the first failing step returns its error text.
 */
#include "git/git_workspace/remote_sync.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "git/git_publish/ref_names.hpp"
#include "git/git_workspace/branch.hpp"
#include "git/github/remote_url.hpp"
#include "git/project_git/git_read.hpp"
#include "release_qa/uuid.hpp"

namespace tavrin_vazi_lib::git_workspace {

namespace {

namespace fs = std::filesystem;
using git_publish::equal_ignoring_ascii_case;

constexpr const char* remote_gone = "The GitHub remote no longer exists. Refresh and try again.";
constexpr const char* remote_changed = "The GitHub remote changed since it was shown. Refresh and try again.";
constexpr const char* invalid_remote_name = "The configured Git remote name is invalid.";

/// The push URLs of `remote`, or its fetch URL when it has none.
std::vector<std::string> push_urls(const fs::path& root, const std::string& remote, const std::string& fetch_url)
{
    // `--get-all` prints one value per line, so two push URLs become two entries and fail the
    // callers' test for exactly one. Without a configured value the fetch URL is split the same
    // way, so a remote with one plain URL yields one entry.
    auto configured = project_git::git_stdout(root, { "config", "--get-all", fmt::format("remote.{}.pushurl", remote) });
    return project_git::non_empty_lines(configured && !configured->empty() ? *configured : fetch_url);
}

/// Whether the configured origin URL is the shown one and names the shown repository.
std::expected<std::string, std::string> check_origin(
    const fs::path& root, const std::string& expected_remote_url, const std::string& expected_repository)
{
    // With `--get-all`, an origin that has two URLs answers two lines, which cannot equal the
    // single URL the caller was shown.
    auto url = project_git::git_stdout(root, { "config", "--get-all", "remote.origin.url" });
    if (!url)
        return std::unexpected(remote_gone);
    auto repository = github::parse_github_repository(*url);
    // The URL must match to the letter, while the repository name is compared without letter case,
    // as GitHub itself treats owner and repository names.
    if (*url != expected_remote_url || !repository || !equal_ignoring_ascii_case(*repository, expected_repository))
        return std::unexpected(remote_changed);
    return std::move(*url);
}

bool refused_ref_format(const fs::path& root, const std::string& ref)
{
    // Git prints nothing for a well-formed ref, so the test is whether the run succeeded, not
    // whether it answered text.
    return !project_git::git_stdout(root, { "check-ref-format", ref });
}

bool is_symbolic(const fs::path& root, const std::string& ref)
{
    // `symbolic-ref --quiet` fails silently on an ordinary ref, which leaves the optional empty.
    // Callers ask because an `update-ref --no-deref` on a symbolic ref would replace the pointer
    // itself instead of moving the ref it names.
    return project_git::optional_git_stdout(root, { "symbolic-ref", "--quiet", ref }).has_value();
}

}

std::string null_oid_like(const std::string& oid)
{
    // The length follows the repository's hash: a 40-digit SHA-1 identity gives 40 zeros, a
    // 64-digit SHA-256 one gives 64.
    return std::string(oid.size(), '0');
}

std::expected<GitRunOutput, std::string> run_network_git(
    const fs::path& root, const std::vector<std::string>& arguments, const GitNetworkLimits& limits)
{
    auto run = run_bounded_git(root, arguments, limits.time, limits.output, DisablePrompts::Yes, ClearAskpass::Yes);
    if (!run)
        return std::unexpected(run.error());
    // Tested before the exit status, so a run that hit the cap is reported as too much output
    // whether or not Git also failed.
    if (run->truncated)
        return std::unexpected("Git produced too much network output");
    if (!run->status.success()) {
        // Both streams are kept because `push --porcelain` reports rejected refs on standard
        // output while the general error goes to standard error. The conversion is lossy because
        // Git may echo bytes that are not UTF-8.
        auto both = utf8::lossy_text(run->stdout) + utf8::lossy_text(run->stderr);
        auto sentence = std::string(utf8::trim_white_space(both));
        if (sentence.empty())
            return std::unexpected("Git network operation failed");
        return std::unexpected(std::move(sentence));
    }
    return std::move(*run);
}

std::expected<GitHubRemote, std::string> github_remote_for_checkout(
    const fs::path& root, const std::optional<std::string>& expected_repository)
{
    if (!expected_repository) {
        // "origin" stays in force on a detached HEAD, where `symbolic-ref` answers nothing, and on
        // a branch without a configured remote.
        std::string name = "origin";
        if (auto branch = project_git::optional_git_stdout(root, { "symbolic-ref", "--short", "-q", "HEAD" })) {
            auto configured = project_git::optional_git_stdout(root, { "config", "--get", "branch." + *branch + ".remote" });
            // Git writes "." for a branch whose upstream lies in the same repository. That is no
            // remote to contact, so "origin" is kept.
            if (configured && *configured != ".")
                name = *configured;
        }
        // The name reaches Git's command line: one beginning with "-" would be an option.
        if (!git_publish::is_valid_ref_component(name))
            return std::unexpected(invalid_remote_name);
        auto url = project_git::git_stdout(root, { "config", "--get", fmt::format("remote.{}.url", name) });
        if (!url)
            return std::unexpected(url.error());
        auto pushes = push_urls(root, name, *url);
        auto repository = github::parse_github_repository(*url);
        if (!repository)
            return std::unexpected("The configured Git remote is not a GitHub repository");
        // The size is tested first, so `front()` is not reached on an empty list. Requiring one
        // push URL for the same repository keeps a remote that fetches from one place and pushes
        // to another from being taken for either.
        if (pushes.size() != 1 || github::parse_github_repository(pushes.front()) != repository)
            return std::unexpected("The configured remote must have exactly one matching GitHub push URL");
        return GitHubRemote { std::move(name), std::move(*repository) };
    }

    auto names = project_git::git_stdout(root, { "remote" });
    if (!names)
        return std::unexpected(names.error());
    std::vector<GitHubRemote> matches;
    for (const auto& name : project_git::non_empty_lines(*names)) {
        // A remote whose URL cannot be read ends the search with that error, whereas one that
        // names another repository is merely passed over.
        auto url = project_git::git_stdout(root, { "config", "--get", fmt::format("remote.{}.url", name) });
        if (!url)
            return std::unexpected(url.error());
        auto pushes = push_urls(root, name, *url);
        auto repository = github::parse_github_repository(*url);
        if (!repository || !equal_ignoring_ascii_case(*repository, *expected_repository))
            continue;
        if (pushes.size() != 1 || github::parse_github_repository(pushes.front()) != repository)
            continue;
        // Checked after the match, so an oddly named remote for some other repository does not
        // block the search.
        if (!git_publish::is_valid_ref_component(name))
            return std::unexpected(invalid_remote_name);
        matches.push_back(GitHubRemote { name, std::move(*repository) });
    }
    if (matches.empty())
        return std::unexpected("No configured GitHub remote matches this repository");
    // Two remotes for one repository, say "origin" and "backup", leave no ground for choosing, so
    // the caller gets an error instead of the first match.
    if (matches.size() > 1)
        return std::unexpected("More than one Git remote matches this GitHub repository");
    return std::move(matches.front());
}

std::expected<GitWorkspaceSnapshot, std::string> fetch_sync(
    const fs::path& cwd, const GitWorkspaceLimits& limits, const GitNetworkLimits& network)
{
    auto root = open_mutation_root(cwd, limits);
    if (!root)
        return std::unexpected(root.error());
    auto remote = github_remote_for_checkout(*root, std::nullopt);
    if (!remote)
        return std::unexpected(remote.error());
    // The "--" ends the options, so the remote name can only be read as a repository.
    if (auto fetched = run_network_git(*root, { "fetch", "--prune", "--no-tags", "--", remote->name }, network);
        !fetched)
        return std::unexpected(fetched.error());
    return refresh_after_mutation(*root, cwd, limits);
}

// Reads the branch's upstream from the configuration, then asks Git which local ref tracks it. It
// changes nothing, so a pull can call it again after the fetch and compare the two answers.
std::expected<PullUpstream, std::string> resolve_pull_upstream(const fs::path& root, const std::string& branch,
    const std::string& expected_remote_url, const std::string& expected_repository)
{
    // The branch name is built into configuration keys and ref names below, so it is checked
    // before any of them is formed.
    if (auto valid = check_branch_name(root, branch); !valid)
        return std::unexpected(valid.error());
    if (auto origin = check_origin(root, expected_remote_url, expected_repository); !origin)
        return std::unexpected(origin.error());
    // A key set twice comes back as two lines. Two remotes then differ from "origin", and two
    // merge values fail the ref-format check below, because a ref name may not contain a line
    // break.
    auto remote = project_git::optional_git_stdout(root, { "config", "--get-all", "branch." + branch + ".remote" });
    auto merge = project_git::optional_git_stdout(root, { "config", "--get-all", "branch." + branch + ".merge" });
    // Neither value means that no upstream was set up; just one of them means a half-written
    // setup, which gets the other message.
    if (!remote && !merge)
        return std::unexpected(
            "This branch has no origin upstream to pull. Configure its upstream, then refresh the Git tab.");
    if (!remote || !merge || *remote != "origin")
        return std::unexpected("This branch's upstream must point to origin before pulling from the Git tab.");
    // "refs/heads/" is 11 characters long, so "refs/heads/main" leaves "main". A bare
    // "refs/heads/" gets past this test with an empty branch name and is then refused by the
    // ref-format check.
    if (merge->size() < 11 || !merge->starts_with("refs/heads/"))
        return std::unexpected("This branch does not track a branch on origin");
    PullUpstream upstream;
    upstream.upstream_branch = merge->substr(11);
    if (refused_ref_format(root, "refs/heads/" + upstream.upstream_branch))
        return std::unexpected("The upstream branch name is invalid");
    // `%(upstream)` puts the branch's merge ref through the remote's fetch refspec, typically
    // giving "refs/remotes/origin/main". The answer is empty when no refspec covers the merge ref.
    auto tracking = project_git::git_stdout(root, { "for-each-ref", "--format=%(upstream)", "refs/heads/" + branch });
    if (!tracking)
        return std::unexpected(tracking.error());
    if (tracking->empty())
        return std::unexpected("This upstream has no local fetch mapping. Configure its mapping and refresh before "
                               "pulling from the Git tab.");
    upstream.tracking_ref = std::move(*tracking);
    if (refused_ref_format(root, upstream.tracking_ref))
        return std::unexpected("The upstream fetch mapping is invalid");
    // A pull writes the fetched commit to this ref with `update-ref`. Aimed at "refs/heads/", that
    // would move a local branch without a merge or any check of its commits.
    if (upstream.tracking_ref.starts_with("refs/heads/"))
        return std::unexpected(
            "The upstream fetch mapping targets a local branch. Inspect the mapping before pulling from the Git tab.");
    if (is_symbolic(root, upstream.tracking_ref))
        return std::unexpected(
            "The upstream tracking ref is symbolic. Inspect the mapping before pulling from the Git tab.");
    return upstream;
}

namespace {

/// Pull steps 6 to 13, between the naming of the private ref and its clean-up.
std::expected<GitCommandOutput, std::string> pull_fetched(const fs::path& root, const std::string& expected_head_oid,
    const std::string& expected_branch, const std::string& expected_remote_url, const std::string& expected_repository,
    const PullUpstream& first, const std::string& private_ref, const GitWorkspaceLimits& limits,
    const GitNetworkLimits& network)
{
    // Read before the network run, so that the later compare-and-swap notices a tracking ref which
    // something else moved meanwhile. It stays empty when the ref does not exist yet.
    auto before = project_git::optional_git_stdout(root, { "rev-parse", "--verify", first.tracking_ref });
    auto refspec = fmt::format("refs/heads/{}:{}", first.upstream_branch, private_ref);
    // The fetch goes by URL into the private ref and leaves FETCH_HEAD alone, so the tracking ref
    // is not touched until the checks below have passed. For upstream "main" the refspec is
    // "refs/heads/main:" followed by the private ref.
    if (auto fetched = run_network_git(
            root, { "fetch", "--no-tags", "--no-write-fetch-head", "--", expected_remote_url, refspec }, network);
        !fetched)
        return std::unexpected(fetched.error());
    // `^{commit}` makes Git fail unless the ref leads to a commit. The identity read here, not the
    // ref name, goes into both the tracking ref and the merge, so the two agree even if a ref
    // moves in between.
    auto fetched_oid = project_git::git_stdout(root, { "rev-parse", "--verify", private_ref + "^{commit}" });
    if (!fetched_oid)
        return std::unexpected(fetched_oid.error());

    // The fetch can last as long as the network limit allows, and other programs may work in the
    // checkout meanwhile. HEAD, the worktree and the upstream are therefore checked again before
    // any ref that the user sees is moved.
    if (auto allowed = ensure_branch_change_allowed(root, expected_head_oid, expected_branch); !allowed)
        return std::unexpected(allowed.error());
    if (auto clean = ensure_clean_worktree(root); !clean)
        return std::unexpected(clean.error());
    auto second = resolve_pull_upstream(root, expected_branch, expected_remote_url, expected_repository);
    if (!second)
        return std::unexpected(second.error());
    if (*second != first)
        return std::unexpected("This branch's upstream changed while fetching. Nothing was pulled into the checkout; "
                               "refresh and inspect its upstream.");

    // `update-ref` writes only if the ref still holds this value. Zeros stand for a ref that was
    // absent before the fetch, so one created since then also makes the update fail.
    auto old_value = before ? *before : null_oid_like(*fetched_oid);
    if (auto recorded = run_workspace_git(
            root, { "update-ref", "--no-deref", first.tracking_ref, *fetched_oid, old_value }, limits);
        !recorded)
        return std::unexpected(fmt::format("The upstream was fetched, but its local tracking ref changed or could not "
                                           "be recorded. Nothing was merged; refresh and inspect it before retrying. {}",
            recorded.error()));

    // Repeated directly before the merge, the first step to write to the worktree. A refusal here
    // leaves the checkout as it was, though the tracking ref has already moved.
    if (auto allowed = ensure_branch_change_allowed(root, expected_head_oid, expected_branch); !allowed)
        return std::unexpected(allowed.error());
    if (auto clean = ensure_clean_worktree(root); !clean)
        return std::unexpected(clean.error());

    // `--ff-only` refuses when the local branch has commits the upstream lacks, so no merge commit
    // arises. `--no-overwrite-ignore` makes Git stop instead of replacing an ignored file that
    // stands in the way.
    auto merged = run_workspace_git(root, { "merge", "--ff-only", "--no-overwrite-ignore", *fetched_oid }, limits);
    if (!merged)
        return std::unexpected(merged.error());
    // The merge moves whichever branch HEAD names at that moment, so the name is read once more. A
    // detached HEAD answers nothing, which also differs from the expected branch.
    auto now_on = project_git::optional_git_stdout(root, { "symbolic-ref", "--short", "-q", "HEAD" });
    if (now_on != expected_branch)
        return std::unexpected("The selected branch changed while pulling. Its update may already have been saved; "
                               "refresh and inspect the checkout before trying again.");
    return merged;
}

}

std::expected<GitCommandOutput, std::string> pull_sync(const fs::path& cwd, const std::string& expected_head_oid,
    const std::string& expected_branch, const std::string& expected_remote_url, const std::string& expected_repository,
    const GitWorkspaceLimits& limits, const GitNetworkLimits& network)
{
    auto root = open_mutation_root(cwd, limits);
    if (!root)
        return std::unexpected(root.error());
    // This check and the next two run before any network access, so a stale view, local changes or
    // an unusable upstream cost no fetch.
    if (auto allowed = ensure_branch_change_allowed(*root, expected_head_oid, expected_branch); !allowed)
        return std::unexpected(allowed.error());
    if (auto clean = ensure_clean_worktree(*root); !clean)
        return std::unexpected(clean.error());
    auto upstream = resolve_pull_upstream(*root, expected_branch, expected_remote_url, expected_repository);
    if (!upstream)
        return std::unexpected(upstream.error());

    // A random name keeps this pull from meeting a private ref that an earlier one left behind.
    auto uuid = release_qa::random_uuid_v4();
    if (!uuid)
        return std::unexpected(uuid.error());
    auto private_ref = "refs/brenvolt/fetched-pull/" + release_qa::uuid_text(*uuid);
    // From here on every answer goes through the clean-up of the private ref.
    auto primary = pull_fetched(*root, expected_head_oid, expected_branch, expected_remote_url, expected_repository,
        *upstream, private_ref, limits, network);

    // The ref is absent when the fetch failed before creating it; there is then nothing to remove
    // and the first answer stands.
    auto left = project_git::optional_git_stdout(*root, { "rev-parse", "--verify", private_ref });
    if (!left)
        return primary;
    // Passing the value just read makes the deletion conditional: a ref changed since then is kept
    // and reported.
    auto removed = run_workspace_git(*root, { "update-ref", "--no-deref", "-d", private_ref, *left }, limits);
    if (removed)
        return primary;
    // A failed clean-up turns even a completed pull into an error, so the text opens with what
    // became of the pull itself and the caller can tell the two cases apart.
    return std::unexpected(fmt::format(
        "{}\nThe temporary fetched ref could not be cleaned up: {}. Refresh and inspect the checkout before retrying.",
        primary ? std::string("The branch update completed.") : primary.error(), removed.error()));
}

// Works like the pull's resolution but accepts a branch that has no upstream yet, and also settles
// the push URL. `push_sync` calls it before and after the push and compares the results field by
// field.
std::expected<PushTarget, std::string> resolve_push_target(const fs::path& root, const std::string& branch,
    const std::string& expected_remote_url, const std::string& expected_repository)
{
    auto url = check_origin(root, expected_remote_url, expected_repository);
    if (!url)
        return std::unexpected(url.error());
    auto pushes = push_urls(root, "origin", *url);
    if (pushes.size() != 1 || !github::parse_github_repository(pushes.front())
        || !equal_ignoring_ascii_case(*github::parse_github_repository(pushes.front()), expected_repository))
        return std::unexpected("Origin must have exactly one push URL matching this GitHub repository");
    PushTarget target;
    target.push_url = pushes.front();
    auto remote = project_git::optional_git_stdout(root, { "config", "--get-all", "branch." + branch + ".remote" });
    auto merge = project_git::optional_git_stdout(root, { "config", "--get-all", "branch." + branch + ".merge" });
    // A branch without an upstream is pushed under its own name. The flag makes
    // `record_push_tracking` write the configuration later, once the push has succeeded.
    if (!remote && !merge) {
        target.upstream_branch = branch;
        target.upstream_missing = true;
    } else {
        if (!remote || !merge || *remote != "origin")
            return std::unexpected("This branch's upstream must point to origin before pushing from the Git tab");
        if (merge->size() < 11 || !merge->starts_with("refs/heads/"))
            return std::unexpected("This branch does not track a branch on origin");
        target.upstream_branch = merge->substr(11);
    }
    if (refused_ref_format(root, "refs/heads/" + target.upstream_branch))
        return std::unexpected("The upstream branch name is invalid");
    // The `-c` settings lend Git an upstream for this one run, so `%(upstream)` can answer before
    // any is saved. With the usual fetch refspec, a new branch "topic" gives
    // "refs/remotes/origin/topic".
    auto tracking = project_git::git_stdout(root,
        { "-c", fmt::format("branch.{}.remote=origin", branch), "-c",
            fmt::format("branch.{}.merge=refs/heads/{}", branch, target.upstream_branch), "for-each-ref",
            "--format=%(upstream)", "refs/heads/" + branch });
    if (!tracking)
        return std::unexpected(tracking.error());
    if (tracking->empty())
        return std::unexpected("This branch has no local origin fetch mapping. Configure its mapping and refresh "
                               "before pushing from the Git tab.");
    target.tracking_ref = std::move(*tracking);
    if (refused_ref_format(root, target.tracking_ref))
        return std::unexpected("The origin fetch mapping is invalid");
    const auto& ref = target.tracking_ref;
    // The tracking ref will be overwritten with the pushed commit, so a mapping onto local
    // branches or tags is refused, as is anything outside "refs/".
    if (!ref.starts_with("refs/") || ref.starts_with("refs/heads/") || ref.starts_with("refs/tags/"))
        return std::unexpected("The origin fetch mapping targets a local branch or tag. Inspect the mapping before "
                               "pushing from the Git tab.");
    return target;
}

std::expected<void, std::string> record_push_tracking(const fs::path& root, const PushTarget& target,
    const std::string& pushed, const std::optional<std::string>& old_oid, const std::string& branch)
{
    // `push_sync` made this test before the push; it is made again because the ref may have been
    // replaced while the network run lasted.
    if (is_symbolic(root, target.tracking_ref))
        return std::unexpected("The remote tracking ref became symbolic during the push. It was not rewritten; "
                               "refresh and inspect it.");
    auto old_value = old_oid ? *old_oid : null_oid_like(pushed);
    if (auto moved = project_git::git_stdout(root, { "update-ref", "--no-deref", target.tracking_ref, pushed, old_value });
        !moved)
        return std::unexpected(moved.error());
    // The upstream is written after the tracking ref has moved, so a failed compare-and-swap
    // leaves the branch configuration untouched. `--local` puts it in the repository's
    // configuration, not the user's.
    if (target.upstream_missing) {
        if (auto written = project_git::git_stdout(root, { "config", "--local", "branch." + branch + ".remote", "origin" });
            !written)
            return std::unexpected(written.error());
        if (auto written = project_git::git_stdout(
                root, { "config", "--local", "branch." + branch + ".merge", "refs/heads/" + target.upstream_branch });
            !written)
            return std::unexpected(written.error());
    }
    return {};
}

std::expected<GitCommandOutput, std::string> push_sync(const fs::path& cwd, const std::string& head_oid,
    const std::string& branch, const std::string& expected_remote_url, const std::string& expected_repository,
    const GitWorkspaceLimits& limits, const GitNetworkLimits& network)
{
    // The identity becomes the left side of the push refspec, where an empty text would mean a
    // deletion and a leading "+" a forced update.
    if (!git_publish::is_commit_identity(head_oid))
        return std::unexpected("The commit identity is invalid. Refresh and try again.");
    auto root = open_mutation_root(cwd, limits);
    if (!root)
        return std::unexpected(root.error());
    if (auto valid = check_branch_name(*root, branch); !valid)
        return std::unexpected(valid.error());
    if (auto allowed = ensure_branch_change_allowed(*root, head_oid, branch); !allowed)
        return std::unexpected(allowed.error());
    auto first = resolve_push_target(*root, branch, expected_remote_url, expected_repository);
    if (!first)
        return std::unexpected(first.error());
    if (is_symbolic(*root, first->tracking_ref))
        return std::unexpected(
            "This remote tracking ref is symbolic. Inspect its mapping before pushing from the Git tab.");
    // Read before the push, as the old value for the compare-and-swap in `record_push_tracking`.
    auto before = project_git::optional_git_stdout(*root, { "rev-parse", "--verify", first->tracking_ref });
    // Naming the commit by its identity instead of HEAD sends exactly the commit that was checked,
    // even if HEAD moves during the push. Without a "+" in the refspec, an update that is not a
    // fast-forward is rejected. `--no-follow-tags` overrides a user's `push.followTags`.
    auto pushed = run_network_git(*root,
        { "push", "--porcelain", "--no-follow-tags", "--", first->push_url,
            fmt::format("{}:refs/heads/{}", head_oid, first->upstream_branch) },
        network);
    if (!pushed)
        return std::unexpected(pushed.error());
    // The commit is on the remote from here on, so every later error says so first; a caller must
    // not read it as a push that never happened.
    auto second = resolve_push_target(*root, branch, expected_remote_url, expected_repository);
    if (!second)
        return std::unexpected(
            fmt::format("The commit was pushed, but its local tracking could not be recorded: {}", second.error()));
    // The comparison includes `upstream_missing`, so an upstream configured during the push counts
    // as a change even when it names the same branch.
    if (*second != *first)
        return std::unexpected(
            "The commit was pushed, but its upstream changed during the push. Refresh before pushing again.");
    if (auto recorded = record_push_tracking(*root, *first, head_oid, before, branch); !recorded)
        return std::unexpected(
            fmt::format("The commit was pushed, but its local tracking could not be recorded: {}", recorded.error()));
    return GitCommandOutput { utf8::lossy_text(pushed->stdout), utf8::lossy_text(pushed->stderr) };
}

}
