/*
 * Runs Git's worktree listing and turns its NUL-separated fields into entries, each with a path
 * and perhaps a branch. The other two functions call worktree_list_with_read and reshape its
 * result, one into a plain list of paths, the other into a map keyed by branch, and pass its error
 * on unchanged. Nothing is cached, so each call reads again within the budget it is given.
 */
#include "git/git_workspace/worktree_list.hpp"

#include <string_view>

#include "base/utf8.hpp"

namespace tavrin_vazi_lib::git_workspace {

std::expected<std::vector<WorktreeEntry>, std::string> worktree_list_with_read(
    const std::filesystem::path& root, const project_git::GitReadBudget& budget)
{
    // With -z the fields end in NUL instead of a newline, so a path that contains a newline stays
    // whole.
    auto output = project_git::read_git_output(budget, root, { "worktree", "list", "--porcelain", "-z" });
    if (!output)
        return std::unexpected(output.error());
    if (!output->status.success()) {
        auto error = project_git::trimmed_git_text(output->stderr);
        if (error.empty())
            return std::unexpected("Could not inspect Git worktrees");
        return std::unexpected(std::move(error));
    }
    constexpr std::string_view worktree_mark = "worktree ";
    constexpr std::string_view branch_mark = "branch refs/heads/";
    std::vector<WorktreeEntry> entries;
    std::string_view rest = output->stdout;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        auto field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
        // "worktree /a" opens an entry and a later "branch refs/heads/main" gives it the branch
        // "main". Other fields, such as HEAD or the empty one that ends a record, match neither
        // mark and are skipped.
        if (field.starts_with(worktree_mark)) {
            entries.push_back(WorktreeEntry { utf8::lossy_text(field.substr(worktree_mark.size())), std::nullopt });
        } else if (field.starts_with(branch_mark)) {
            // A branch field belongs to the entry opened before it; without one, back() on the
            // empty vector would be undefined.
            if (entries.empty())
                return std::unexpected("Git returned an unreadable worktree list");
            entries.back().branch = utf8::lossy_text(field.substr(branch_mark.size()));
        }
    }
    return entries;
}

std::expected<std::vector<std::string>, std::string> worktree_paths_with_read(
    const std::filesystem::path& root, const project_git::GitReadBudget& budget)
{
    auto entries = worktree_list_with_read(root, budget);
    if (!entries)
        return std::unexpected(entries.error());
    std::vector<std::string> paths;
    paths.reserve(entries->size());
    for (auto& entry : *entries)
        paths.push_back(std::move(entry.path));
    return paths;
}

std::expected<std::map<std::string, std::string>, std::string> branch_worktree_paths(
    const std::filesystem::path& root, const project_git::GitReadBudget& budget)
{
    auto entries = worktree_list_with_read(root, budget);
    if (!entries)
        return std::unexpected(entries.error());
    std::map<std::string, std::string> paths;
    for (auto& entry : *entries) {
        // A worktree with a detached HEAD has no branch to serve as a key, so it is left out.
        if (entry.branch)
            paths.insert_or_assign(std::move(*entry.branch), std::move(entry.path));
    }
    return paths;
}

}
