#include "git/git_inspection/history.hpp"

#include <algorithm>
#include <sys/stat.h>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "git/git_inspection/inspection.hpp"
#include "git/git_workspace/bounded_git.hpp"

namespace tavrin_vazi_lib::git_inspection {

namespace {

namespace fs = std::filesystem;
using project_git::GitReadBudget;

constexpr std::size_t head_query_cap = 256;
constexpr std::size_t history_cap = 262'144;
constexpr std::uint64_t history_limit_max = 100;
constexpr std::uint64_t history_offset_max = 100'000;
constexpr std::size_t fields_per_commit = 5;

std::unexpected<std::string> not_a_full_commit_id()
{
    return std::unexpected(std::string("Git history requires a full hexadecimal commit ID"));
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/// The NUL-ended fields of the log output; an unfinished field after the last NUL is left out.
std::vector<std::string_view> complete_fields(std::string_view bytes)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    std::size_t nul;
    while ((nul = bytes.find('\0', start)) != std::string_view::npos) {
        fields.push_back(bytes.substr(start, nul - start));
        start = nul + 1;
    }
    return fields;
}

std::expected<HistoryEntry, std::string> history_entry(const std::string_view* fields);

/// The log arguments of a page: one commit more than the page, to tell whether more follow.
std::vector<std::string> log_arguments(std::uint64_t offset, std::uint64_t limit, const std::string& start)
{
    return { "log", "-z", "--no-show-signature", "--format=%H%x00%h%x00%an%x00%aI%x00%s",
        fmt::format("--skip={}", offset), fmt::format("--max-count={}", limit + 1), start, "--" };
}

/// The page the log run's output holds; `head` is the commit it started from, or the first
/// commit listed when not given.
std::expected<ProjectHistory, std::string> read_page(std::string_view bytes, bool truncated, std::uint64_t offset,
    std::uint64_t limit, std::optional<std::string> head)
{
    if (!bytes.empty() && bytes.back() != '\0' && !truncated)
        return std::unexpected(std::string("Git returned an incomplete commit history"));

    auto fields = complete_fields(bytes);
    if (fields.size() % fields_per_commit != 0 && !truncated)
        return std::unexpected(std::string("Git returned an unreadable commit history"));
    std::vector<HistoryEntry> entries;
    for (std::size_t first = 0; first + fields_per_commit <= fields.size(); first += fields_per_commit) {
        auto entry = history_entry(&fields[first]);
        if (!entry)
            return std::unexpected(entry.error());
        entries.push_back(std::move(*entry));
    }
    if (entries.empty() && truncated)
        return std::unexpected(
            std::string("A commit exceeds the 256 KiB history preview limit; inspect this history with Git"));
    if (!head && !entries.empty())
        head = entries.front().oid;

    ProjectHistory page;
    page.has_more = entries.size() > limit || truncated;
    if (entries.size() > limit)
        entries.resize(static_cast<std::size_t>(limit));
    page.next_offset = offset + entries.size();
    page.entries = std::move(entries);
    page.head_oid = std::move(head);
    page.truncated = truncated;
    return page;
}

/// Whether `at` holds what makes Git take a folder for a repository's own folder.
bool looks_like_git_folder(const fs::path& at)
{
    struct stat status {};
    return ::lstat((at / "HEAD").c_str(), &status) == 0 && ::lstat((at / "objects").c_str(), &status) == 0
        && ::lstat((at / "refs").c_str(), &status) == 0;
}

/// Whether `folder` (canonical) is visibly inside a work tree: a ".git" beside it or above
/// it, and no ".git" folder on its way up (Git's own folder has no work tree). Each folder on
/// the way is looked at in Git's own order, its ".git" first, then whether it is itself a
/// repository's folder: a bare repository below a work tree (or below a stray ".git") is
/// found first, as Git finds it.
bool inside_work_tree(const fs::path& folder)
{
    for (const auto& name : folder) {
        if (name == ".git")
            return false;
    }
    for (auto at = folder;; at = at.parent_path()) {
        struct stat status {};
        if (::lstat((at / ".git").c_str(), &status) == 0)
            return true;
        if (looks_like_git_folder(at))
            return false;
        if (at == at.parent_path())
            return false;
    }
}

/// The first page from HEAD in one Git run: the log from HEAD, whose first commit is the
/// page's start. Nothing when the run cannot tell (no commit yet, a folder Git cannot
/// read as a work tree, a failing Git): the page is then read the long way, which gives
/// the same answer and the exact sentence.
std::optional<std::expected<ProjectHistory, std::string>> first_page_in_one_run(
    const GitReadBudget& budget, const fs::path& folder, std::uint64_t limit)
{
    if (!git_workspace::refuse_nul_in_folder(folder))
        return std::nullopt;
    std::error_code error;
    auto canonical = fs::canonical(folder, error);
    // The root's text must be UTF-8 as well; it is the beginning of the folder's.
    if (error || !utf8::is_valid(canonical.native()) || !inside_work_tree(canonical))
        return std::nullopt;
    auto log = inspection_git(budget, canonical, log_arguments(0, limit, "HEAD"), history_cap);
    if (!log)
        return std::expected<ProjectHistory, std::string>(std::unexpected(log.error()));
    if (!log->status.success())
        return std::nullopt;
    auto page = read_page(log->stdout, log->truncated, 0, limit, std::nullopt);
    if (page && !page->head_oid)
        return std::nullopt;
    return page;
}

std::expected<HistoryEntry, std::string> history_entry(const std::string_view* fields)
{
    auto oid = fields[0];
    if (!utf8::is_valid(oid))
        return std::unexpected(std::string("Git returned an invalid commit ID"));
    if (!is_full_commit_id(oid))
        return not_a_full_commit_id();
    auto short_oid = utf8::lossy_text(fields[1]);
    bool short_valid = !short_oid.empty() && short_oid.size() <= oid.size()
        && std::all_of(short_oid.begin(), short_oid.end(), is_hex_digit) && oid.starts_with(short_oid);
    if (!short_valid)
        return std::unexpected(std::string("Git returned an invalid abbreviated commit ID"));
    return HistoryEntry { std::string(oid), std::move(short_oid), utf8::lossy_text(fields[4]),
        utf8::lossy_text(fields[2]), utf8::lossy_text(fields[3]) };
}

}

nlohmann::ordered_json to_json(const ProjectHistory& history)
{
    auto entries = nlohmann::ordered_json::array();
    for (const auto& entry : history.entries) {
        nlohmann::ordered_json item;
        item["oid"] = entry.oid;
        item["shortOid"] = entry.short_oid;
        item["subject"] = entry.subject;
        item["authorName"] = entry.author_name;
        item["authoredAt"] = entry.authored_at;
        entries.push_back(std::move(item));
    }
    nlohmann::ordered_json json;
    json["entries"] = std::move(entries);
    json["hasMore"] = history.has_more;
    json["nextOffset"] = history.next_offset;
    json["headOid"] = history.head_oid ? nlohmann::ordered_json(*history.head_oid) : nlohmann::ordered_json(nullptr);
    json["truncated"] = history.truncated;
    return json;
}

bool is_full_commit_id(std::string_view text)
{
    return (text.size() == 40 || text.size() == 64) && std::all_of(text.begin(), text.end(), is_hex_digit);
}

std::expected<std::optional<std::string>, std::string> head_commit(const GitReadBudget& budget, const fs::path& root)
{
    auto run = inspection_git(budget, root, { "rev-parse", "--verify", "--quiet", "HEAD^{commit}" }, head_query_cap);
    if (!run)
        return std::unexpected(run.error());
    if (!run->status.success())
        return std::optional<std::string> {};
    auto oid = project_git::trimmed_git_text(run->stdout);
    if (!is_full_commit_id(oid))
        return not_a_full_commit_id();
    return std::optional<std::string>(std::move(oid));
}

std::expected<ProjectHistory, std::string> history_sync(const fs::path& folder, std::uint64_t offset,
    std::uint64_t limit, const std::optional<std::string>& start)
{
    auto budget = GitReadBudget::fresh();
    if (limit < 1 || limit > history_limit_max || offset > history_offset_max)
        return std::unexpected(std::string("History requires a page of 1\u2013100 commits and an offset up to 100000"));
    if (start && !is_full_commit_id(*start))
        return not_a_full_commit_id();
    if (!start && offset == 0) {
        if (auto page = first_page_in_one_run(budget, folder, limit))
            return std::move(*page);
    }
    auto root = repository_root(budget, folder);
    if (!root)
        return std::unexpected(root.error());

    std::string head;
    if (start) {
        head = *start;
    } else {
        auto current = head_commit(budget, *root);
        if (!current)
            return std::unexpected(current.error());
        if (!*current) {
            ProjectHistory empty;
            empty.next_offset = offset;
            return empty;
        }
        head = std::move(**current);
    }

    auto log = inspection_output(budget, *root, log_arguments(offset, limit, head), history_cap);
    if (!log)
        return std::unexpected(log.error());
    return read_page(log->stdout, log->truncated, offset, limit, std::move(head));
}

}
