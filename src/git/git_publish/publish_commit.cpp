/*
 * Publishes one queued commit by running a sequence of Git commands, with publish_sync as the
 * driver. It verifies the local repository against the request, optionally inspects the remote
 * branch, pushes the commit, verifies again and then records the result in the local upstream
 * settings and tracking ref. The functions share no state: each reads what it needs from Git
 * again, so a change made between two steps is noticed by the later one. Errors travel up as
 * finished sentences whose prefix tells the caller whether to pause or retry.
 */
#include "git/git_publish/publish_commit.hpp"

#include <array>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "git/git_publish/ref_names.hpp"
#include "git/project_git/git_read.hpp"

namespace tavrin_vazi_lib::git_publish {

namespace fs = std::filesystem;

// Decodes first, so that counting and cutting work on well-formed UTF-8 whatever bytes Git
// printed. Trimming comes last, so the result can be shorter than the limit, and it is empty when
// the output was only white space.
std::string summarize_git_error(std::string_view bytes)
{
    auto text = utf8::lossy_text(bytes);
    for (auto& c : text) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    // The first 4,000 characters, counted as code points of the decoded text.
    std::size_t characters = 0;
    std::size_t cut = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character, so only the others are counted. When
        // the lead byte of character 4,001 is reached, the count is 4,000 and the cut falls just
        // before it, leaving no split character. A text of 4,000 two-byte characters keeps all its
        // 8,000 bytes.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (characters == 4'000) {
                cut = i;
                break;
            }
            ++characters;
        }
    }
    text.resize(cut);
    return std::string(utf8::trim_white_space(text));
}

// Git answers through its exit code: 0 is yes and 1 is no. Other codes, such as the one for an
// unknown commit, and endings that are not a normal exit become a pause, so a failed check is not
// mistaken for a plain "no".
std::expected<bool, std::string> is_ancestor(const fs::path& root, const std::string& ancestor, const std::string& descendant)
{
    auto run = project_git::run_git(root, { "merge-base", "--is-ancestor", ancestor, descendant });
    if (!run)
        return std::unexpected(paused(run.error()));
    using Kind = process::ExitStatus::Kind;
    if (run->status.kind == Kind::Exited && run->status.value == 0)
        return true;
    if (run->status.kind == Kind::Exited && run->status.value == 1)
        return false;
    return std::unexpected(paused(summarize_git_error(run->stderr)));
}

std::optional<BranchUpstream> branch_upstream(const fs::path& root, const std::string& branch)
{
    // The %00 in the format makes Git print a NUL between the two fields, a byte that neither a
    // remote name nor a ref name can contain. The output is empty when no such branch exists.
    auto output = project_git::git_stdout(
        root, { "for-each-ref", "--format=%(upstream:remotename)%00%(upstream:remoteref)", "refs/heads/" + branch });
    if (!output || output->empty())
        return std::nullopt;
    auto nul = output->find('\0');
    if (nul == std::string::npos)
        return std::nullopt;
    BranchUpstream upstream { output->substr(0, nul), output->substr(nul + 1) };
    if (auto second = upstream.remote_ref.find('\0'); second != std::string::npos)
        upstream.remote_ref.resize(second);
    // A branch without an upstream still prints the separator, so two empty fields mean that
    // nothing is configured. If just one is empty the pair is returned, and the comparison in
    // verify_publication then refuses it.
    if (upstream.remote.empty() && upstream.remote_ref.empty())
        return std::nullopt;
    return upstream;
}

std::expected<RemoteUrls, std::string> read_remote_urls(const fs::path& root, const std::string& remote)
{
    if (!is_valid_ref_component(remote))
        return std::unexpected(paused("The configured Git remote name is invalid."));
    auto fetch = project_git::git_stdout(root, { "remote", "get-url", remote });
    if (!fetch)
        return std::unexpected(paused(fmt::format("The configured remote {} no longer exists.", remote)));
    // Without --all Git would print only the first push address and hide that a remote has
    // several. With no separate push address configured, Git prints the fetch address here.
    auto push = project_git::git_stdout(root, { "remote", "get-url", "--push", "--all", remote });
    if (!push)
        return std::unexpected(paused(fmt::format("Could not read the push URL for {}.", remote)));
    auto lines = non_blank_lines(*push);
    if (lines.size() != 1)
        return std::unexpected(paused(
            fmt::format("Remote {} must have exactly one push URL before automatic publishing can run.", remote)));
    return RemoteUrls { std::move(*fetch), std::move(lines.front()) };
}

// Compares the request with the repository as it is now and changes nothing, so publish_sync can
// call it both before and after the push. The checks run from cheap to costly: the form of the
// names, the repository, the remote, a full new snapshot, and last the commit history and the
// upstream.
std::expected<void, std::string> verify_publication(const fs::path& root, const PublicationRequest& request)
{
    // The form is checked before these strings are built into ref names and Git arguments below.
    if (!is_valid_ref_component(request.branch) || !is_valid_ref_component(request.remote_branch)
        || !is_commit_identity(request.head_oid)
        || (request.last_published_oid && !is_commit_identity(*request.last_published_oid)))
        return std::unexpected(paused("The requested branch or commit identity is invalid."));
    auto common = project_git::git_common_dir_with_read(project_git::GitReadBudget::fresh(), root);
    if (!common)
        return std::unexpected(paused(common.error()));
    // snapshot_sync stored the folder in the same lossy text form, so both sides of the comparison
    // have to be converted alike.
    if (utf8::lossy_text(common->string()) != request.binding.common_dir)
        return std::unexpected(paused("This project now points to a different Git repository."));
    const auto& binding = request.binding;
    auto urls = read_remote_urls(root, binding.remote);
    if (!urls)
        return std::unexpected(urls.error());
    auto repository = github_binding_repository(urls->fetch_url, urls->push_url);
    if (!repository)
        return std::unexpected(repository.error());
    // The push address must match exactly, since the push goes to the address in the binding. The
    // repository name may differ in ASCII case only.
    if (urls->push_url != binding.remote_url || !equal_ignoring_ascii_case(*repository, binding.repository))
        return std::unexpected(paused("The configured Git remote changed since automatic publishing was enabled."));
    auto snapshot = snapshot_sync(utf8::lossy_text(root.string()));
    if (!snapshot)
        return std::unexpected(snapshot.error());
    // The new snapshot takes its remote from the branch that is checked out now, so its binding
    // can differ even when the settings of the pinned remote were not edited.
    if (!(snapshot->binding == binding))
        return std::unexpected(
            paused("The repository publication binding changed since automatic publishing was enabled."));
    bool mapped = false;
    for (const auto& branch : snapshot->branches)
        mapped = mapped || (branch.name == request.branch && branch.remote_branch == request.remote_branch);
    if (!mapped)
        return std::unexpected(paused(
            fmt::format("Branch {} no longer maps to {}/{}.", request.branch, binding.remote, request.remote_branch)));
    // The doubled braces are format escapes: for branch main the argument is
    // refs/heads/main^{commit}, which makes Git resolve the branch to a commit.
    auto tip = project_git::git_stdout(root, { "rev-parse", fmt::format("refs/heads/{}^{{commit}}", request.branch) });
    if (!tip)
        return std::unexpected(paused(fmt::format("Local branch {} no longer exists.", request.branch)));
    // The tip may have moved on, as long as the queued commit is still in its history. With
    // commits A, B, C and B queued, a tip at C passes; once B is amended, the tip no longer
    // contains it and the publication pauses.
    auto kept = is_ancestor(root, request.head_oid, *tip);
    if (!kept)
        return std::unexpected(kept.error());
    if (!*kept)
        return std::unexpected(paused(fmt::format("Branch {} was rewritten after this commit was queued.", request.branch)));
    // The queued commit must also build on the last published one, so that a publication adds to
    // that history and does not replace it.
    if (request.last_published_oid) {
        auto descends = is_ancestor(root, *request.last_published_oid, request.head_oid);
        if (!descends)
            return std::unexpected(descends.error());
        if (!*descends)
            return std::unexpected(
                paused(fmt::format("Branch {} no longer descends from the last reviewed commit.", request.branch)));
    }
    auto upstream = branch_upstream(root, request.branch);
    // Without an upstream only the branch's own name is accepted, the same default that
    // snapshot_sync uses for its mapping.
    if (!upstream) {
        if (request.branch != request.remote_branch)
            return std::unexpected(paused(fmt::format("Branch {} has no upstream, so publishing it as {} was not verified.",
                request.branch, request.remote_branch)));
    } else if (upstream->remote != binding.remote || upstream->remote_ref != "refs/heads/" + request.remote_branch) {
        return std::unexpected(paused(fmt::format("Branch {} now has a different upstream than {}/{}.", request.branch,
            binding.remote, request.remote_branch)));
    }
    return {};
}

// Sorts the outcome of a network run into three: success returns the output, conditions that may
// pass become a retry, and the rest become a pause. A run that yields no result at all is a retry
// too, with its own sentence for a timeout because the remote may already have changed.
std::expected<git_workspace::GitRunOutput, std::string> run_publish_git(const fs::path& root,
    const std::vector<std::string>& arguments, const std::string& label, const GitPublishLimits& limits)
{
    auto run = git_workspace::run_bounded_git(root, arguments, limits.time, limits.output,
        git_workspace::DisablePrompts::Yes, git_workspace::ClearAskpass::No);
    if (!run) {
        if (run.error().find("timed out") != std::string::npos)
            return std::unexpected(fmt::format(
                "RETRY: {} timed out; the remote outcome may be unknown, so refresh before retrying.", label));
        return std::unexpected(fmt::format("RETRY: Could not finish {}: {}", label, run.error()));
    }
    // Output that reaches the limit may have been cut, and a cut list could hide a second branch
    // line, so it is refused even when Git succeeded. With the default limit, 3,999 bytes pass and
    // 4,000 do not. Push output is not parsed for refs and needs no such check.
    if (!arguments.empty() && arguments.front() == "ls-remote" && run->stdout.size() >= limits.output)
        return std::unexpected(paused(
            "Git returned too much remote identity output. Refresh before continuing automatic publication."));
    if (run->status.success())
        return std::move(*run);
    auto text = summarize_git_error(run->stderr.empty() ? run->stdout : run->stderr);
    if (text.empty())
        text = "Git rejected the network operation.";
    // Only the copy is lowered, so the message keeps Git's own spelling. The phrases below must
    // stay in lower case to match.
    std::string lower = text;
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    static constexpr std::array<std::string_view, 10> passing { "could not resolve host", "failed to connect",
        "connection timed out", "connection reset", "network is unreachable", "temporary failure",
        "authentication failed", "terminal prompts disabled", "could not read username", "operation timed out" };
    for (auto condition : passing) {
        if (lower.find(condition) != std::string::npos)
            return std::unexpected("RETRY: " + text);
    }
    // What is left includes a push the remote rejects, for instance because the lease no longer
    // holds; repeating it unchanged would not help.
    return std::unexpected(paused(text));
}

// Runs after the commit is known to be on the remote, so its own error sentences say that it was
// published. The push names an address and not the configured remote, which is why the upstream
// and the tracking ref are brought up to date here. An existing upstream is left as it is.
std::expected<void, std::string> record_publication_tracking(const fs::path& root, const std::string& remote,
    const std::string& branch, const std::string& head_oid, const std::string& remote_branch)
{
    if (!branch_upstream(root, branch)) {
        if (auto written = project_git::git_stdout(root, { "config", "--local", "branch." + branch + ".remote", remote });
            !written)
            return std::unexpected(paused(
                fmt::format("The commit was published, but its branch upstream could not be recorded: {}", written.error())));
        // Git needs both the remote and the merge setting to resolve an upstream, so a failure
        // here leaves the pair incomplete and gets its own sentence.
        if (auto written = project_git::git_stdout(
                root, { "config", "--local", "branch." + branch + ".merge", "refs/heads/" + remote_branch });
            !written)
            return std::unexpected(paused(fmt::format(
                "The commit was published, but its branch upstream could not be completed: {}", written.error())));
    }
    // Git derives this name from the remote's fetch mapping, for example refs/remotes/origin/main.
    // It is empty when no mapping covers the branch, even though the upstream is configured.
    auto tracking = project_git::git_stdout(root, { "for-each-ref", "--format=%(upstream)", "refs/heads/" + branch });
    if (!tracking)
        return std::unexpected(paused(fmt::format(
            "The commit was published, but its local tracking mapping could not be inspected: {}", tracking.error())));
    if (tracking->empty())
        return std::unexpected(paused("The commit was published, but this remote has no local fetch mapping for the "
                                      "branch. Configure its tracking mapping and fetch before continuing automatic "
                                      "publication."));
    const auto& ref = *tracking;
    if (auto valid = project_git::git_stdout(root, { "check-ref-format", ref }); !valid)
        return std::unexpected(
            paused(fmt::format("The commit was published, but its tracking ref is invalid: {}", valid.error())));
    // A fetch mapping can write straight into refs/heads/, and moving such a ref would move a
    // local branch.
    if (ref.size() >= 11 && ref.starts_with("refs/heads/"))
        return std::unexpected(paused("The commit was published, but its fetch mapping targets a local branch. That "
                                      "branch was not rewritten; inspect the mapping before continuing automatic "
                                      "publication."));
    // For an ordinary ref this command fails quietly, so failure is the expected case and only a
    // printed target stops the update.
    if (auto symbolic = project_git::git_stdout(root, { "symbolic-ref", "--quiet", ref }); symbolic && !symbolic->empty())
        return std::unexpected(paused("The commit was published, but its remote tracking ref is symbolic. It was not "
                                      "rewritten; inspect the mapping before continuing automatic publication."));
    // An all-zero old value tells update-ref that the ref must not exist yet. It takes its length
    // from the commit identity, so it fits both 40-digit and 64-digit hashes.
    std::string old_value(head_oid.size(), '0');
    auto current = project_git::git_stdout(root, { "rev-parse", "--verify", ref });
    if (current && !current->empty()) {
        if (*current == head_oid)
            return {};
        // The ref may only move forward. If it already holds a commit outside the history of the
        // published one, it is left alone.
        auto behind = is_ancestor(root, *current, head_oid);
        if (!behind)
            return std::unexpected(behind.error());
        if (!*behind)
            return std::unexpected(paused("The commit was published, but the local remote-tracking ref advanced or "
                                          "changed. Refresh before continuing automatic publication."));
        old_value = *current;
    }
    // Git compares the ref with the old value while updating, so a change made since the read
    // above makes this fail instead of being overwritten. With --no-deref the named ref itself is
    // written.
    if (auto moved = project_git::git_stdout(root, { "update-ref", "--no-deref", ref, head_oid, old_value }); !moved)
        return std::unexpected(paused(fmt::format(
            "The commit was published, but its local remote-tracking ref could not be recorded: {}", moved.error())));
    return {};
}

// With an expected remote commit, the remote branch is inspected first and the push carries a
// lease on that commit. Without one, both steps are skipped and an ordinary push is made, which
// Git rejects if it would not fast-forward an existing branch.
std::expected<std::string, std::string> publish_sync(const fs::path& root, const PublicationRequest& request,
    const std::optional<std::string>& expected_remote_oid, const GitPublishLimits& limits)
{
    if (expected_remote_oid && !is_commit_identity(*expected_remote_oid))
        return std::unexpected(paused("The expected remote commit identity is invalid."));
    if (auto verified = verify_publication(root, request); !verified)
        return std::unexpected(verified.error());
    const auto& binding = request.binding;
    if (expected_remote_oid) {
        // A push with a lease is exempt from Git's fast-forward rule, so this check is what keeps
        // it from dropping commits of the remote branch.
        auto descends = is_ancestor(root, *expected_remote_oid, request.head_oid);
        if (!descends)
            return std::unexpected(descends.error());
        if (!*descends)
            return std::unexpected(
                paused("The queued commit does not descend from the exact commit last published to this remote branch."));
        auto listed = run_publish_git(root,
            { "ls-remote", "--heads", "--", binding.remote_url, "refs/heads/" + request.remote_branch },
            "Git remote inspection", limits);
        if (!listed)
            return std::unexpected(listed.error());
        auto lines = non_blank_lines(utf8::lossy_text(listed->stdout));
        // Git matches the pattern against the end of ref names, so more than one line is possible,
        // and then it is unclear which one is meant.
        if (lines.size() > 1)
            return std::unexpected(paused("Git returned more than one remote branch identity."));
        if (lines.empty())
            return std::unexpected(
                paused("The previously published remote branch was deleted. Automatic publishing will not recreate it."));
        auto word_end = lines.front().find_first_of(" \t");
        auto remote_oid = lines.front().substr(0, word_end);
        if (!is_commit_identity(remote_oid))
            return std::unexpected(paused("Git returned an invalid remote commit identity."));
        // Must come before the comparison with the expected commit. Suppose A is expected and a
        // push of B timed out but arrived: the retry finds B, which is not A, yet the work is
        // done, so it only records the tracking and answers B.
        if (remote_oid == request.head_oid) {
            if (auto verified = verify_publication(root, request); !verified)
                return std::unexpected(verified.error());
            if (auto recorded = record_publication_tracking(
                    root, binding.remote, request.branch, request.head_oid, request.remote_branch);
                !recorded)
                return std::unexpected(recorded.error());
            return request.head_oid;
        }
        if (remote_oid != *expected_remote_oid)
            return std::unexpected(paused("The remote branch changed since the last successful publication."));
    }
    std::vector<std::string> push { "push", "--porcelain", "--no-follow-tags" };
    // The lease names the commit explicitly, so the remote branch is compared with that value and
    // not with a local tracking ref. It covers the time between the inspection above and the push.
    if (expected_remote_oid)
        push.push_back(fmt::format("--force-with-lease=refs/heads/{}:{}", request.remote_branch, *expected_remote_oid));
    // The source is the commit itself and not the branch, so commits added after queueing are not
    // sent along. The two dashes end the options before the address.
    push.insert(push.end(),
        { "--", binding.remote_url, fmt::format("{}:refs/heads/{}", request.head_oid, request.remote_branch) });
    if (auto pushed = run_publish_git(root, push, "Git push", limits); !pushed)
        return std::unexpected(pushed.error());
    // The remote has already changed at this point, so a failure says so and the tracking ref is
    // not touched.
    if (auto verified = verify_publication(root, request); !verified)
        return std::unexpected(paused(fmt::format(
            "The commit was pushed, but local verification could not finish: {}. Refresh and inspect the remote "
            "before retrying.",
            verified.error())));
    if (auto recorded
        = record_publication_tracking(root, binding.remote, request.branch, request.head_oid, request.remote_branch);
        !recorded)
        return std::unexpected(recorded.error());
    return request.head_oid;
}

}
