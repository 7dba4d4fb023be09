// The Git tab's Revert all preview and the commit-message context on a repository of 20,000
// files of 10 KB: the preview with 256 changed files beside "status -z -uall", "ls-files --stage
// -z", "ls-tree -r" and one "hash-object --no-filters --stdin-paths" of the same files; the
// context with 10 changed and 500 new files beside the same plain Git reads back to back. Prints
// wall times (medians) and the Git processes each one starts.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "git/commit_message/context.hpp"
#include "git/git_workspace/revert_all.hpp"

namespace {

using namespace tavrin_vazi_lib;
using namespace bench_support;

// Also the modulus that picks which files to edit below, so the strides there must keep giving
// distinct indexes if this count changes.
constexpr int tracked_files = 20'000;
constexpr int reverted_files = 256;
constexpr int context_changed = 10;
constexpr int context_new = 500;

/// The floor: spawn Git (standard input from `input`, else the null device), read its
/// standard output to the end, wait.
std::string bare_git(const fs::path& folder, const std::vector<std::string>& arguments, const std::optional<std::string>& input = {})
{
    // Without input both ends stay -1, and spawn_git is passed that -1 as its input. With input,
    // O_CLOEXEC keeps the write end out of the child; a copy held there would stop it from ever
    // seeing the end of its input.
    int in[2] = { -1, -1 };
    if (input && ::pipe2(in, O_CLOEXEC) != 0)
        fail("pipe");
    auto child = spawn_git(folder, arguments, { .input = in[0] });
    if (input) {
        ::close(in[0]);
        // The paths are a few kilobytes: they fit the pipe, so writing first cannot block.
        if (::write(in[1], input->data(), input->size()) != static_cast<ssize_t>(input->size()))
            fail("write");
        ::close(in[1]);
    }
    // The output is drained before the wait. The listing of 20,000 index entries takes about 50
    // bytes each before the names, some 1 MB, far more than a pipe holds, so waiting first would
    // leave both processes stuck.
    auto output = read_all(child.output);
    int status = wait_child(child.pid);
    // Death by a signal counts as a failure as well as a nonzero exit. A leading symbolic-ref is
    // let off because with --quiet it exits nonzero when HEAD is detached.
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && arguments.front() != "symbolic-ref"))
        fail("git " + arguments.front());
    return output;
}

/// `count` files of 10 KB in one commit, through fast-import.
void build_repository(const fs::path& repository, int count)
{
    fs::create_directories(repository);
    shell("git init -q -b main '" + repository.string() + "'");
    // The stream lies beside the repository, not in it, so it cannot show up as an untracked file.
    // The inner block closes it, and so flushes it, before the shell reads it.
    auto stream_path = repository.parent_path() / "history.stream";
    {
        std::ofstream stream(stream_path, std::ios::binary);
        std::string message = "start";
        stream << "commit refs/heads/main\ncommitter Bench Author <bench@example.invalid> 1600000000 +0000\ndata "
               << message.size() << "\n" << message << "\n";
        for (int index = 0; index < count; ++index) {
            // The number in the first line makes each blob different, so Git stores 20,000 of them
            // and not one shared blob. File 0 comes to 7 + 10,000 + 1 = 10,008 bytes, and
            // fast-import takes exactly the announced number of bytes as content.
            std::string content = "file " + std::to_string(index) + "\n" + std::string(10'000, 'x') + "\n";
            stream << "M 644 inline " << file_name(index) << "\ndata " << content.size() << "\n" << content;
        }
        stream << "\n";
    }
    // fast-import writes objects and the branch but neither the index nor the working files; the
    // hard reset fills in both.
    shell("cd '" + repository.string() + "' && git fast-import --quiet < '" + stream_path.string() + "' && git reset -q --hard");
    fs::remove(stream_path);
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: revert_bench SCRATCH_FOLDER [ROUNDS]\n");
        return 2;
    }
    fs::path scratch = argv[1];
    int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
    auto repository = scratch / "repository";
    git_home(scratch / "home");
    // The edits below change the repository, so it is built afresh on each run; the rest of the
    // scratch folder is kept.
    fs::remove_all(repository);
    std::printf("building %d files of 10 KB...\n", tracked_files);
    build_repository(repository, tracked_files);

    // 256 changed files of 10 KB.
    std::vector<std::string> changed;
    for (int index = 0; index < reverted_files; ++index) {
        // The largest product is 255 * 73 = 18,615, below 20,000, so the indexes spread over the
        // repository without repeating. The count check in ours_preview needs 256 different files.
        auto name = file_name(index * 73 % tracked_files);
        // The temporary stream closes at the end of the statement, so the edit is on disk before
        // Git looks. Appending changes the size too, so Git notices it even if the time stamp does
        // not differ.
        std::ofstream(repository / name, std::ios::app) << "edited\n";
        changed.push_back(name);
    }
    std::sort(changed.begin(), changed.end());
    std::string stdin_paths;
    for (const auto& name : changed)
        stdin_paths += git_workspace::c_quoted_path(name) + "\n";
    // The output is dropped, as only the time matters. These are four Git runs, and the report
    // below gives that 4 as a literal, so a read added here has to be counted there.
    auto same_reads = [&] {
        bare_git(repository, { "status", "--porcelain=v1", "-z", "--untracked-files=all" });
        bare_git(repository, { "ls-files", "--stage", "-z" });
        std::vector<std::string> tree { "ls-tree", "-r", "--name-only", "-z", "HEAD", "--" };
        tree.insert(tree.end(), changed.begin(), changed.end());
        bare_git(repository, tree);
        bare_git(repository, { "hash-object", "--no-filters", "--stdin-paths" }, stdin_paths);
    };
    // Starts with empty confirmations on every run, so nothing recorded by an earlier preview
    // carries over. The count check keeps a preview that missed files from passing as a fast one.
    auto ours_preview = [&] {
        git_workspace::RevertConfirmations confirmations;
        auto preview = git_workspace::revert_all_preview_sync(confirmations, repository);
        if (!preview)
            fail("preview: " + preview.error());
        if (preview->restore_paths.size() != changed.size())
            fail("preview counts");
    };
    // One untimed run of each side first, so that the first round does not pay for cold caches.
    same_reads();
    ours_preview();
    std::vector<double> floor_times;
    std::vector<double> our_times;
    for (int round = 0; round < rounds; ++round) {
        floor_times.push_back(elapsed_ms(same_reads));
        our_times.push_back(elapsed_ms(ours_preview));
    }
    report_processes(34, "git_workspace_revert_all_preview", "status, ls-files, ls-tree, hash-object", median(floor_times), 4,
        median(our_times), git_starts(scratch, ours_preview), 1.5);

    // The context: 10 changed and 500 new files on the same 20,000 files.
    shell("cd '" + repository.string() + "' && git checkout -q -- .");
    // The checkout above undid the 256 earlier edits, so these 10 are the only tracked changes.
    // The last index is 9 * 997 = 8,973, so none repeats.
    for (int index = 0; index < context_changed; ++index)
        std::ofstream(repository / file_name(index * 997 % tracked_files), std::ios::app) << "edited\n";
    fs::create_directories(repository / "new");
    for (int index = 0; index < context_new; ++index)
        std::ofstream(repository / ("new/added-" + std::to_string(index) + ".txt")) << "added\n";
    auto context_reads = [&] {
        const std::vector<std::string> options { "--no-pager", "--no-optional-locks", "-c", "color.ui=false" };
        // Takes its arguments by value because it puts the options in front of them. Git wants its
        // global options before the subcommand, so a status runs as "--no-pager
        // --no-optional-locks -c color.ui=false -c core.fsmonitor=false status".
        auto read = [&](std::vector<std::string> arguments) {
            arguments.insert(arguments.begin(), options.begin(), options.end());
            return bare_git(repository, arguments);
        };
        read({ "rev-parse", "--show-toplevel" });
        read({ "rev-parse", "--verify", "--quiet", "HEAD" });
        read({ "symbolic-ref", "--quiet", "--short", "HEAD" });
        read({ "-c", "core.fsmonitor=false", "status", "--porcelain=v1", "--untracked-files=all" });
        // Nothing is staged, so this diff of the index against HEAD is empty, while the next two,
        // against the index and against HEAD, both show the same 10 edits.
        read({ "-c", "core.fsmonitor=false", "diff", "--no-ext-diff", "--no-textconv", "--full-index", "--cached", "--" });
        read({ "-c", "core.fsmonitor=false", "diff", "--no-ext-diff", "--no-textconv", "--full-index", "--" });
        read({ "-c", "core.fsmonitor=false", "diff", "--no-ext-diff", "--no-textconv", "--full-index", "HEAD", "--" });
        read({ "-c", "core.fsmonitor=false", "ls-files", "--others", "--exclude-standard", "-z" });
        read({ "rev-parse", "--verify", "--quiet", "HEAD" });
        read({ "symbolic-ref", "--quiet", "--short", "HEAD" });
        read({ "-c", "core.fsmonitor=false", "status", "--porcelain=v1", "--untracked-files=all" });
    };
    auto ours_context = [&] {
        auto context = commit_message::read_context(repository.string());
        if (!context)
            fail("context: " + context.error());
        // The 500 files under new/ are never added to the index, so they must all come back as
        // untracked; a context that listed fewer would make the timing meaningless.
        if (context->untracked_paths.size() != context_new)
            fail("context counts");
    };
    context_reads();
    ours_context();
    // The vectors are reused from the preview; leftover times would distort the medians of the
    // context.
    floor_times.clear();
    our_times.clear();
    for (int round = 0; round < rounds; ++round) {
        floor_times.push_back(elapsed_ms(context_reads));
        our_times.push_back(elapsed_ms(ours_context));
    }
    // The 11 is written by hand and must match the calls in context_reads: three for the folder,
    // HEAD and branch, a status, three diffs, the untracked list, then HEAD, branch and status
    // again.
    report_processes(34, "git_commit_message_context", "same 11 reads", median(floor_times), 11, median(our_times),
        git_starts(scratch, ours_context), 1.3);
    return 0;
}
