/*
 * Builds a read-only picture of one checkout from several Git commands and renders it as ordered
 * JSON. The branch list is read first, because its current line supplies the branch, the commit
 * and the upstream names that the ahead and behind counts need later. One status output feeds both
 * the file counts and the list of changes, so the two describe the same moment. The reads share
 * one budget, and the counting runs at the end get a deadline that never passes the budget's. A
 * failed read ends the snapshot with an error, while a failed count only leaves its numbers
 * absent.
 */
#include "git/git_workspace/snapshot.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "git/git_workspace/worktree_list.hpp"

namespace tavrin_vazi_lib::git_workspace {

namespace {

namespace fs = std::filesystem;
using project_git::GitReadBudget;

// An absent value becomes an explicit null, so its key stays in the object instead of
// disappearing.
nlohmann::ordered_json optional_json(const std::optional<std::string>& value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optional_json(const std::optional<std::uint64_t>& value)
{
    // Both arms name the JSON type because a number and nullptr have no common type for the
    // conditional operator.
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

/// `text` cut at every `separator`, the pieces in order.
std::vector<std::string_view> split_at(std::string_view text, char separator)
{
    // The pieces are views into `text`, so its owner must outlive them. There is one more piece
    // than there are separators: "a\n" cut at the newline gives "a" and an empty piece.
    std::vector<std::string_view> pieces;
    while (true) {
        auto end = text.find(separator);
        pieces.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            return pieces;
        text.remove_prefix(end + 1);
    }
}

/// The local branches in Git's order and the line of the current one.
struct BranchList {
    std::vector<std::string> names;
    std::optional<CurrentBranchLine> current;
};

// Asks for one line per local branch and keeps the line that Git marks as checked out. `current`
// stays empty when no line is marked, which sends the snapshot to its separate HEAD probes.
std::expected<BranchList, std::string> read_branch_list(const fs::path& root, const GitReadBudget& budget)
{
    // NUL separates the fields because a ref name cannot contain it. `output` has to stay alive
    // through the loop, since the lines and fields are views into it.
    auto output = project_git::read_git_stdout(budget, root,
        { "for-each-ref",
            "--format=%(HEAD)%00%(refname:strip=2)%00%(objectname)%00%(upstream:short)%00%(upstream)%00%(upstream:"
            "remotename)",
            "refs/heads" });
    if (!output)
        return std::unexpected(output.error());
    BranchList list;
    for (auto line : split_at(*output, '\n')) {
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // A closing newline makes split_at yield an empty last piece, which is no branch.
        if (line.empty())
            continue;
        auto fields = split_at(line, '\0');
        // The format has five separators, so even a branch without an upstream gives six fields,
        // the last three empty. Another number of fields means the line cannot be trusted, and the
        // whole list is refused rather than shown in part.
        if (fields.size() != 6 || fields[1].empty())
            return std::unexpected("Git returned unreadable branch information");
        list.names.emplace_back(fields[1]);
        if (fields[0] == "*") {
            list.current = CurrentBranchLine { std::string(fields[1]), std::string(fields[2]), std::string(fields[3]),
                std::string(fields[4]), std::string(fields[5]) };
        }
    }
    return list;
}

/// Staged, unstaged and changed files of the status list, and whether every name is UTF-8.
struct StatusCounts {
    std::uint64_t staged_files = 0;
    std::uint64_t unstaged_files = 0;
    std::uint64_t changed_files = 0;
    std::vector<std::string> staged_paths;
    bool names_are_utf8 = true;
};

std::expected<StatusCounts, std::string> count_status(std::string_view status)
{
    StatusCounts counts;
    // The sets hold views into `status` and count a repeated path once.
    std::unordered_set<std::string_view> changed;
    std::unordered_set<std::string_view> unstaged;
    std::vector<std::string_view> entries;
    for (auto piece : split_at(status, '\0')) {
        if (!piece.empty())
            entries.push_back(piece);
    }
    // An index loop is used because a rename or copy takes up two entries, and the second must not
    // be read as a status entry.
    for (std::size_t index = 0; index < entries.size(); ++index) {
        auto entry = entries[index];
        // Two letters and a space come before the path. With fewer than three bytes, substr(3)
        // below would start past the end and throw.
        if (entry.size() < 3)
            return std::unexpected("Git returned an unreadable workspace status");
        char x = entry[0];
        char y = entry[1];
        auto path = entry.substr(3);
        bool utf8 = utf8::is_valid(path);
        counts.names_are_utf8 = counts.names_are_utf8 && utf8;
        changed.insert(path);
        if (x != '?' && x != ' ') {
            ++counts.staged_files;
            // A staged name that is not UTF-8 is still counted but left out of the paths, so
            // `staged_paths` can be shorter than `staged_files`.
            if (utf8)
                counts.staged_paths.emplace_back(path);
        }
        if (x == '?' || y != ' ')
            unstaged.insert(path);
        // A rename or copy is followed by the name it came from.
        if (x == 'R' || x == 'C' || y == 'R' || y == 'C') {
            // For "R  new" followed by "old", this steps over "old": one staged and one changed
            // file result, both under "new". The old name still takes part in the UTF-8 check.
            ++index;
            if (index < entries.size())
                counts.names_are_utf8 = counts.names_are_utf8 && utf8::is_valid(entries[index]);
        }
    }
    counts.unstaged_files = unstaged.size();
    counts.changed_files = changed.size();
    std::sort(counts.staged_paths.begin(), counts.staged_paths.end());
    return counts;
}

/// Git's answer of a counting run when it is whole, successful and UTF-8.
std::optional<std::string> count_run(const fs::path& root, const std::vector<std::string>& arguments,
    std::chrono::steady_clock::time_point deadline, std::size_t output_cap)
{
    // The time left is worked out anew for each run, so runs given the same deadline share one
    // allowance. Once it has passed, Git is not started at all.
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
        return std::nullopt;
    auto run = run_bounded_git(root, arguments, deadline - now, output_cap, DisablePrompts::No, ClearAskpass::No);
    // Truncated output is refused because a number cut short, such as 1234 reduced to 12, would
    // still parse.
    if (!run || !run->status.success() || run->truncated || !utf8::is_valid(run->stdout))
        return std::nullopt;
    return std::string(utf8::trim_white_space(run->stdout));
}

std::optional<std::uint64_t> count_number(std::string_view text)
{
    // std::from_chars does not accept a plus sign, so one is removed here. "+7" gives 7, while
    // "++7" still fails.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number: "12x" stops before its end and is refused, and a value
    // beyond 64 bits reports an error.
    if (error != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

/// The ahead and behind numbers of "rev-list --left-right --count".
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_counts(std::string_view text)
{
    // Collects the runs of characters between white space. "2\t3" becomes the words "2" and "3",
    // hence 2 ahead and 3 behind.
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        auto [character, length] = utf8::decode_at(text, at);
        if (utf8::is_white_space(character)) {
            at += length;
            continue;
        }
        auto start = at;
        while (at < text.size()) {
            auto [next, next_length] = utf8::decode_at(text, at);
            if (utf8::is_white_space(next))
                break;
            at += next_length;
        }
        words.push_back(text.substr(start, at - start));
    }
    // Anything but exactly two words is refused, so a lone number is never taken for one side.
    if (words.size() != 2)
        return std::nullopt;
    auto ahead = count_number(words[0]);
    auto behind = count_number(words[1]);
    if (!ahead || !behind)
        return std::nullopt;
    return std::pair { *ahead, *behind };
}

}

nlohmann::ordered_json to_json(const GitWorkspaceSnapshot& snapshot)
{
    // The JSON type keeps keys in the order they are inserted, so moving an assignment below
    // changes the output.
    auto branches = nlohmann::ordered_json::array();
    for (const auto& branch : snapshot.branches) {
        nlohmann::ordered_json item;
        item["name"] = branch.name;
        item["current"] = branch.current;
        item["worktreePath"] = optional_json(branch.worktree_path);
        branches.push_back(std::move(item));
    }
    nlohmann::ordered_json json;
    json["branch"] = optional_json(snapshot.branch);
    json["headOid"] = optional_json(snapshot.head_oid);
    json["upstream"] = optional_json(snapshot.upstream);
    json["upstreamRemote"] = optional_json(snapshot.upstream_remote);
    json["ahead"] = optional_json(snapshot.ahead);
    json["behind"] = optional_json(snapshot.behind);
    json["branches"] = std::move(branches);
    json["stagedFiles"] = snapshot.staged_files;
    json["unstagedFiles"] = snapshot.unstaged_files;
    json["changedFiles"] = snapshot.changed_files;
    json["stagedPaths"] = snapshot.staged_paths;
    json["rootPath"] = snapshot.root_path;
    json["isRoot"] = snapshot.is_root;
    // In a snapshot built by snapshot_for_selection_with_read, exactly one of `changes` and
    // `changesError` is not null.
    json["changes"] = snapshot.changes ? git_inspection::to_json(*snapshot.changes) : nlohmann::ordered_json(nullptr);
    json["changesError"] = optional_json(snapshot.changes_error);
    return json;
}

UpstreamCounts ahead_behind(const fs::path& root, const std::optional<std::string>& head,
    const std::optional<CurrentBranchLine>& current, std::chrono::steady_clock::time_point deadline,
    std::size_t output_cap)
{
    UpstreamCounts counts;
    // Without a commit there is no left side to compare, and without an upstream ref no right
    // side.
    if (!head || !current || current->upstream_ref.empty())
        return counts;
    // The names are filled in before Git runs, so a failed or late count still shows which
    // upstream is configured.
    counts.upstream = current->upstream_short;
    if (!current->upstream_remote.empty())
        counts.upstream_remote = current->upstream_remote;
    // The full ref is resolved, as a short name could also match a tag. This fails when the
    // configured upstream ref no longer exists, and the counts then stay absent.
    auto upstream_commit = count_run(root, { "rev-parse", "--verify", current->upstream_ref + "^{commit}" }, deadline, output_cap);
    if (!upstream_commit)
        return counts;
    // The three dots select commits reachable from only one of the two ends. The left number
    // belongs to HEAD and the right one to the upstream, so swapping the ends would swap ahead and
    // behind.
    auto listed = count_run(
        root, { "rev-list", "--left-right", "--count", *head + "..." + *upstream_commit }, deadline, output_cap);
    if (!listed)
        return counts;
    if (auto numbers = parse_counts(*listed)) {
        counts.ahead = numbers->first;
        counts.behind = numbers->second;
    }
    return counts;
}

std::expected<GitWorkspaceSnapshot, std::string> snapshot_for_selection_with_read(
    const fs::path& root, const fs::path& shown, const GitReadBudget& budget, const GitWorkspaceLimits& limits)
{
    if (auto refused = refuse_nul_in_folder(shown); !refused)
        return std::unexpected(refused.error());
    std::error_code canonical_error;
    // Resolved before the Git reads, so a missing folder is reported as such, and kept for the
    // root comparison at the end.
    auto shown_folder = fs::canonical(shown, canonical_error);
    if (canonical_error)
        return std::unexpected(fmt::format("Could not open the project folder: {}", canonical_error.message()));

    auto list = read_branch_list(root, budget);
    if (!list)
        return std::unexpected(list.error());

    GitWorkspaceSnapshot snapshot;
    if (list->current) {
        snapshot.branch = list->current->name;
        snapshot.head_oid = list->current->commit;
    } else {
        // A detached HEAD, or a branch without commits, which the list leaves out.
        auto branch = project_git::probe_git_stdout(budget, root, { "symbolic-ref", "--short", "-q", "HEAD" });
        if (!branch)
            return std::unexpected(branch.error());
        // A detached HEAD has a commit but no branch name, and a new repository has a branch name
        // but no commit, so each is probed separately.
        auto head = project_git::probe_git_stdout(budget, root, { "rev-parse", "--verify", "--quiet", "HEAD" });
        if (!head)
            return std::unexpected(head.error());
        snapshot.branch = std::move(*branch);
        snapshot.head_oid = std::move(*head);
    }

    auto worktrees = branch_worktree_paths(root, budget);
    if (!worktrees)
        return std::unexpected(worktrees.error());
    for (auto& name : list->names) {
        // On a branch without commits no entry is marked current, because the list does not
        // contain that branch.
        GitWorkspaceBranch branch { name, snapshot.branch && *snapshot.branch == name, std::nullopt };
        if (auto found = worktrees->find(name); found != worktrees->end() && !found->second.empty())
            branch.worktree_path = found->second;
        snapshot.branches.push_back(std::move(branch));
    }
    std::stable_sort(snapshot.branches.begin(), snapshot.branches.end(),
        [](const GitWorkspaceBranch& left, const GitWorkspaceBranch& right) { return left.name < right.name; });

    // A program named by core.fsmonitor (any agent can set one) must not run on every refresh.
    auto status = project_git::read_git_output(
        budget, root, { "-c", "core.fsmonitor=false", "status", "--porcelain=v1", "-z", "--untracked-files=all" });
    if (!status)
        return std::unexpected(status.error());
    if (!status->status.success()) {
        auto error = project_git::trimmed_git_text(status->stderr);
        if (error.empty())
            return std::unexpected("Could not inspect Git workspace status");
        return std::unexpected(std::move(error));
    }
    auto counts = count_status(status->stdout);
    if (!counts)
        return std::unexpected(counts.error());
    snapshot.staged_files = counts->staged_files;
    snapshot.unstaged_files = counts->unstaged_files;
    snapshot.changed_files = counts->changed_files;
    snapshot.staged_paths = std::move(counts->staged_paths);
    snapshot.root_path = utf8::path_text(root);

    // The Changes rows are chosen by name from the page: a name that is not UTF-8 could not
    // be sent back as it is.
    constexpr const char* not_literal = "Git filename must be a literal repository-relative path";
    if (!counts->names_are_utf8) {
        snapshot.changes_error = "A Git filename is not valid UTF-8 and cannot be selected safely";
    } else {
        // Errors are told apart by their text, so the two sentences compared below must stay in
        // step with those changes_from_status returns. These leave the rest of the snapshot
        // usable; any other error ends it.
        auto changes = git_inspection::changes_from_status(snapshot.root_path, status->stdout);
        if (changes)
            snapshot.changes = std::move(*changes);
        else if (changes.error() == not_literal || changes.error().starts_with("A Git filename is not valid UTF-8"))
            snapshot.changes_error = changes.error();
        else
            return std::unexpected(changes.error());
    }

    // The earlier deadline wins: with five seconds allowed for counting but two left in the
    // budget, the counts get two.
    auto counts_deadline = std::min(budget.deadline,
        std::chrono::steady_clock::now()
            + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.counts_time));
    auto upstream = ahead_behind(root, snapshot.head_oid, list->current, counts_deadline, limits.counts_output);
    snapshot.upstream = std::move(upstream.upstream);
    snapshot.upstream_remote = std::move(upstream.upstream_remote);
    snapshot.ahead = upstream.ahead;
    snapshot.behind = upstream.behind;
    // The comparison looks only at path components, so `root` must arrive already resolved, as
    // `shown_folder` is.
    snapshot.is_root = same_folder(shown_folder, root);
    return snapshot;
}

std::expected<GitWorkspaceSnapshot, std::string> snapshot_sync(const fs::path& cwd, const GitWorkspaceLimits& limits)
{
    // Finding the root and taking the snapshot draw on this one budget, so a slow lookup leaves
    // less time for the reads.
    auto budget = limits.fresh_budget();
    auto root = repo_with_read(cwd, budget);
    if (!root)
        return std::unexpected(root.error());
    return snapshot_for_selection_with_read(*root, cwd, budget, limits);
}

std::expected<GitWorkspaceSnapshot, std::string> refresh_after_mutation(
    const fs::path& root, const fs::path& project_folder, const GitWorkspaceLimits& limits)
{
    // A new budget starts here, so time spent on the change itself does not shorten the refresh.
    auto snapshot = snapshot_for_selection_with_read(root, project_folder, limits.fresh_budget(), limits);
    if (!snapshot) {
        return std::unexpected(fmt::format(
            "Git completed the requested operation, but its workspace state could not be refreshed: {}. Changes may "
            "already have taken effect; refresh and inspect the checkout before trying again.",
            snapshot.error()));
    }
    return snapshot;
}

}
