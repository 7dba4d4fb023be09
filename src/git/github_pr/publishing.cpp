#include "git/github_pr/publishing.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "git/github/remote_url.hpp"
#include "git/github_pr/branch_checks.hpp"
#include "git/github_pr/mutation.hpp"
#include "git/github_pr/records.hpp"
#include "git/project_git/git_identity.hpp"
#include "git/github_pr/runners.hpp"
#include "git/project_git/git_read.hpp"

namespace tavrin_vazi_lib::github_pr {

namespace {

bool points_to(const std::string& url, const std::string& repository)
{
    auto parsed = github::parse_github_repository(url);
    return parsed && same_repository(*parsed, repository);
}

}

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

std::expected<std::string, std::string> remote_for_repository(const std::filesystem::path& folder, const std::string& repository)
{
    auto remotes = git(folder, { "remote" });
    if (!remotes)
        return std::unexpected(std::move(remotes).error());
    for (const auto& name : project_git::non_empty_lines(*remotes)) {
        auto url = github::github_remote_url(folder, name);
        if (!url || !points_to(*url, repository))
            continue;
        auto pushes = git(folder, { "remote", "get-url", "--push", "--all", name });
        if (!pushes)
            return std::unexpected(std::move(pushes).error());
        auto push_urls = project_git::non_empty_lines(*pushes);
        if (push_urls.empty())
            continue;
        bool all = true;
        for (const auto& push : push_urls)
            all = all && points_to(push, repository);
        if (all)
            return name;
    }
    return std::unexpected(fmt::format("No Git remote points to {}. Creating pull requests from a fork is not supported yet.", repository));
}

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
    if (star == std::string::npos)
        return name == pattern ? std::optional<std::string>(std::string()) : std::nullopt;
    if (pattern.find('*', star + 1) != std::string::npos)
        return std::nullopt;
    auto before = pattern.substr(0, star);
    auto after = pattern.substr(star + 1);
    if (name.size() < before.size() + after.size() || !name.starts_with(before) || !name.ends_with(after))
        return std::nullopt;
    return name.substr(before.size(), name.size() - before.size() - after.size());
}

std::optional<std::string> head_of(const std::filesystem::path& folder)
{
    return project_git::optional_git_stdout(folder, { "rev-parse", "--verify", "HEAD" });
}

}

std::expected<std::string, std::string> create_preflight(const std::filesystem::path& folder, const std::string& repository,
    const std::string& head, const std::string& base, const std::string& expected_head, const std::string& default_branch)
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
    if (current->first == default_branch)
        return std::unexpected(std::string(
            "Create a topic branch before opening a pull request; the current branch is the repository default branch."));
    auto url = github::github_remote_url(folder, "origin");
    if (!url || !points_to(*url, repository))
        return std::unexpected(std::string("This project's GitHub repository changed. Refresh before creating a pull request."));
    return current->second;
}

std::expected<PrPushBinding, std::string> pr_push_binding(const std::filesystem::path& folder, const std::string& remote, const std::string& repository)
{
    auto fetch = project_git::git_stdout(folder, { "config", "--get-all", fmt::format("remote.{}.url", remote) });
    if (!fetch || fetch->empty())
        return std::unexpected(std::string("The Git remote changed before the branch could be pushed. Refresh and try again."));
    PrPushBinding binding;
    binding.remote = remote;
    binding.fetch_url = *fetch;
    auto push = project_git::git_stdout(folder, { "config", "--get-all", fmt::format("remote.{}.pushurl", remote) });
    binding.push_url = push && !push->empty() ? *push : binding.fetch_url;
    // Several values come back as several lines, which parse as no URL at all.
    if (!points_to(binding.fetch_url, repository) || !points_to(binding.push_url, repository))
        return std::unexpected(std::string("The Git remote changed before the branch could be pushed. Origin must have one fetch and one push URL "
                                           "matching the reviewed GitHub repository. Refresh and try again."));
    auto mapping = project_git::git_stdout(folder, { "config", "--get-all", fmt::format("remote.{}.fetch", remote) });
    if (mapping && !mapping->empty())
        binding.fetch_mapping = project_git::non_empty_lines(*mapping);
    return binding;
}

std::expected<void, std::string> commit_for_pr_with_timeout(const std::filesystem::path& folder, const std::string& message, std::chrono::nanoseconds timeout)
{
    auto before = head_of(folder);
    auto name = project_git::optional_git_stdout(folder, { "config", "user.name" });
    auto email = project_git::optional_git_stdout(folder, { "config", "user.email" });
    std::vector<std::string> arguments;
    if (!name || !email) {
        arguments = { "-c", fmt::format("user.name={}", project_git::application_commit_name), "-c",
            fmt::format("user.email={}", project_git::pull_request_commit_email) };
    }
    arguments.insert(arguments.end(), { "commit", "-m", message });
    auto committed = mutation_git(folder, arguments, timeout, "Git commit");
    if (committed)
        return {};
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

std::expected<std::uint64_t, std::string> committed_delta(const std::filesystem::path& folder, const std::string& remote, const std::string& branch)
{
    auto counted = git(folder, { "rev-list", "--count", fmt::format("{}/{}..HEAD", remote, branch) });
    if (!counted)
        return std::unexpected(std::move(counted).error());
    std::string_view text = *counted;
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::unexpected(std::string("Git returned an invalid committed-change count."));
    return value;
}

std::expected<std::string, std::string> push_oid_for(const std::filesystem::path& folder, const std::string& head, const std::string& expected, bool committed)
{
    auto current = branch_and_head(folder);
    if (!current)
        return std::unexpected(std::move(current).error());
    if (current->first != head)
        return std::unexpected(std::string("The current branch changed before it could be pushed. Refresh and try again."));
    if (committed) {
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

std::expected<std::vector<PrTrackingRef>, std::string> pr_tracking_refs(const std::filesystem::path& folder, const PrPushBinding& binding, const std::string& branch)
{
    std::vector<PrTrackingRef> references;
    auto source = "refs/heads/" + branch;
    for (const auto& element : binding.fetch_mapping) {
        if (element.starts_with("^") && match_pattern(source, element.substr(1)))
            return references;
    }
    for (const auto& element : binding.fetch_mapping) {
        auto rest = element.substr(std::min(element.find_first_not_of('+'), element.size()));
        auto colon = rest.find(':');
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
        if (auto valid = git(folder, { "check-ref-format", reference }); !valid)
            return std::unexpected(std::move(valid).error());
        if (reference.starts_with("refs/heads/"))
            return std::unexpected(std::string("The remote fetch mapping targets a local branch. That branch was not rewritten; inspect its mapping "
                                               "before creating the pull request."));
        if (project_git::optional_git_stdout(folder, { "symbolic-ref", "--quiet", reference }))
            return std::unexpected(std::string("The remote tracking mapping is symbolic. It was not rewritten; inspect it before creating the pull request."));
        bool known = false;
        for (const auto& entry : references)
            known = known || entry.reference == reference;
        if (known)
            continue;
        references.push_back({ reference, project_git::optional_git_stdout(folder, { "rev-parse", "--verify", reference }) });
    }
    return references;
}

std::expected<void, std::string> record_pr_tracking(const std::filesystem::path& folder, const PrPushBinding& binding,
    const std::string& repository, const std::string& pushed, const std::vector<PrTrackingRef>& references)
{
    auto now = pr_push_binding(folder, binding.remote, repository);
    if (!now)
        return std::unexpected(std::move(now).error());
    if (!(*now == binding))
        return std::unexpected(std::string("The Git remote changed during the push. Its tracking refs were not changed; refresh before trying again."));
    for (const auto& entry : references) {
        if (project_git::optional_git_stdout(folder, { "symbolic-ref", "--quiet", entry.reference }))
            return std::unexpected(std::string("A remote tracking ref became symbolic during the push. It was not rewritten; refresh and inspect it."));
        auto old = entry.previous.value_or(std::string(pushed.size(), '0'));
        if (auto updated = git(folder, { "update-ref", "--no-deref", entry.reference, pushed, old }); !updated)
            return std::unexpected(std::move(updated).error());
    }
    return {};
}

}
