#include "git/project_git/worktree_apply.hpp"

#include <csignal>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <pthread.h>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/file_handle.hpp"
#include "git/git_workspace/bounded_git.hpp"
#include "git/project_git/checkpoint.hpp"
#include "git/project_git/checkpoint_commands.hpp"
#include "git/project_git/checkpoint_restore.hpp"
#include "git/project_git/git_command.hpp"
#include "git/project_git/git_read.hpp"

namespace tavrin_vazi_lib::project_git {

namespace {

constexpr std::size_t thread_id_limit = 80;

bool is_thread_id_byte(char byte)
{
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || byte == '_'
        || byte == '-';
}

/// What the patch writer left: whether it ended at all, and its write error.
struct WriterEnd {
    bool finished = false;
    std::optional<std::string> error;
};

/// "git apply --cached" of `patch` onto the private index, the patch written by a thread of
/// its own while this one collects Git's output.
std::expected<void, std::string> apply_patch_to_index(
    const std::filesystem::path& root, const std::string& patch, const std::filesystem::path& index)
{
    auto command = git_command(root);
    for (const char* argument : { "apply", "--cached", "--binary", "--whitespace=nowarn", "-" })
        command.arg(argument);
    command.env("GIT_INDEX_FILE", index.string());
    command.standard_input = process::Stdio::Pipe;
    command.standard_output = process::Stdio::Pipe;
    command.standard_error = process::Stdio::Pipe;
    command.group = process::ProcessGroup::Inherit;
    boost::asio::io_context context;
    auto child = process::Child::spawn(command, context.get_executor());
    if (!child)
        return std::unexpected(fmt::format("Could not run Git: {}", child.error()));
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    if (!in || !out || !err)
        return std::unexpected("Could not run Git: a pipe is missing");

    WriterEnd writer_end;
    FileHandle input(in->release());
    std::thread writer([&writer_end, &input, &patch] {
        try {
            // Git may exit without reading everything: the write then fails with EPIPE
            // instead of a signal ending the application.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            auto written = write_all(input.get(), patch.data(), patch.size());
            if (!written)
                writer_end.error = written.error();
            input = FileHandle();
            writer_end.finished = true;
        } catch (const std::exception&) {
        }
    });
    std::string stdout_text;
    std::string stderr_text;
    auto drained = drain_together(out->release(), err->release(), stdout_text, stderr_text);
    if (!drained) {
        // Git must go before the writer is joined: a full pipe would hold the writer forever.
        (void)child->start_kill();
    }
    auto status = child->wait_blocking();
    writer.join();
    if (!drained)
        return std::unexpected(fmt::format("Could not finish Git: {}", drained.error()));
    if (!status)
        return std::unexpected(fmt::format("Could not finish Git: {}", status.error()));
    if (!writer_end.finished)
        return std::unexpected("Could not send data to Git");
    if (writer_end.error && status->success())
        return std::unexpected(fmt::format("Could not send data to Git: {}", *writer_end.error));
    if (!status->success()) {
        auto error = trimmed_git_text(stderr_text);
        if (error.empty())
            return std::unexpected("The isolated changes conflict with the current project");
        return std::unexpected(std::move(error));
    }
    return {};
}

}

nlohmann::ordered_json to_json(const WorktreeApplyResult& result)
{
    nlohmann::ordered_json json;
    json["changedFiles"] = result.changed_files;
    json["additions"] = result.additions;
    json["deletions"] = result.deletions;
    json["isolatedTree"] = result.isolated_tree;
    return json;
}

std::expected<std::string, std::string> worktree_applied_ref(std::string_view thread_id)
{
    if (thread_id.empty() || thread_id.size() > thread_id_limit)
        return std::unexpected("Checkpoint identity is invalid");
    for (char byte : thread_id) {
        if (!is_thread_id_byte(byte))
            return std::unexpected("Checkpoint identity is invalid");
    }
    return fmt::format("refs/brenvolt/worktrees/{}/applied", thread_id);
}

std::expected<void, std::string> verify_worktree_owner(
    const std::filesystem::path& project_root, const std::filesystem::path& worktree_root)
{
    auto project = git_common_dir_with_read(GitReadBudget::fresh(), project_root);
    if (!project)
        return std::unexpected(project.error());
    auto worktree = git_common_dir_with_read(GitReadBudget::fresh(), worktree_root);
    if (!worktree)
        return std::unexpected(worktree.error());
    if (*project != *worktree)
        return std::unexpected("That worktree does not belong to the selected project");
    return {};
}

void restore_applied_ref(
    const std::filesystem::path& root, const std::string& applied_ref, const std::optional<std::string>& previous)
{
    if (previous)
        (void)run_git(root, { "update-ref", applied_ref, *previous });
    else
        (void)run_git(root, { "update-ref", "-d", applied_ref });
}

namespace {

/// The thread's applied reference and what it held when the apply began (nothing when it
/// did not exist): what a failed apply puts back.
struct AppliedRefState {
    std::string name;
    std::optional<std::string> previous;
};

std::optional<AppliedRefState> read_applied_ref(
    const std::filesystem::path& root, const std::optional<std::string>& applied_ref)
{
    if (!applied_ref)
        return std::nullopt;
    return AppliedRefState { *applied_ref, optional_git_stdout(root, { "rev-parse", "--verify", *applied_ref }) };
}

std::expected<WorktreeApplyResult, std::string> apply_diff_to_project(const std::filesystem::path& root,
    const std::string& safety_tree, const std::string& isolated_tree, const std::string& patch,
    const std::filesystem::path& index, const std::optional<AppliedRefState>& applied)
{
    if (auto read = git_stdout(root, { "read-tree", safety_tree }, index); !read)
        return std::unexpected(read.error());
    if (!patch.empty()) {
        if (auto applied_patch = apply_patch_to_index(root, patch, index); !applied_patch)
            return std::unexpected(applied_patch.error());
    }
    auto new_tree = git_stdout(root, { "write-tree" }, index);
    if (!new_tree)
        return std::unexpected(new_tree.error());
    auto stats = checkpoint_diff_stats(root, safety_tree, *new_tree);
    if (!stats)
        return std::unexpected(stats.error());
    if (applied) {
        if (auto moved = git_stdout(root, { "update-ref", applied->name, isolated_tree }); !moved)
            return std::unexpected(moved.error());
    }
    auto restored = restore_project_tree(root, safety_tree, *new_tree);
    if (!restored) {
        if (applied)
            restore_applied_ref(root, applied->name, applied->previous);
        return std::unexpected(restored.error());
    }
    return WorktreeApplyResult { stats->changed_files, stats->additions, stats->deletions, isolated_tree };
}

/// The object ids of `names` (revision expressions) from one "cat-file --batch-check" run, in
/// their order; a name that does not resolve, or that a line cannot carry, has none. The
/// names travel on standard input, so none can reach Git's command line as an option.
std::expected<std::vector<std::optional<std::string>>, std::string> resolve_objects(
    const std::filesystem::path& root, const std::vector<std::string>& names)
{
    std::string input;
    std::vector<std::size_t> asked;
    for (std::size_t at = 0; at < names.size(); ++at) {
        if (names[at].empty() || names[at].find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
            continue;
        input.append(names[at]).append(1, '\n');
        asked.push_back(at);
    }
    std::vector<std::optional<std::string>> ids(names.size());
    if (asked.empty())
        return ids;
    auto command = git_command(root);
    command.arg("cat-file").arg("--batch-check");
    auto run = run_plain_git_command(std::move(command), std::move(input));
    if (!run)
        return std::unexpected(run.error());
    if (!run->status.success())
        return std::unexpected(trimmed_git_text(run->stderr));
    // Each answer is "{id} {type} {size}", or the name followed by why it has none.
    std::string_view out = run->stdout;
    for (auto at : asked) {
        auto end = out.find('\n');
        auto line = out.substr(0, end);
        out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
        auto first = line.find(' ');
        auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second == std::string_view::npos)
            continue;
        auto id = line.substr(0, first);
        auto type = line.substr(first + 1, second - first - 1);
        auto size = line.substr(second + 1);
        bool plain_id = (id.size() == 40 || id.size() == 64)
            && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
        bool known_type = type == "blob" || type == "tree" || type == "commit" || type == "tag";
        if (plain_id && known_type && !size.empty() && size.find_first_not_of("0123456789") == std::string_view::npos)
            ids[at] = std::string(id);
    }
    return ids;
}

/// The apply onto a project opened with its HEAD: `starting_states` are revision expressions
/// of where the apply starts, the first that names a tree serving; `applied` moves to the
/// worktree's tree.
std::expected<WorktreeApplyResult, std::string> apply_to_project(const OpenedCheckpointRepo& project,
    const std::string& worktree_path, const std::vector<std::string>& starting_states, const std::string& safety_id,
    const std::optional<std::string>& applied_ref)
{
    auto worktree = open_checkpoint_repo(worktree_path);
    if (!worktree)
        return std::unexpected(worktree.error());
    if (project.repo.common_dir && worktree->repo.common_dir) {
        if (*project.repo.common_dir != *worktree->repo.common_dir)
            return std::unexpected("That worktree does not belong to the selected project");
    } else if (auto owned = verify_worktree_owner(project.repo.root, worktree->repo.root); !owned) {
        return std::unexpected(owned.error());
    }
    const auto& root = project.repo.root;
    // One run answers the applied reference, the starting trees and the safety checkpoint's.
    auto safety_ref = checkpoint_ref(safety_id, "after");
    std::vector<std::string> names;
    if (applied_ref)
        names.push_back(*applied_ref);
    for (const auto& state : starting_states)
        names.push_back(state + "^{tree}");
    if (safety_ref)
        names.push_back(*safety_ref + "^{tree}");
    auto ids = resolve_objects(root, names);
    if (!ids)
        return std::unexpected(ids.error());
    std::size_t at = 0;
    std::optional<AppliedRefState> applied;
    if (applied_ref)
        applied = AppliedRefState { *applied_ref, (*ids)[at++] };
    // The diff below takes the resolved id, never the caller's text.
    std::optional<std::string> starting_tree;
    for (std::size_t state = 0; state < starting_states.size(); ++state, ++at) {
        if (!starting_tree)
            starting_tree = (*ids)[at];
    }
    if (!starting_tree)
        return std::unexpected("The worktree's last applied source state is no longer available");
    if (!safety_ref)
        return std::unexpected(safety_ref.error());
    auto safety_tree = (*ids)[at];
    if (!safety_tree)
        return std::unexpected("A current safety checkpoint is required before changing the project");
    // The project as it stands must be the safety checkpoint; the index that proved it then
    // takes the patch, as it holds the safety tree's entries.
    // Meanwhile the worktree's files are written as a tree: the two read different folders
    // and only add objects to the store they share. The project's refusal still comes first.
    auto write_isolated = [&worktree, control = git_workspace::ScopedGitRunControl::current()] {
        std::optional<git_workspace::ScopedGitRunControl> inherited;
        if (control)
            inherited.emplace(control->cancellation(), control->time_limit());
        return write_project_tree_indexed(worktree->repo.root, worktree->head);
    };
    std::future<std::expected<IndexedProjectTree, std::string>> writing;
    try {
        writing = std::async(std::launch::async, write_isolated);
    } catch (const std::system_error&) {
        // No thread to be had: one after the other.
    }
    auto current = require_safety_tree(root, project.head, *safety_tree);
    auto isolated = writing.valid() ? writing.get() : write_isolated();
    if (!current)
        return std::unexpected(current.error());
    if (!isolated)
        return std::unexpected(isolated.error());
    const auto& isolated_tree = isolated->tree;
    // The patch is data for "apply", not a view: the user's settings for reading diffs
    // (external tools, text conversion, colour, prefixes, context size) stay out of it.
    auto diff = run_git(worktree->repo.root,
        { "diff", "--no-ext-diff", "--no-textconv", "--no-color", "--src-prefix=a/", "--dst-prefix=b/", "-U3",
            "--binary", "--full-index", *starting_tree, isolated_tree, "--" });
    if (!diff)
        return std::unexpected(diff.error());
    if (!diff->status.success())
        return std::unexpected(trimmed_git_text(diff->stderr));
    const auto& index = current->index.path();
    bool patched = !diff->stdout.empty();
    if (patched) {
        if (auto applied_patch = apply_patch_to_index(root, diff->stdout, index); !applied_patch)
            return std::unexpected(applied_patch.error());
    }
    // The moved reference, then the files: the reference is put back when they could not be
    // written.
    auto finish = [&](const CheckpointDiffStats& stats,
                      const std::function<std::expected<std::uint64_t, std::string>()>& restore)
        -> std::expected<WorktreeApplyResult, std::string> {
        if (applied) {
            if (auto moved = git_stdout(root, { "update-ref", applied->name, isolated_tree }); !moved)
                return std::unexpected(moved.error());
        }
        // The project is proven once more to be the safety tree right before its files change.
        if (auto restored = restore(); !restored) {
            if (applied)
                restore_applied_ref(root, applied->name, applied->previous);
            return std::unexpected(restored.error());
        }
        return WorktreeApplyResult { stats.changed_files, stats.additions, stats.deletions, isolated_tree };
    };
    // The patched private index is the project's new state: its entries, compared with the
    // safety tree's, say what to write, and the files are written from it; the new tree
    // itself is never needed.
    std::optional<std::vector<IndexEntry>> target_entries;
    if (current->entries)
        target_entries = patched ? index_tree_entries(index, safety_tree->size() / 2) : current->entries;
    if (target_entries) {
        CheckpointDiffStats stats;
        if (patched) {
            auto counted = checkpoint_index_diff_stats(root, *safety_tree, index);
            if (!counted)
                return std::unexpected(counted.error());
            stats = *counted;
        }
        return finish(stats, [&] {
            return restore_project_index(root, project.head, *safety_tree, *current->entries, index, *target_entries);
        });
    }
    // An index that cannot be read back: the new tree is written, and compared by Git.
    std::string new_tree = *safety_tree;
    std::optional<std::vector<std::string>> target_paths = std::move(current->paths);
    if (patched) {
        auto written = git_stdout(root, { "write-tree" }, index);
        if (!written)
            return std::unexpected(written.error());
        new_tree = std::move(*written);
        target_paths = index_tree_paths(index, new_tree.size() / 2);
    }
    auto stats = checkpoint_diff_stats(root, *safety_tree, new_tree);
    if (!stats)
        return std::unexpected(stats.error());
    return finish(*stats, [&] {
        return restore_project_tree_listed(root, project.head, *safety_tree, new_tree, std::move(target_paths));
    });
}

}

std::expected<WorktreeApplyResult, std::string> worktree_apply_to_source_sync(const std::string& project_path,
    const std::string& worktree_path, const std::string& starting_state, const std::string& safety_id,
    const std::optional<std::string>& applied_ref)
{
    auto project = open_checkpoint_repo(project_path);
    if (!project)
        return std::unexpected(project.error());
    return apply_to_project(*project, worktree_path, { starting_state }, safety_id, applied_ref);
}

std::expected<WorktreeApplyResult, std::string> apply_isolated_diff(const std::filesystem::path& root,
    const std::string& safety_tree, const std::string& isolated_tree, const std::string& patch,
    const std::filesystem::path& index, const std::optional<std::string>& applied_ref)
{
    return apply_diff_to_project(
        root, safety_tree, isolated_tree, patch, index, read_applied_ref(root, applied_ref));
}

std::expected<WorktreeApplyResult, std::string> worktree_apply_job(const std::string& thread_id,
    const std::string& project_path, const std::string& worktree_path, const std::string& base_commit,
    const std::string& safety_id)
{
    auto project = open_checkpoint_repo(project_path);
    if (!project)
        return std::unexpected(project.error());
    auto applied_ref = worktree_applied_ref(thread_id);
    if (!applied_ref)
        return std::unexpected(applied_ref.error());
    // The reference's tree is where this apply starts, else the worktree's base commit; its
    // value is what a failed apply puts back.
    return apply_to_project(*project, worktree_path, { *applied_ref, base_commit }, safety_id, *applied_ref);
}

std::expected<std::string, std::string> set_worktree_applied_baseline_sync(
    const std::string& project_path, const std::string& thread_id, const std::string& baseline)
{
    auto root = checkpoint_repo(project_path);
    if (!root)
        return std::unexpected(root.error());
    auto tree = git_stdout(*root, { "rev-parse", "--verify", baseline + "^{tree}" });
    if (!tree || tree->empty())
        return std::unexpected("The saved worktree baseline is no longer available");
    auto applied_ref = worktree_applied_ref(thread_id);
    if (!applied_ref)
        return std::unexpected(applied_ref.error());
    if (auto moved = git_stdout(*root, { "update-ref", *applied_ref, *tree }); !moved)
        return std::unexpected(moved.error());
    return *tree;
}

}
