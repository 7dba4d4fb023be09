/*
 * Answers what Git knows about a folder and, on request, turns that folder into a repository root
 * with a first commit. Both entry points resolve the folder to its canonical path, then use the
 * same reader, which tries one combined Git run before falling back to separate questions. The
 * preparation reads the state first, returns early when a commit exists, and otherwise refuses
 * broad folders before it initialises, stages and commits. It then reads the state again, so its
 * answer reflects what Git reports afterwards and not what the steps were expected to do.
 */
#include "git/project_git/workspace_git.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "git/git_workspace/bounded_git.hpp"
#include "git/project_git/git_identity.hpp"
#include "git/project_git/git_read.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib::project_git {

namespace {

namespace fs = std::filesystem;

nlohmann::ordered_json optional_text(const std::optional<std::string>& value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

/// The canonical folder, or "Could not open the project folder: …".
std::expected<fs::path, std::string> canonical_folder(const std::string& folder)
{
    // Checked before the system sees the path: a C string ends at the first NUL and would name a
    // different folder.
    if (auto refused = git_workspace::refuse_nul_in_folder(folder); !refused)
        return std::unexpected(refused.error());
    std::error_code error;
    auto canonical = fs::canonical(fs::path(folder), error);
    if (error)
        return std::unexpected(fmt::format("Could not open the project folder: {}", error.message()));
    return canonical;
}

bool is_folder(const fs::path& path)
{
    std::error_code error;
    return fs::is_directory(path, error);
}

// The flags keep their false defaults, so a reader must look at `error` before taking the record
// to mean "no repository".
WorkspaceGitInfo unexamined(std::string sentence)
{
    WorkspaceGitInfo info;
    info.error = std::move(sentence);
    return info;
}

bool is_object_id(std::string_view text)
{
    // Full ids are 40 hex digits for SHA-1 and 64 for SHA-256. Git prints them in lower case, so
    // anything else means the lines are not the ones expected.
    return (text.size() == 40 || text.size() == 64)
        && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

/// The answer of the single read, when it gave all three parts.
struct OneReadAnswer {
    std::string top;
    std::string head;
    std::optional<std::string> branch;
};

/// "rev-parse --show-toplevel HEAD --abbrev-ref HEAD --" prints the top folder, HEAD's commit,
/// the branch's short name ("HEAD" when detached) and "--", one a line. The top folder may
/// itself hold line breaks, so the lines are taken from the end.
std::optional<OneReadAnswer> one_read_answer(std::string_view out)
{
    if (out.ends_with('\n'))
        out.remove_suffix(1);
    // Cuts the last line off `out` and returns it; with no line break left it returns nothing and
    // leaves `out` alone. From "/work/app", an id, "main" and "--", three calls give "--", "main"
    // and the id, and "/work/app" remains.
    auto last_line = [&out]() -> std::optional<std::string_view> {
        auto at = out.rfind('\n');
        if (at == std::string_view::npos)
            return std::nullopt;
        auto line = out.substr(at + 1);
        out = out.substr(0, at);
        return line;
    };
    auto separator = last_line();
    auto name = last_line();
    auto head = last_line();
    if (!separator || *separator != "--" || !name || name->empty() || !head || !is_object_id(*head) || out.empty())
        return std::nullopt;
    OneReadAnswer answer { trimmed_git_text(out), std::string(*head), std::nullopt };
    // A detached HEAD has no branch, so the field stays absent instead of carrying the word
    // "HEAD".
    if (*name != "HEAD")
        answer.branch = trimmed_git_text(*name);
    return answer;
}

WorkspaceGitInfo info_of(const fs::path& folder, const std::string& top_text, std::optional<std::string> head,
    std::optional<std::string> branch)
{
    std::error_code error;
    // Both sides of the root comparison must be canonical, or a link in Git's answer would make
    // the root look like a subfolder. If resolving fails, Git's own text is compared.
    fs::path top_folder = fs::canonical(fs::path(top_text), error);
    if (error)
        top_folder = fs::path(top_text);
    WorkspaceGitInfo info;
    info.is_repo = true;
    info.is_root = folder == top_folder;
    info.has_commit = head.has_value();
    info.branch = std::move(branch);
    info.head = std::move(head);
    return info;
}

std::expected<WorkspaceGitInfo, std::string> info_of_canonical(const fs::path& folder)
{
    // One budget is handed to every read below, so the fallback gets what the first run left over
    // and not a new allowance.
    auto budget = GitReadBudget::fresh();
    // A repository with a commit, the usual case, is answered by one Git run. The branch is
    // shortened as "symbolic-ref --short" does (ambiguity with earlier ref kinds only).
    auto once = read_git_output(budget, folder,
        { "-c", "core.warnAmbiguousRefs=false", "rev-parse", "--show-toplevel", "HEAD", "--abbrev-ref", "HEAD", "--" });
    if (!once)
        return std::unexpected(once.error());
    // Two cases fall through to the separate questions: success with output that does not parse,
    // and failure after some output. The second is a repository without a commit, where Git prints
    // the top folder and then fails on HEAD.
    if (once->status.success()) {
        if (auto answer = one_read_answer(once->stdout))
            return info_of(folder, answer->top, std::move(answer->head), std::move(answer->branch));
    } else if (trimmed_git_text(once->stdout).empty()) {
        // Git stopped before naming a top folder: no repository here (the read below would
        // fail the same way).
        return WorkspaceGitInfo {};
    }

    // No commit yet (or an answer not understood): the three questions one by one.
    auto top = read_git_output(budget, folder, { "rev-parse", "--show-toplevel" });
    if (!top)
        return std::unexpected(top.error());
    if (!top->status.success())
        return WorkspaceGitInfo {};

    auto head = probe_git_stdout(budget, folder, { "rev-parse", "--verify", "--quiet", "HEAD" });
    if (!head)
        return std::unexpected(head.error());
    // symbolic-ref names the branch even before its first commit, so `branch` can be set while
    // `head` is absent.
    auto branch = probe_git_stdout(budget, folder, { "symbolic-ref", "--short", "-q", "HEAD" });
    if (!branch)
        return std::unexpected(branch.error());
    return info_of(folder, trimmed_git_text(top->stdout), std::move(*head), std::move(*branch));
}

/// The number of files Git tracks: the non-empty lines "ls-files" prints.
std::expected<std::uint64_t, std::string> count_tracked_files(const fs::path& folder)
{
    // Git quotes a name that holds a line break when -z is not given, so such a file still takes
    // one line. Run in a subfolder, ls-files would list just the files below it.
    auto listing = git_stdout(folder, { "ls-files" });
    if (!listing)
        return std::unexpected(listing.error());
    std::uint64_t count = 0;
    std::string_view rest = *listing;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        // Without a final line break `end` is npos and substr takes the whole rest, so "a\nb"
        // counts 2.
        auto line = rest.substr(0, end);
        if (!utf8::trim_white_space(line).empty())
            ++count;
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return count;
}

bool ready_for_worktrees(const WorkspaceGitInfo& info)
{
    return info.is_repo && info.is_root && info.has_commit;
}

}

nlohmann::ordered_json to_json(const WorkspaceGitInfo& info)
{
    nlohmann::ordered_json json;
    json["isRepo"] = info.is_repo;
    json["isRoot"] = info.is_root;
    json["hasCommit"] = info.has_commit;
    json["branch"] = optional_text(info.branch);
    json["head"] = optional_text(info.head);
    json["error"] = optional_text(info.error);
    return json;
}

nlohmann::ordered_json to_json(const WorkspaceGitInitialization& initialization)
{
    nlohmann::ordered_json json;
    json["info"] = to_json(initialization.info);
    json["initialized"] = initialization.initialized;
    json["createdCommit"] = initialization.created_commit;
    json["trackedFiles"] = initialization.tracked_files;
    return json;
}

std::expected<WorkspaceGitInfo, std::string> workspace_git_info_sync(const std::string& folder)
{
    auto canonical = canonical_folder(folder);
    // Failures up to the folder check become a record with `error` set; a failing Git read is
    // passed on as the unexpected value. Callers have to handle both.
    if (!canonical)
        return unexamined(canonical.error());
    if (!is_folder(*canonical))
        return unexamined("The selected path is not a folder");
    return info_of_canonical(*canonical);
}

std::expected<void, std::string> refuse_broad_folder(const fs::path& canonical)
{
    if (!canonical.has_relative_path())
        return std::unexpected(fmt::format("Git will not be initialized in the file system's root folder ({}): it "
                                           "would take in every file on this computer. Open a project folder instead.",
            utf8::lossy_text(canonical.native())));
    auto home = release_qa::home_dir();
    // With no home folder known, or one that cannot be resolved, there is nothing to compare and
    // the folder is accepted.
    if (!home)
        return {};
    std::error_code error;
    auto canonical_home = fs::canonical(*home, error);
    if (error)
        return {};
    if (canonical == canonical_home)
        return std::unexpected(fmt::format("Git will not be initialized in your home folder ({}): it would take in "
                                           "all your files. Open a project folder instead.",
            utf8::lossy_text(canonical.native())));
    // Refuses when every part of the folder matches the start of the home path. With home
    // "/Users/me", "/Users" runs out while still matching and is refused; "/Users/other" differs
    // at its third part and "/Users/me/app" outlasts the home path, so both pass. Comparing parts,
    // not text, keeps "/Users/m" from counting as a parent.
    auto home_part = canonical_home.begin();
    for (const auto& part : canonical) {
        if (home_part == canonical_home.end() || *home_part != part)
            return {};
        ++home_part;
    }
    return std::unexpected(fmt::format("Git will not be initialized in {}: it contains your home folder and would "
                                       "take in all your files. Open a project folder instead.",
        utf8::lossy_text(canonical.native())));
}

std::expected<WorkspaceGitInitialization, std::string> initialize_workspace_git_sync(const std::string& folder)
{
    auto canonical = canonical_folder(folder);
    if (!canonical)
        return std::unexpected(canonical.error());
    if (!is_folder(*canonical))
        return std::unexpected("Git can only be initialized inside a project folder");

    auto before = info_of_canonical(*canonical);
    if (!before)
        return std::unexpected(before.error());
    bool was_repository = before->is_repo;
    // Initialising here would nest one repository in another, so the caller is sent to the outer
    // root.
    if (was_repository && !before->is_root)
        return std::unexpected("This project is inside another Git repository. Open that repository's root folder "
                               "to use isolated worktrees.");
    // Nothing is written on this path: an existing commit is enough, and uncommitted changes stay
    // as they are.
    if (was_repository && before->has_commit) {
        auto tracked = count_tracked_files(*canonical);
        if (!tracked)
            return std::unexpected(tracked.error());
        return WorkspaceGitInitialization { std::move(*before), false, false, *tracked };
    }

    // From here on Git takes in every file below the folder.
    if (auto refused = refuse_broad_folder(*canonical); !refused)
        return std::unexpected(refused.error());
    // A root without a commit skips this step. That also covers a retry after staging or
    // committing failed, since the repository made earlier is not removed.
    if (!was_repository) {
        if (auto created = git_stdout(*canonical, { "init" }); !created)
            return std::unexpected(fmt::format("Could not initialize the Git repository: {}", created.error()));
    }
    if (auto staged = git_stdout(*canonical, { "add", "-A", "--", "." }); !staged)
        return std::unexpected(
            fmt::format("Git was initialized, but the project snapshot could not be staged: {}", staged.error()));
    // The identity is passed with -c, so it holds for this run alone and the commit needs no
    // configured user name. An empty folder has nothing staged, and --allow-empty still gives it
    // the commit that worktrees need.
    auto committed = git_stdout(*canonical,
        { "-c", fmt::format("user.name={}", application_commit_name), "-c",
            fmt::format("user.email={}", application_commit_email), "commit", "--allow-empty", "-m",
            "Initial project snapshot" });
    if (!committed)
        return std::unexpected(fmt::format(
            "Git was initialized, but the initial project snapshot could not be created: {}", committed.error()));

    auto after = info_of_canonical(*canonical);
    if (!after)
        return std::unexpected(after.error());
    if (!ready_for_worktrees(*after))
        return std::unexpected("Git initialized, but the repository is not ready for isolated worktrees");
    auto tracked = count_tracked_files(*canonical);
    if (!tracked)
        return std::unexpected(tracked.error());
    // `initialized` is true just when "init" ran here; a repository that merely lacked a commit
    // reports false together with a created commit.
    return WorkspaceGitInitialization { std::move(*after), !was_repository, true, *tracked };
}

}
