/*
 * Gathers what is needed to open a pull request from a local folder, and creates a branch for one.
 * pull_request_context reads the local repository, asks about it on GitHub, then compares the
 * branch with the default branch named in that answer, so its three steps cannot change places.
 * The Git work runs on blocking workers that the coroutines await. create_topic_branch takes a
 * mutation guard before it re-reads HEAD and switches, so the last checks and the change happen
 * under the same guard. Most failures end the operation with a text, but an unreadable divergence
 * or commit list counts as zero or empty.
 */
#include "git/github_pr/context.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "base/utf8.hpp"
#include "git/github/cli.hpp"
#include "git/github/remote_url.hpp"
#include "git/github_pr/branch_checks.hpp"
#include "git/github_pr/mutation.hpp"
#include "git/github_pr/publishing.hpp"
#include "git/github_pr/records.hpp"
#include "git/github_pr/runners.hpp"
#include "git/project_git/git_read.hpp"

namespace tavrin_vazi_lib::github_pr {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Limits the names that are listed, not the count: with 130 changed files, 100 paths are returned
// and the count stays 130.
constexpr std::size_t listed_paths = 100;

// Takes the whole text as a decimal number or refuses it. from_chars does not accept a plus sign,
// so one is removed first: "+3" gives 3, while "3x", "-3", an empty text and a number too large
// for 64 bits are refused.
bool parse_count(std::string_view text, std::uint64_t& value)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// What the first local step hands to the later ones. The later Git runs use top instead of the
// folder the caller named, and push_remote names the remote whose copy of the default branch is
// compared with HEAD.
struct RepositoryStep {
    fs::path top;
    std::string branch;
    std::string head;
    std::string repository;
    std::string push_remote;
};

// The origin remote decides which GitHub repository is meant. The remote to push to is then looked
// up by that repository, and this answer, not the name origin, is what push_remote keeps.
std::expected<RepositoryStep, std::string> repository_step(const std::string& cwd)
{
    auto top = selected_repository(cwd);
    if (!top)
        return std::unexpected(std::move(top).error());
    auto current = branch_and_head(*top);
    if (!current)
        return std::unexpected(std::move(current).error());
    auto url = github::github_remote_url(*top, "origin");
    if (!url)
        return std::unexpected(std::string("This repository has no origin remote."));
    auto repository = github::parse_github_repository(*url);
    if (!repository)
        return std::unexpected(std::string("The origin remote is not a GitHub repository."));
    auto remote = remote_for_repository(*top, *repository);
    if (!remote)
        return std::unexpected(std::move(remote).error());
    return RepositoryStep { *top, std::move(current->first), std::move(current->second), std::move(*repository), std::move(*remote) };
}

// The local half of the context. changed may be cut short, so changed_count is the number to show,
// not the size of the list.
struct BranchStep {
    std::uint64_t ahead = 0;
    std::uint64_t behind = 0;
    bool dirty = false;
    std::vector<std::string> changed;
    std::uint64_t changed_count = 0;
    std::vector<std::string> commits;
};

// ensure_local_base comes first and its failure ends the step, because divergence and
// branch_commits both compare HEAD with the remote's base branch. If that reference were missing
// they would report zeros and an empty list instead of an error.
std::expected<BranchStep, std::string> branch_step(const fs::path& top, const std::string& remote, const std::string& base)
{
    if (auto fetched = ensure_local_base(top, remote, base); !fetched)
        return std::unexpected(std::move(fetched).error());
    BranchStep step;
    std::tie(step.ahead, step.behind) = divergence(top, remote, base);
    auto status = git(top, { "status", "--porcelain", "--untracked-files=normal" });
    if (!status)
        return std::unexpected(std::move(status).error());
    // Git prints nothing for a clean tree, so any output means changes. Untracked files count too,
    // as they do in changed_files.
    step.dirty = !status->empty();
    auto changed = changed_files(top);
    if (!changed)
        return std::unexpected(std::move(changed).error());
    step.changed = std::move(changed->first);
    step.changed_count = changed->second;
    step.commits = branch_commits(top, remote, base);
    return step;
}

}

// An ordered_json keeps its keys as they were inserted, so moving these lines changes the order of
// the keys in the output.
nlohmann::ordered_json to_json(const PullRequestContext& context)
{
    nlohmann::ordered_json value;
    value["repository"] = context.repository;
    value["branch"] = context.branch;
    value["defaultBranch"] = context.default_branch;
    value["headOid"] = context.head_oid;
    value["dirty"] = context.dirty;
    value["ahead"] = context.ahead;
    value["behind"] = context.behind;
    value["pushRemote"] = context.push_remote;
    value["permission"] = context.permission;
    value["mergeMethods"] = context.merge_methods;
    value["changedFiles"] = context.changed_files;
    value["changedFileCount"] = context.changed_file_count;
    value["commits"] = context.commits;
    return value;
}

// With -z each record ends in a NUL and paths are not quoted, so a name with spaces or a newline
// arrives unchanged. The pair holds the list, possibly shortened, and the full count.
std::expected<std::pair<std::vector<std::string>, std::uint64_t>, std::string> changed_files(const fs::path& folder)
{
    auto ran = project_git::run_git(folder, { "status", "--porcelain=v1", "-z", "--untracked-files=normal" });
    if (!ran)
        return std::unexpected(std::move(ran).error());
    if (!ran->status.success())
        return std::unexpected(std::string("Could not inspect changed files."));
    auto text = utf8::lossy_text(ran->stdout);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto& piece = pieces[i];
        if (piece.size() < 2)
            continue;
        auto code = piece.substr(0, 2);
        // A record is two status letters, a space and the path, so the path starts at index 3. The
        // pieces "R  new.txt", "old.txt" and " M a.c" list new.txt and a.c, with a count of 2.
        if (piece.size() >= 3)
            paths.push_back(piece.substr(3));
        // A rename or copy is followed by its source path, which is not listed.
        if (code.find('R') != std::string::npos || code.find('C') != std::string::npos)
            ++i;
    }
    std::uint64_t count = paths.size();
    if (paths.size() > listed_paths)
        paths.resize(listed_paths);
    return std::pair { std::move(paths), count };
}

// The three-dot range with --left-right counts the commits found only on HEAD and then those found
// only on the remote branch, so "3\t1" means 3 ahead and 1 behind. A failed run or output that
// does not start with two numbers gives zeros, which a caller cannot tell from a branch level with
// its base.
std::pair<std::uint64_t, std::uint64_t> divergence(const fs::path& folder, const std::string& remote, const std::string& branch)
{
    auto counted = project_git::git_stdout(folder, { "rev-list", "--left-right", "--count", fmt::format("HEAD...{}/{}", remote, branch) });
    if (!counted)
        return { 0, 0 };
    std::vector<std::string_view> fields;
    std::string_view text = *counted;
    while (!text.empty()) {
        auto start = text.find_first_not_of(" \t\r\n");
        if (start == std::string_view::npos)
            break;
        text.remove_prefix(start);
        auto end = text.find_first_of(" \t\r\n");
        fields.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    std::uint64_t ahead = 0;
    std::uint64_t behind = 0;
    // Both numbers must parse before either is used, so a half-read answer never gives a real
    // ahead beside a false behind.
    if (fields.size() < 2 || !parse_count(fields[0], ahead) || !parse_count(fields[1], behind))
        return { 0, 0 };
    return { ahead, behind };
}

// Lists the subjects of the commits that HEAD has and the remote branch lacks, in the order git
// log prints them. It stops at 100, so the list can be shorter than the ahead count.
std::vector<std::string> branch_commits(const fs::path& folder, const std::string& remote, const std::string& branch)
{
    auto logged = project_git::git_stdout(folder, { "log", "--format=%s", "--max-count=100", fmt::format("{}/{}..HEAD", remote, branch) });
    std::vector<std::string> subjects;
    // Without this return the loop below would turn empty output into one commit with an empty
    // subject.
    if (!logged || logged->empty())
        return subjects;
    std::size_t start = 0;
    const std::string& text = *logged;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        subjects.push_back(std::move(line));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return subjects;
}

asio::awaitable<std::expected<PullRequestContext, std::string>> pull_request_context(std::string cwd)
{
    // Only a placeholder until the awaited result replaces it. It is declared outside the try
    // block because the steps after it still need the value.
    std::expected<RepositoryStep, std::string> repo = std::unexpected(std::string());
    try {
        auto reading = run_blocking([cwd = std::move(cwd)] { return repository_step(cwd); });
        repo = co_await std::move(reading);
    } catch (const std::exception& error) {
        co_return std::unexpected(fmt::format("Local Git task failed: {}", error.what()));
    }
    if (!repo)
        co_return std::unexpected(std::move(repo).error());
    auto locating = github::github_cli_path();
    auto gh = co_await std::move(locating);
    if (!gh)
        co_return std::unexpected(std::move(gh).error());
    // The next step cannot start before this answer, since the default branch in it is the base to
    // compare with.
    auto asking = repository_info(std::move(*gh), repo->repository);
    auto info = co_await std::move(asking);
    if (!info)
        co_return std::unexpected(std::move(info).error());
    std::expected<BranchStep, std::string> step = std::unexpected(std::string());
    try {
        // The closure takes copies, so the worker has values of its own and push_remote is still
        // there to be moved into the context at the end.
        auto reading = run_blocking([top = repo->top, remote = repo->push_remote, base = info->default_branch] { return branch_step(top, remote, base); });
        step = co_await std::move(reading);
    } catch (const std::exception& error) {
        co_return std::unexpected(fmt::format("Local Git task failed: {}", error.what()));
    }
    if (!step)
        co_return std::unexpected(std::move(step).error());
    PullRequestContext context;
    context.repository = std::move(repo->repository);
    context.branch = std::move(repo->branch);
    context.default_branch = std::move(info->default_branch);
    context.head_oid = std::move(repo->head);
    context.dirty = step->dirty;
    context.ahead = step->ahead;
    context.behind = step->behind;
    context.push_remote = std::move(repo->push_remote);
    context.permission = std::move(info->permission);
    context.merge_methods = std::move(info->merge_methods);
    context.changed_files = std::move(step->changed);
    context.changed_file_count = step->changed_count;
    context.commits = std::move(step->commits);
    co_return context;
}

// Git ids are 40 hexadecimal digits with SHA-1 and 64 with SHA-256. A shortened id or a name such
// as HEAD is refused, because the text is later compared as a whole with the id Git prints.
bool full_commit_id(const std::string& text)
{
    if (text.size() != 40 && text.size() != 64)
        return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

// Checks the texts first, then the folder and its origin, then the tool, and only then asks for
// the guard, so a request that fails early never takes it. The name check also keeps a leading "-"
// out of the Git commands further down.
asio::awaitable<std::expected<void, std::string>> create_topic_branch(std::string cwd, std::string name, std::string expected_head)
{
    if (auto valid = validate_ref(name, "New branch"); !valid)
        co_return std::unexpected(std::move(valid).error());
    if (!full_commit_id(expected_head))
        co_return std::unexpected(std::string("Expected HEAD must be a full 40-character Git commit ID."));
    struct Found {
        fs::path top;
        std::string repository;
    };
    std::expected<Found, std::string> found = std::unexpected(std::string());
    try {
        auto reading = run_blocking([cwd = std::move(cwd)]() -> std::expected<Found, std::string> {
            auto top = selected_mutation_repository(cwd);
            if (!top)
                return std::unexpected(std::move(top).error());
            auto url = github::github_remote_url(*top, "origin");
            if (!url)
                return std::unexpected(std::string("This repository has no origin remote."));
            auto repository = github::parse_github_repository(*url);
            if (!repository)
                return std::unexpected(std::string("The origin remote is not a GitHub repository."));
            return Found { *top, std::move(*repository) };
        });
        found = co_await std::move(reading);
    } catch (const std::exception& error) {
        co_return std::unexpected(fmt::format("Local Git task failed: {}", error.what()));
    }
    if (!found)
        co_return std::unexpected(std::move(found).error());
    // The tool is not run here, but a branch for a pull request is only offered where it is.
    auto locating = github::github_cli_path();
    auto gh = co_await std::move(locating);
    if (!gh)
        co_return std::unexpected(std::move(gh).error());
    // The guard is asked for by folder and repository together, which is why both had to be read
    // beforehand.
    auto acquiring = acquire_mutation_guard(found->top.string(), found->repository);
    auto guard = co_await std::move(acquiring);
    if (!guard)
        co_return std::unexpected(std::move(guard).error());
    try {
        // The closure carries its own copy of the guard, so that copy lasts as long as the closure
        // does, whatever becomes of the coroutine that waits for it.
        auto creating = run_blocking([top = found->top, name = std::move(name), expected_head = std::move(expected_head), share = *guard]()
                                         -> std::expected<void, std::string> {
            auto current = branch_and_head(top);
            if (!current)
                return std::unexpected(std::move(current).error());
            // HEAD is read again under the guard because the new branch starts wherever HEAD is
            // now; if it moved since the caller looked, the branch would start from a commit the
            // caller did not see.
            if (current->second != expected_head)
                return std::unexpected(std::string("HEAD changed since the branch action was opened. Refresh and try again."));
            // With --verify the full reference name has to match exactly, so a branch called
            // team/topic does not count as topic. A successful exit means the name is taken.
            auto exists = project_git::run_git(top, { "show-ref", "--verify", "--quiet", fmt::format("refs/heads/{}", name) });
            if (!exists)
                return std::unexpected(std::move(exists).error());
            if (exists->status.success())
                return std::unexpected(fmt::format("A local branch named {} already exists.", name));
            // switch -c creates the branch at the current commit and checks it out in one command,
            // and uncommitted changes stay in the working tree. It refuses an existing name by
            // itself, so a branch that appears after the check above is not overwritten.
            auto switched = mutation_git(top, { "switch", "-c", name }, std::chrono::seconds(120), "Git branch creation");
            if (!switched)
                return std::unexpected(std::move(switched).error());
            return {};
        });
        auto created = co_await std::move(creating);
        co_return created;
    } catch (const std::exception& error) {
        co_return std::unexpected(fmt::format("Local Git task failed: {}", error.what()));
    }
}

}
