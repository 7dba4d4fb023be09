/*
 * Holds the local Git side of publishing a branch as a pull request: it finds the matching remote,
 * confirms that branch and HEAD are still those the form showed, commits, settles which commit to
 * push, and records the tracking refs afterwards. Most steps work on one reading of the Git
 * configuration, kept as RepositorySettings. The preflight comes first, then the optional commit
 * and push_oid_for; the push binding and tracking refs must be taken before the push, since
 * record_pr_tracking compares the state after it with them. Failures come back as sentences, and a
 * check that no longer holds stops the work instead of adapting to the new state.
 */
#include "git/github_pr/publishing.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "git/github/remote_url.hpp"
#include "git/github_pr/branch_checks.hpp"
#include "git/github_pr/mutation.hpp"
#include "git/github_pr/records.hpp"
#include "git/project_git/git_identity.hpp"
#include "git/github_pr/runners.hpp"
#include "git/project_git/git_read.hpp"

namespace tavrin_vazi_lib::github_pr {

namespace {

// A URL that does not parse as a GitHub repository counts as pointing elsewhere.
bool points_to(const std::string& url, const std::string& repository)
{
    auto parsed = github::parse_github_repository(url);
    return parsed && same_repository(*parsed, repository);
}

}

// Compares without regard to ASCII case, as GitHub does with owner and repository names:
// "Owner/Repo" equals "owner/repo".
bool same_repository(const std::string& left, const std::string& right)
{
    if (left.size() != right.size())
        return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(left[i]) != fold(right[i]))
            return false;
    }
    return true;
}

// Gives the values in the order Git printed them. Git prints section and variable names in small
// letters but keeps the case of the remote's name, so `variable` must be passed in small letters
// ("pushurl") and `name` exactly as configured.
std::vector<std::string> RepositorySettings::values(const std::string& name, const std::string& variable) const
{
    std::vector<std::string> found;
    auto key = fmt::format("remote.{}.{}", name, variable);
    for (const auto& [entry, value] : entries) {
        if (entry == key)
            found.push_back(value);
    }
    return found;
}

std::vector<std::string> RepositorySettings::names() const
{
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        const auto& key = entry.first;
        auto last = key.rfind('.');
        // "remote." takes 7 characters, so a real name needs its closing dot beyond index 7.
        // "remote.pushdefault" has its last dot at 6 and "remote..url" at 7; both are skipped.
        if (!key.starts_with("remote.") || last == std::string::npos || last <= 7)
            continue;
        // Cutting at the last dot keeps dots inside a name: "remote.my.fork.url" has its last dot
        // at 14, so 7 characters from index 7 give "my.fork".
        auto name = key.substr(7, last - 7);
        // A remote has several keys but is listed once, at the place where it first appears;
        // remote_for_repository tries them in that order.
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    }
    return names;
}

// Covers the url.<base>.insteadOf and pushInsteadOf settings, under which the configured URL may
// not be the one Git really uses.
bool RepositorySettings::rewrites() const
{
    return std::any_of(entries.begin(), entries.end(), [](const auto& entry) { return entry.first.starts_with("url."); });
}

// The last entry wins, as in Git, which prints the wider configuration files before the
// repository's own. A blank last value therefore hides an earlier one, and the result is nothing.
std::optional<std::string> RepositorySettings::user(const std::string& variable) const
{
    std::optional<std::string> found;
    auto key = "user." + variable;
    for (const auto& [entry, value] : entries) {
        if (entry != key)
            continue;
        std::string trimmed(utf8::trim_white_space(value));
        found = trimmed.empty() ? std::nullopt : std::optional<std::string>(std::move(trimmed));
    }
    return found;
}

// Nothing means that Git could not be asked; settings without entries mean that it answered and
// found none. Callers treat the two differently.
std::optional<RepositorySettings> read_repository_settings(const std::filesystem::path& folder)
{
    // With -z each entry ends in a NUL and a line break parts key from value, so values that
    // contain line breaks stay whole.
    auto ran = project_git::run_git(folder, { "config", "-z", "--get-regexp", "^(remote|url)\\.|^user\\.(name|email)$" });
    // Git answers 1 when nothing matches: no remote at all.
    if (!ran || !(ran->status.success() || (ran->status.kind == process::ExitStatus::Kind::Exited && ran->status.value == 1)))
        return std::nullopt;
    RepositorySettings settings;
    std::string_view rest = ran->stdout;
    while (!rest.empty()) {
        // The last entry may lack its NUL; the position is then npos, the item takes all that is
        // left and the loop ends.
        auto end = rest.find('\0');
        auto item = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // Only the first line break separates; later ones belong to the value. "user.name\nsome
        // name" gives the key "user.name" and the value "some name".
        auto newline = item.find('\n');
        // A key without a value (a bare boolean) has no line break.
        if (newline == std::string_view::npos)
            settings.entries.emplace_back(std::string(item), std::string());
        else
            settings.entries.emplace_back(std::string(item.substr(0, newline)), std::string(item.substr(newline + 1)));
    }
    return settings;
}

namespace {

/// What `git config --get-all` prints of several values: one a line.
std::string joined(const std::vector<std::string>& values)
{
    std::string text;
    for (const auto& value : values) {
        if (!text.empty())
            text += '\n';
        text += value;
    }
    return std::string(utf8::trim_white_space(text));
}

}

std::expected<std::string, std::string> remote_for_repository(const std::filesystem::path& folder, const std::string& repository)
{
    auto settings = read_repository_settings(folder);
    if (!settings)
        return std::unexpected(std::string("Git could not read this repository's remotes."));
    return remote_for_repository(folder, *settings, repository);
}

// Picks the first remote, in configuration order, whose fetch URL and push URLs all point to the
// repository. Only a failing Git run ends the search early; a remote that does not fit is passed
// over.
std::expected<std::string, std::string> remote_for_repository(
    const std::filesystem::path& folder, const RepositorySettings& settings, const std::string& repository)
{
    for (const auto& name : settings.names()) {
        auto url = joined(settings.values(name, "url"));
        if (url.empty() || !points_to(url, repository))
            continue;
        // Without URL rewrites the push URLs are the settings themselves; with them Git says.
        std::vector<std::string> push_urls;
        if (settings.rewrites()) {
            auto pushes = git(folder, { "remote", "get-url", "--push", "--all", name });
            if (!pushes)
                return std::unexpected(std::move(pushes).error());
            push_urls = project_git::non_empty_lines(*pushes);
        } else {
            auto configured = settings.values(name, "pushurl");
            // Git pushes to the fetch URL when no pushurl is set, hence the fallback.
            push_urls = project_git::non_empty_lines(joined(configured.empty() ? settings.values(name, "url") : configured));
        }
        if (push_urls.empty())
            continue;
        // Git pushes to each push URL of a remote, so a single one that leads elsewhere rules the
        // remote out.
        bool all = true;
        for (const auto& push : push_urls)
            all = all && points_to(push, repository);
        if (all)
            return name;
    }
    return std::unexpected(fmt::format("No Git remote points to {}. Creating pull requests from a fork is not supported yet.", repository));
}

// Looks only at refs already on disk, for example refs/remotes/origin/main, and never contacts the
// remote. A Git that could not run keeps its own error; a non-zero exit is taken to mean that the
// ref is absent.
std::expected<void, std::string> ensure_local_base(const std::filesystem::path& folder, const std::string& remote, const std::string& branch)
{
    auto ran = project_git::run_git(folder, { "show-ref", "--verify", "--quiet", fmt::format("refs/remotes/{}/{}", remote, branch) });
    if (!ran)
        return std::unexpected(std::move(ran).error());
    if (!ran->status.success())
        return std::unexpected(fmt::format("The local Git data does not include {}/{}. Fetch from {}, then refresh pull request context.", remote, branch, remote));
    return {};
}

namespace {

// Accepts the 40 digits of a SHA-1 id or the 64 of a SHA-256 id. Short ids and revision names such
// as HEAD are refused, because the id is later compared as text.
bool is_full_id(const std::string& text)
{
    if (text.size() != 40 && text.size() != 64)
        return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

/// Matches `name` against a pattern with at most one "*"; the captured text, or nothing.
std::optional<std::string> match_pattern(const std::string& name, const std::string& pattern)
{
    auto star = pattern.find('*');
    // An exact match captures the empty string, which differs from no match, so callers must test
    // whether there is a result and not whether it is empty.
    if (star == std::string::npos)
        return name == pattern ? std::optional<std::string>(std::string()) : std::nullopt;
    if (pattern.find('*', star + 1) != std::string::npos)
        return std::nullopt;
    auto before = pattern.substr(0, star);
    auto after = pattern.substr(star + 1);
    // The length test keeps prefix and suffix from sharing characters: "aba" starts with "ab" and
    // ends with "ba", yet its 3 characters are fewer than the 4 that "ab*ba" needs.
    if (name.size() < before.size() + after.size() || !name.starts_with(before) || !name.ends_with(after))
        return std::nullopt;
    return name.substr(before.size(), name.size() - before.size() - after.size());
}

std::optional<std::string> head_of(const std::filesystem::path& folder)
{
    return project_git::optional_git_stdout(folder, { "rev-parse", "--verify", "HEAD" });
}

}

// The checks on the arguments alone come first, so bad input is refused before Git runs. Branch
// and HEAD are then read together and compared with what the form showed.
std::expected<PrLocalCheckout, std::string> create_local_checks(const std::filesystem::path& folder, const std::string& repository,
    const std::string& head, const std::string& base, const std::string& expected_head)
{
    if (auto valid = validate_repository(repository); !valid)
        return std::unexpected(std::move(valid).error());
    if (auto valid = validate_ref(head, "Head branch"); !valid)
        return std::unexpected(std::move(valid).error());
    if (auto valid = validate_ref(base, "Base branch"); !valid)
        return std::unexpected(std::move(valid).error());
    if (!is_full_id(expected_head))
        return std::unexpected(std::string("Expected HEAD must be a full 40-character Git commit ID."));
    if (head == base)
        return std::unexpected(std::string("Head and base branches must be different."));
    auto current = branch_and_head(folder);
    if (!current)
        return std::unexpected(std::move(current).error());
    if (current->first != head)
        return std::unexpected(fmt::format("The current branch changed from {} to {}. Refresh and try again.", head, current->first));
    if (current->second != expected_head)
        return std::unexpected(std::string(
            "HEAD changed since this pull request form was opened. Refresh and review the new commit before continuing."));
    // Settings that could not be read are no error yet; finish_preflight turns them into one.
    return PrLocalCheckout { std::move(current->first), std::move(current->second), read_repository_settings(folder) };
}

// Holds the checks that need the repository's default branch, so a caller can run the local checks
// before it knows that name.
std::expected<PrCheckout, std::string> finish_preflight(PrLocalCheckout local, const std::string& repository, const std::string& default_branch)
{
    if (local.branch == default_branch)
        return std::unexpected(std::string(
            "Create a topic branch before opening a pull request; the current branch is the repository default branch."));
    // Unreadable settings become an empty URL, which the next test refuses. That test is also what
    // makes it valid to dereference the settings at the end. Only "origin" is considered here,
    // whatever other remotes exist.
    auto url = local.settings ? joined(local.settings->values("origin", "url")) : std::string();
    if (url.empty() || !points_to(url, repository))
        return std::unexpected(std::string("This project's GitHub repository changed. Refresh before creating a pull request."));
    return PrCheckout { std::move(local.head), std::move(*local.settings) };
}

std::expected<PrCheckout, std::string> create_preflight(const std::filesystem::path& folder, const std::string& repository,
    const std::string& head, const std::string& base, const std::string& expected_head, const std::string& default_branch)
{
    auto local = create_local_checks(folder, repository, head, base, expected_head);
    if (!local)
        return std::unexpected(std::move(local).error());
    return finish_preflight(std::move(*local), repository, default_branch);
}

// Reads the configuration afresh, which record_pr_tracking relies on to notice a change made
// during the push.
std::expected<PrPushBinding, std::string> pr_push_binding(const std::filesystem::path& folder, const std::string& remote, const std::string& repository)
{
    auto settings = read_repository_settings(folder);
    if (!settings)
        return std::unexpected(std::string("The Git remote changed before the branch could be pushed. Refresh and try again."));
    return pr_push_binding(*settings, remote, repository);
}

// Captures where a push would go and what a fetch would store. A remote without a URL, or with any
// URL that leads to another repository, gives no binding.
std::expected<PrPushBinding, std::string> pr_push_binding(const RepositorySettings& settings, const std::string& remote, const std::string& repository)
{
    auto fetch = joined(settings.values(remote, "url"));
    if (fetch.empty())
        return std::unexpected(std::string("The Git remote changed before the branch could be pushed. Refresh and try again."));
    PrPushBinding binding;
    binding.remote = remote;
    binding.fetch_url = fetch;
    auto push = joined(settings.values(remote, "pushurl"));
    // Without a pushurl the push goes to the fetch URL, and the binding states that address
    // outright.
    binding.push_url = !push.empty() ? push : binding.fetch_url;
    // Several values come back as several lines, which parse as no URL at all.
    if (!points_to(binding.fetch_url, repository) || !points_to(binding.push_url, repository))
        return std::unexpected(std::string("The Git remote changed before the branch could be pushed. Origin must have one fetch and one push URL "
                                           "matching the reviewed GitHub repository. Refresh and try again."));
    // The mappings keep their configured order; pr_tracking_refs later works out from them which
    // refs the branch is stored under.
    for (const auto& mapping : settings.values(remote, "fetch")) {
        std::string trimmed(utf8::trim_white_space(mapping));
        if (!trimmed.empty())
            binding.fetch_mapping.push_back(std::move(trimmed));
    }
    return binding;
}

std::expected<void, std::string> commit_for_pr_with_timeout(const std::filesystem::path& folder, const std::string& message,
    std::chrono::nanoseconds timeout, std::optional<std::string> head, const RepositorySettings* settings)
{
    // Remembered so that a failed commit can be told apart from one that was saved although Git
    // reported trouble. A caller that already knows HEAD passes it and spares a Git run.
    auto before = head ? std::move(head) : head_of(folder);
    auto read = settings ? std::optional<RepositorySettings>() : read_repository_settings(folder);
    // The caller's settings win, then the ones just read; if neither exists, the identity counts
    // as unset.
    const RepositorySettings* known = settings ? settings : read ? &*read : nullptr;
    auto name = known ? known->user("name") : std::nullopt;
    auto email = known ? known->user("email") : std::nullopt;
    std::vector<std::string> arguments;
    // Name and email are replaced together: a configured name without an email still gives the
    // application's pair. The -c options must stand before "commit", since Git takes them only
    // ahead of the subcommand.
    if (!name || !email) {
        arguments = { "-c", fmt::format("user.name={}", project_git::application_commit_name), "-c",
            fmt::format("user.email={}", project_git::pull_request_commit_email) };
    }
    // Quiet: the summary (a diff of the whole commit) is not used.
    arguments.insert(arguments.end(), { "commit", "--quiet", "-m", message });
    auto committed = mutation_git(folder, arguments, timeout, "Git commit");
    if (committed)
        return {};
    // Git can be stopped at the deadline after it has moved HEAD. An id that differs from the
    // earlier one, or any id where there was none before, means that a commit may exist, and the
    // sentence says so to keep the user from committing twice.
    auto after = head_of(folder);
    if (after && (!before || *before != *after))
        return std::unexpected(fmt::format("Git did not confirm completion of the requested commit: {}\nHEAD is now {}. A commit may already have "
                                           "been saved. Tavrin Zedi did not attempt a push; refresh and inspect the local history, staged "
                                           "changes, and working files before trying again.",
            committed.error(), *after));
    return std::unexpected(fmt::format("Git did not confirm completion of the requested commit: {}\nTavrin Zedi did not attempt a push. Refresh "
                                       "and inspect the local history, staged changes, and working files before trying again.",
        committed.error()));
}

// Counts the commits reachable from HEAD but not from the remote branch; 0 means that there is
// nothing new to propose.
std::expected<std::uint64_t, std::string> committed_delta(const std::filesystem::path& folder, const std::string& remote, const std::string& branch)
{
    auto counted = git(folder, { "rev-list", "--count", fmt::format("{}/{}..HEAD", remote, branch) });
    if (!counted)
        return std::unexpected(std::move(counted).error());
    std::string_view text = *counted;
    // std::from_chars does not accept a leading plus sign, so one is dropped first.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    std::uint64_t value = 0;
    // The whole text must be one number in range: "12x" stops before the end, and a value above 64
    // bits sets the error. A line break at the end would fail too, so this counts on `git` handing
    // back trimmed text.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::unexpected(std::string("Git returned an invalid committed-change count."));
    return value;
}

// Does the work of ensure_local_base and committed_delta in a single Git run when all is well.
std::expected<std::uint64_t, std::string> base_and_delta(const std::filesystem::path& folder, const std::string& remote, const std::string& branch)
{
    // The full name keeps a local branch or tag that happens to be called "origin/main" from being
    // counted against instead.
    auto reference = fmt::format("refs/remotes/{}/{}", remote, branch);
    auto counted = git(folder, { "rev-list", "--count", fmt::format("{}..HEAD", reference) });
    if (!counted) {
        // Say which: the base was never fetched, or Git failed otherwise.
        if (auto fetched = ensure_local_base(folder, remote, branch); !fetched)
            return std::unexpected(std::move(fetched).error());
        return std::unexpected(std::move(counted).error());
    }
    std::string_view text = *counted;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::unexpected(std::string("Git returned an invalid committed-change count."));
    return value;
}

// Gives the commit id to push. What `expected` means depends on `committed`: without a new commit
// HEAD itself must equal it; after one, the parent of HEAD must, which proves that exactly the
// requested commit was put on top of the reviewed one.
std::expected<std::string, std::string> push_oid_for(const std::filesystem::path& folder, const std::string& head, const std::string& expected, bool committed)
{
    // One run for the branch, HEAD and (after a commit) its parent; any trouble takes the long way,
    // which says what went wrong.
    std::vector<std::string> arguments = committed ? std::vector<std::string> { "rev-parse", "HEAD", "HEAD^", "--symbolic-full-name", "HEAD" }
                                                   : std::vector<std::string> { "rev-parse", "HEAD", "--symbolic-full-name", "HEAD" };
    // A first commit has no HEAD^, so this run fails and the long way below reports it.
    if (auto ran = project_git::run_git(folder, arguments); ran && ran->status.success()) {
        auto lines = project_git::non_empty_lines(ran->stdout);
        // After a commit three lines are due: the new id, its parent and "refs/heads/topic" for
        // the head "topic". Another branch, a detached HEAD or a different number of lines also
        // leads to the long way.
        if (lines.size() == (committed ? 3u : 2u) && lines.back() == "refs/heads/" + head) {
            const auto& current = lines[0];
            if (committed) {
                if (lines[1] != expected)
                    return std::unexpected(std::string(
                        "The branch changed while creating the requested commit. The new commit was not pushed; refresh and review the local history."));
                return current;
            }
            if (current != expected)
                return std::unexpected(std::string("HEAD changed before it could be pushed. Refresh and review the new commit before continuing."));
            return current;
        }
    }
    auto current = branch_and_head(folder);
    if (!current)
        return std::unexpected(std::move(current).error());
    if (current->first != head)
        return std::unexpected(std::string("The current branch changed before it could be pushed. Refresh and try again."));
    if (committed) {
        // Asks for the parent of the id just read, not of HEAD, so a HEAD that moves between the
        // two runs cannot mix two commits in one check.
        auto parent = git(folder, { "rev-parse", current->second + "^" });
        if (!parent)
            return std::unexpected(std::move(parent).error());
        if (*parent != expected)
            return std::unexpected(std::string(
                "The branch changed while creating the requested commit. The new commit was not pushed; refresh and review the local history."));
        return current->second;
    }
    if (current->second != expected)
        return std::unexpected(std::string("HEAD changed before it could be pushed. Refresh and review the new commit before continuing."));
    return current->second;
}

// Works out which local refs a fetch of `branch` would update, and notes the value each has now.
// An empty list is a valid answer: nothing is to be recorded after the push.
std::expected<std::vector<PrTrackingRef>, std::string> pr_tracking_refs(const std::filesystem::path& folder, const PrPushBinding& binding, const std::string& branch)
{
    std::vector<PrTrackingRef> references;
    auto source = "refs/heads/" + branch;
    for (const auto& element : binding.fetch_mapping) {
        if (element.starts_with("^") && match_pattern(source, element.substr(1)))
            return references;
    }
    for (const auto& element : binding.fetch_mapping) {
        // The leading plus only permits forced updates and is no part of the name. An element made
        // of nothing but plus signs gives npos, which the minimum turns into an empty rest.
        auto rest = element.substr(std::min(element.find_first_not_of('+'), element.size()));
        auto colon = rest.find(':');
        // A mapping without a destination fetches without storing a ref. Exclusions that did not
        // match the branch also end here.
        if (colon == std::string::npos)
            continue;
        auto source_pattern = rest.substr(0, colon);
        auto destination = rest.substr(colon + 1);
        auto captured = match_pattern(source, source_pattern);
        if (!captured)
            continue;
        auto source_star = source_pattern.find('*') != std::string::npos;
        auto stars = std::count(destination.begin(), destination.end(), '*');
        std::string reference;
        if (source_star && stars == 1)
            reference = destination.replace(destination.find('*'), 1, *captured);
        else if (source_star || stars > 0)
            return std::unexpected(std::string("The remote fetch mapping cannot be safely recorded. Refresh and inspect it before creating the pull request."));
        else
            reference = destination;
        // What `git check-ref-format` answers of a name it refuses (it prints nothing).
        if (!is_reference_name(reference))
            return std::unexpected(std::string("Git command failed."));
        // Recording the push would move that local branch, perhaps under a checked-out working
        // tree.
        if (reference.starts_with("refs/heads/"))
            return std::unexpected(std::string("The remote fetch mapping targets a local branch. That branch was not rewritten; inspect its mapping "
                                               "before creating the pull request."));
        // A symbolic ref stands for another ref, and the later update with --no-deref would
        // replace the link itself with a plain id.
        if (project_git::optional_git_stdout(folder, { "symbolic-ref", "--quiet", reference }))
            return std::unexpected(std::string("The remote tracking mapping is symbolic. It was not rewritten; inspect it before creating the pull request."));
        // Two mappings may lead to the same ref. Listing it twice would make the second update
        // fail, since the first has already changed the old value it expects.
        bool known = false;
        for (const auto& entry : references)
            known = known || entry.reference == reference;
        if (known)
            continue;
        // The previous id is empty where the ref does not exist yet; record_pr_tracking then
        // requires that it still does not.
        references.push_back({ reference, project_git::optional_git_stdout(folder, { "rev-parse", "--verify", reference }) });
    }
    return references;
}

// To be called after the push, with the binding and refs taken before it. The refs are updated one
// by one, so an error leaves those before it already changed.
std::expected<void, std::string> record_pr_tracking(const std::filesystem::path& folder, const PrPushBinding& binding,
    const std::string& repository, const std::string& pushed, const std::vector<PrTrackingRef>& references)
{
    // Tracking refs describe the remote as it is configured, so a remote that changed during the
    // push must not receive the new id.
    auto now = pr_push_binding(folder, binding.remote, repository);
    if (!now)
        return std::unexpected(std::move(now).error());
    if (!(*now == binding))
        return std::unexpected(std::string("The Git remote changed during the push. Its tracking refs were not changed; refresh before trying again."));
    for (const auto& entry : references) {
        // Checked again because the ref may have changed since pr_tracking_refs looked at it.
        if (project_git::optional_git_stdout(folder, { "symbolic-ref", "--quiet", entry.reference }))
            return std::unexpected(std::string("A remote tracking ref became symbolic during the push. It was not rewritten; refresh and inspect it."));
        // An old value of zeros tells update-ref that the ref must not exist yet. Its length
        // follows the pushed id, 40 or 64 digits.
        auto old = entry.previous.value_or(std::string(pushed.size(), '0'));
        // Git changes the ref only if it still holds the old value, so a fetch that moved it in
        // the meantime causes an error and is not overwritten.
        if (auto updated = git(folder, { "update-ref", "--no-deref", entry.reference, pushed, old }); !updated)
            return std::unexpected(std::move(updated).error());
    }
    return {};
}

}
