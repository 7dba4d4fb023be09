#include "git/project_git/workspace_git.hpp"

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

WorkspaceGitInfo unexamined(std::string sentence)
{
    WorkspaceGitInfo info;
    info.error = std::move(sentence);
    return info;
}

std::expected<WorkspaceGitInfo, std::string> info_of_canonical(const fs::path& folder)
{
    auto budget = GitReadBudget::fresh();
    auto top = read_git_output(budget, folder, { "rev-parse", "--show-toplevel" });
    if (!top)
        return std::unexpected(top.error());
    if (!top->status.success())
        return WorkspaceGitInfo {};

    auto top_text = trimmed_git_text(top->stdout);
    std::error_code error;
    fs::path top_folder = fs::canonical(fs::path(top_text), error);
    if (error)
        top_folder = fs::path(top_text);

    auto head = probe_git_stdout(budget, folder, { "rev-parse", "--verify", "--quiet", "HEAD" });
    if (!head)
        return std::unexpected(head.error());
    auto branch = probe_git_stdout(budget, folder, { "symbolic-ref", "--short", "-q", "HEAD" });
    if (!branch)
        return std::unexpected(branch.error());

    WorkspaceGitInfo info;
    info.is_repo = true;
    info.is_root = folder == top_folder;
    info.has_commit = head->has_value();
    info.branch = std::move(*branch);
    info.head = std::move(*head);
    return info;
}

/// The number of files Git tracks: the non-empty lines "ls-files" prints.
std::expected<std::uint64_t, std::string> count_tracked_files(const fs::path& folder)
{
    auto listing = git_stdout(folder, { "ls-files" });
    if (!listing)
        return std::unexpected(listing.error());
    std::uint64_t count = 0;
    std::string_view rest = *listing;
    while (!rest.empty()) {
        auto end = rest.find('\n');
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
    if (was_repository && !before->is_root)
        return std::unexpected("This project is inside another Git repository. Open that repository's root folder "
                               "to use isolated worktrees.");
    if (was_repository && before->has_commit) {
        auto tracked = count_tracked_files(*canonical);
        if (!tracked)
            return std::unexpected(tracked.error());
        return WorkspaceGitInitialization { std::move(*before), false, false, *tracked };
    }

    // From here on Git takes in every file below the folder.
    if (auto refused = refuse_broad_folder(*canonical); !refused)
        return std::unexpected(refused.error());
    if (!was_repository) {
        if (auto created = git_stdout(*canonical, { "init" }); !created)
            return std::unexpected(fmt::format("Could not initialize the Git repository: {}", created.error()));
    }
    if (auto staged = git_stdout(*canonical, { "add", "-A", "--", "." }); !staged)
        return std::unexpected(
            fmt::format("Git was initialized, but the project snapshot could not be staged: {}", staged.error()));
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
    return WorkspaceGitInitialization { std::move(*after), !was_repository, true, *tracked };
}

}
