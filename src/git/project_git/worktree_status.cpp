/*
 * Describes how a worktree stands against its project by putting a series of read-only questions
 * to Git under one shared budget. worktree_status_with_read first makes sure both folders belong
 * to the same repository, then fills the record step by step; a failed question ends it with an
 * error, so a half-filled record is not returned. A missing worktree is a normal answer, not an
 * error. Ignored paths are counted while they stream in, because their list can be far longer than
 * the other answers, which are read as text and parsed.
 */
#include "git/project_git/worktree_status.hpp"

#include <cerrno>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file_handle.hpp"
#include "base/utf8.hpp"
#include "git/git_workspace/bounded_git.hpp"
#include "git/git_workspace/git_process_scope.hpp"
#include "git/git_workspace/worktree_list.hpp"
#include "git/project_git/git_command.hpp"

namespace tavrin_vazi_lib::project_git {

namespace {

using git_workspace::GitPipeOutcome;

/// Counts the NUL-ended paths of Git's output as they arrive.
GitPipeOutcome count_paths(int stream, int fd, std::uint64_t& count)
{
    FileHandle pipe(fd);
    GitPipeOutcome outcome;
    outcome.stream = stream;
    // Kept outside the read loop so that a path split over two reads counts once. Starting as true
    // makes a leading NUL an empty path, and lets empty output end as a valid count of zero.
    bool after_nul = true;
    char buffer[8192];
    for (;;) {
        ssize_t got = ::read(pipe.get(), buffer, sizeof buffer);
        // A signal can interrupt the read before data arrives; that is retried, not reported.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            outcome.error = fmt::format("Could not read Git output: {}", system_error_text(errno));
            return outcome;
        }
        if (got == 0)
            break;
        // Bytes are totalled but not stored, so memory stays at one buffer however long the list
        // is.
        outcome.total += static_cast<std::uint64_t>(got);
        for (ssize_t index = 0; index < got; ++index) {
            if (buffer[index] != '\0') {
                after_nul = false;
                continue;
            }
            if (after_nul) {
                outcome.error = "Git returned an empty path in its path list";
                return outcome;
            }
            if (count == std::numeric_limits<std::uint64_t>::max()) {
                outcome.error = "Git returned too many paths to count";
                return outcome;
            }
            ++count;
            after_nul = true;
        }
    }
    // Output that stops inside a path was cut short. "a", NUL, "b" leaves the count at 1, but the
    // outcome carries an error.
    if (!after_nul)
        outcome.error = "Git returned an unterminated path list";
    return outcome;
}

// Failure becomes no value because the result is only compared: a listed path that no longer
// resolves simply matches nothing.
std::optional<std::filesystem::path> canonical_or_nothing(const std::filesystem::path& path)
{
    if (path.native().find('\0') != std::string::npos)
        return std::nullopt;
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error)
        return std::nullopt;
    return canonical;
}

/// Two unsigned decimal numbers separated by white space.
std::optional<std::pair<std::uint64_t, std::uint64_t>> two_counts(std::string_view text)
{
    std::vector<std::uint64_t> numbers;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r') {
            ++at;
            continue;
        }
        std::uint64_t value = 0;
        std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            auto digit = static_cast<std::uint64_t>(text[at] - '0');
            // Tested before multiplying, so the value can't wrap. The largest value is
            // 18446744073709551615: after 1844674407370955161 a digit 5 still fits, while for a
            // digit 6 the limit drops to 1844674407370955160 and the text is refused.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                return std::nullopt;
            value = value * 10 + digit;
            ++at;
        }
        // No digit was read, so the text holds something else, such as the sign in "-1".
        if (at == start)
            return std::nullopt;
        // A number must end at white space or at the end of the text, so "12x" is refused instead
        // of being read as 12.
        if (at < text.size() && text[at] != ' ' && text[at] != '\t' && text[at] != '\n' && text[at] != '\r')
            return std::nullopt;
        numbers.push_back(value);
    }
    if (numbers.size() != 2)
        return std::nullopt;
    return std::pair { numbers[0], numbers[1] };
}

// Asked of both the project and the worktree. A detached HEAD has no symbolic name, and -q keeps
// Git from printing an error for it.
std::expected<std::optional<std::string>, std::string> symbolic_branch(
    const GitReadBudget& budget, const std::filesystem::path& root)
{
    return probe_git_stdout(budget, root, { "symbolic-ref", "--short", "-q", "HEAD" });
}

}

nlohmann::ordered_json to_json(const WorktreeStatus& status)
{
    auto optional = [](const std::optional<std::string>& value) {
        return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json json;
    json["headOid"] = optional(status.head_oid);
    json["sourceBranch"] = optional(status.source_branch);
    json["exists"] = status.exists;
    json["registered"] = status.registered;
    json["branch"] = optional(status.branch);
    json["baseCommit"] = optional(status.base_commit);
    json["changedFiles"] = status.changed_files;
    json["untrackedFiles"] = status.untracked_files;
    json["ignoredFileCount"] = status.ignored_file_count;
    json["ahead"] = status.ahead;
    json["behind"] = status.behind;
    json["clean"] = status.clean;
    return json;
}

std::expected<std::filesystem::path, std::string> worktree_inspection_root(
    const GitReadBudget& budget, const std::filesystem::path& folder)
{
    if (auto refused = git_workspace::refuse_nul_in_folder(folder); !refused)
        return std::unexpected(refused.error());
    std::error_code error;
    auto canonical = std::filesystem::canonical(folder, error);
    if (error)
        return std::unexpected(fmt::format("Could not open the project folder: {}", error.message()));
    auto top = read_git_stdout(budget, canonical, { "rev-parse", "--show-toplevel" });
    if (!top)
        return std::unexpected(top.error());
    auto root = std::filesystem::canonical(std::filesystem::path(*top), error);
    if (error)
        return std::unexpected(fmt::format("Could not resolve the Git repository: {}", error.message()));
    // Both sides are canonical, so a link to the root passes, while "/p/src" inside the repository
    // "/p" is refused although Git would answer from there.
    if (root != canonical)
        return std::unexpected("Open the Git repository root before inspecting worktrees");
    return root;
}

// `root` must be canonical already. Listed paths are resolved one by one, so an entry written
// through a link still matches.
bool is_registered_worktree(const std::vector<std::string>& paths, const std::filesystem::path& root)
{
    for (const auto& path : paths) {
        if (auto canonical = canonical_or_nothing(path); canonical && *canonical == root)
            return true;
    }
    return false;
}

// Expects porcelain v1 text with one line per path. A rename is a single line and counts once, and
// Git quotes a newline inside a name, so it can't split an entry.
std::uint64_t count_status_entries(std::string_view status)
{
    std::uint64_t count = 0;
    while (!status.empty()) {
        auto end = status.find('\n');
        // Without a newline `end` is npos and substr takes the rest, so an unterminated last line
        // counts too.
        auto line = status.substr(0, end);
        if (!line.empty() && line != "\r")
            ++count;
        status = end == std::string_view::npos ? std::string_view {} : status.substr(end + 1);
    }
    return count;
}

std::uint64_t count_untracked_entries(std::string_view status)
{
    std::uint64_t count = 0;
    while (!status.empty()) {
        auto end = status.find('\n');
        if (status.starts_with("??"))
            ++count;
        status = end == std::string_view::npos ? std::string_view {} : status.substr(end + 1);
    }
    return count;
}

std::expected<std::uint64_t, std::string> count_ignored_files_with_read(
    const GitReadBudget& budget, const std::filesystem::path& root)
{
    // A spent budget is refused before a process is started.
    if (std::chrono::steady_clock::now() >= budget.deadline)
        return std::unexpected("Git read operation timed out");
    if (auto refused = git_workspace::refuse_nul_in_folder(root); !refused)
        return std::unexpected(refused.error());
    auto command = git_command(root);
    // -z gives the NUL-ended paths that count_paths relies on, and --no-optional-locks keeps this
    // read from taking locks that other Git commands may need.
    for (const char* argument : { "--no-pager", "--no-optional-locks", "-c", "color.ui=false", "ls-files", "-z",
             "--others", "--ignored", "--exclude-standard" })
        command.arg(argument);
    git_workspace::harden_git_command(command, git_workspace::DisablePrompts::Yes, git_workspace::ClearAskpass::Yes);
    command.standard_input = process::Stdio::Null;
    command.standard_output = process::Stdio::Pipe;
    command.standard_error = process::Stdio::Pipe;
    auto scope = git_workspace::spawn_scoped_git(std::move(command));
    if (!scope)
        return std::unexpected(scope.error());

    // The counter outlives this call: the reader only stops counting once it has handed
    // over its outcome, which the wait may no longer collect after a stop.
    auto count = std::make_shared<std::uint64_t>(0);
    git_workspace::GitPipeReader read_out = [count](int stream, int fd) { return count_paths(stream, fd, *count); };
    auto cap = budget.max_output_bytes;
    // The byte cap applies to error text only; the path list goes through count_paths, which has
    // no cap.
    git_workspace::GitPipeReader read_err = [cap](int stream, int fd) {
        return git_workspace::read_git_pipe(stream, fd, cap);
    };
    auto exited = git_workspace::wait_scoped_git(*scope, read_out, read_err, budget.deadline);
    if (!exited)
        return std::unexpected(exited.error());
    // Comes before the exit status, so an excess of error text makes the answer unknown even when
    // Git succeeded.
    if (exited->err.total > cap)
        return std::unexpected("Git read errors exceeded their byte limit; repository state is unknown");
    if (exited->status.success())
        return *count;
    auto error = trimmed_git_text(exited->err.kept);
    // Git can fail without a word, and an empty error string would tell the caller nothing.
    if (error.empty())
        return std::unexpected("Could not count Git paths");
    return std::unexpected(std::move(error));
}

std::expected<WorktreeStatus, std::string> worktree_status_with_read(const GitReadBudget& budget,
    const std::string& project_path, const std::string& worktree_path, const std::string& branch,
    const std::string& base_commit)
{
    auto project = worktree_inspection_root(budget, project_path);
    if (!project)
        return std::unexpected(project.error());

    struct stat info {};
    // stat follows links, so a dangling link is missing here, and so is a path that can't be
    // inspected. The NUL test comes first because stat would see a shortened path.
    bool missing = worktree_path.find('\0') != std::string::npos || ::stat(worktree_path.c_str(), &info) != 0;
    if (missing) {
        auto source = symbolic_branch(budget, *project);
        if (!source)
            return std::unexpected(source.error());
        // Only the project's branch is filled in; the other fields keep the values the record
        // starts with.
        WorktreeStatus status;
        status.source_branch = std::move(*source);
        return status;
    }

    auto worktree = worktree_inspection_root(budget, worktree_path);
    if (!worktree)
        return std::unexpected(worktree.error());
    auto project_common = git_common_dir_with_read(budget, *project);
    if (!project_common)
        return std::unexpected(project_common.error());
    auto worktree_common = git_common_dir_with_read(budget, *worktree);
    if (!worktree_common)
        return std::unexpected(worktree_common.error());
    // The ahead and behind counts below are asked in the project, so they would say nothing about
    // a worktree of another repository.
    if (*project_common != *worktree_common)
        return std::unexpected("That worktree does not belong to the selected project");

    WorktreeStatus status;
    status.exists = true;
    status.base_commit = base_commit;
    auto listed = git_workspace::worktree_paths_with_read(*project, budget);
    if (!listed)
        return std::unexpected(listed.error());
    // A finding, not a condition: a worktree that Git does not list still gets its full report.
    status.registered = is_registered_worktree(*listed, *worktree);

    auto porcelain = read_git_stdout(budget, *worktree, { "status", "--porcelain=v1", "--untracked-files=all" });
    if (!porcelain)
        return std::unexpected(porcelain.error());
    status.changed_files = count_status_entries(*porcelain);
    status.untracked_files = count_untracked_entries(*porcelain);

    auto ignored = count_ignored_files_with_read(budget, *worktree);
    if (!ignored)
        return std::unexpected(ignored.error());
    status.ignored_file_count = *ignored;

    // HEAD is the project's commit, since the command runs there. With three dots the left number
    // counts commits only HEAD has and the right one those only the branch has: "3 5" means 3
    // behind and 5 ahead.
    auto counts_text = read_git_stdout(budget, *project, { "rev-list", "--left-right", "--count", fmt::format("HEAD...{}", branch) });
    if (!counts_text)
        return std::unexpected(counts_text.error());
    auto counts = two_counts(*counts_text);
    if (!counts)
        return std::unexpected("Git returned invalid worktree ahead/behind counts");
    status.behind = counts->first;
    status.ahead = counts->second;

    // This is the worktree's own HEAD. It may name no commit yet, as on an unborn branch, and
    // --quiet keeps Git silent about that.
    auto head = probe_git_stdout(budget, *worktree, { "rev-parse", "--verify", "--quiet", "HEAD" });
    if (!head)
        return std::unexpected(head.error());
    status.head_oid = std::move(*head);
    auto source = symbolic_branch(budget, *project);
    if (!source)
        return std::unexpected(source.error());
    status.source_branch = std::move(*source);
    // Read from the worktree, so it can differ from the `branch` argument, which serves only for
    // the counts.
    auto own = symbolic_branch(budget, *worktree);
    if (!own)
        return std::unexpected(own.error());
    status.branch = std::move(*own);
    // Untracked files make this false because changed_files includes them, but ignored files do
    // not. A worktree with 4 ignored files and no changes is clean here, yet worktree_remove_sync
    // refuses to remove it without force.
    status.clean = status.changed_files == 0;
    return status;
}

}
