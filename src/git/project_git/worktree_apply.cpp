#include "git/project_git/worktree_apply.hpp"

#include <csignal>
#include <exception>
#include <pthread.h>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "base/file_handle.hpp"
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

/// The apply onto a checked project; `fallback_state` stands in for a starting state that no
/// longer names a tree.
std::expected<WorktreeApplyResult, std::string> apply_to_project(const CheckpointRepo& project,
    const std::string& worktree_path, const std::string& starting_state,
    const std::optional<std::string>& fallback_state, const std::string& safety_id,
    const std::optional<AppliedRefState>& applied)
{
    auto worktree = checkpoint_repo_with_common_dir(worktree_path);
    if (!worktree)
        return std::unexpected(worktree.error());
    if (project.common_dir && worktree->common_dir) {
        if (*project.common_dir != *worktree->common_dir)
            return std::unexpected("That worktree does not belong to the selected project");
    } else if (auto owned = verify_worktree_owner(project.root, worktree->root); !owned) {
        return std::unexpected(owned.error());
    }
    // The diff below takes the resolved id, never the caller's text, so no text can reach
    // Git's command line as an option.
    auto starting_tree = git_stdout(project.root, { "rev-parse", "--verify", starting_state + "^{tree}" });
    if ((!starting_tree || starting_tree->empty()) && fallback_state)
        starting_tree = git_stdout(project.root, { "rev-parse", "--verify", *fallback_state + "^{tree}" });
    if (!starting_tree || starting_tree->empty())
        return std::unexpected("The worktree's last applied source state is no longer available");
    auto safety_tree = require_current_safety_checkpoint(project.root, safety_id);
    if (!safety_tree)
        return std::unexpected(safety_tree.error());
    auto isolated_tree = write_project_tree(worktree->root);
    if (!isolated_tree)
        return std::unexpected(isolated_tree.error());
    // The patch is data for "apply", not a view: the user's settings for reading diffs
    // (external tools, text conversion, colour, prefixes, context size) stay out of it.
    auto diff = run_git(worktree->root,
        { "diff", "--no-ext-diff", "--no-textconv", "--no-color", "--src-prefix=a/", "--dst-prefix=b/", "-U3",
            "--binary", "--full-index", *starting_tree, *isolated_tree, "--" });
    if (!diff)
        return std::unexpected(diff.error());
    if (!diff->status.success())
        return std::unexpected(trimmed_git_text(diff->stderr));
    // The private index and its lock file go with `index`, whatever the outcome.
    auto index = temporary_index_path();
    if (!index)
        return std::unexpected(index.error());
    return apply_diff_to_project(project.root, *safety_tree, *isolated_tree, diff->stdout, index->path(), applied);
}

}

std::expected<WorktreeApplyResult, std::string> worktree_apply_to_source_sync(const std::string& project_path,
    const std::string& worktree_path, const std::string& starting_state, const std::string& safety_id,
    const std::optional<std::string>& applied_ref)
{
    auto project = checkpoint_repo_with_common_dir(project_path);
    if (!project)
        return std::unexpected(project.error());
    return apply_to_project(
        *project, worktree_path, starting_state, std::nullopt, safety_id, read_applied_ref(project->root, applied_ref));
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
    auto project = checkpoint_repo_with_common_dir(project_path);
    if (!project)
        return std::unexpected(project.error());
    auto applied_ref = worktree_applied_ref(thread_id);
    if (!applied_ref)
        return std::unexpected(applied_ref.error());
    // One read of the reference: its tree is where this apply starts, and its value is what
    // a failed apply puts back.
    auto applied = read_applied_ref(project->root, *applied_ref);
    if (applied && applied->previous)
        return apply_to_project(*project, worktree_path, *applied->previous, base_commit, safety_id, applied);
    return apply_to_project(*project, worktree_path, base_commit, std::nullopt, safety_id, applied);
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
