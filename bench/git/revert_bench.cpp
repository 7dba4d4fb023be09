// The Git tab's Revert all preview and the commit-message context: the preview with 256 changed
// files of 10 KB on the largest repository whose index listing Revert all accepts (7,000 files;
// 20,000 are refused as too large to confirm) beside "status -z -uall", "ls-files --stage -z",
// "ls-tree -r" and one "hash-object --no-filters --stdin-paths" of the same files; the context
// with 10 changed and 500 new files on 20,000 files beside the same plain Git reads back to back. Prints wall
// times (medians) and the Git processes each one starts.

#include <fcntl.h>
#include <spawn.h>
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

#include "git/commit_message/context.hpp"
#include "git/git_workspace/revert_all.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tavrin_vazi_lib;
using Clock = std::chrono::steady_clock;

constexpr int tracked_files = 20'000;
// Revert all refuses an index listing over 524,288 bytes: 20,000 entries take about 1.4 MB, so
// its preview is measured on the largest repository it accepts (7,000 entries, about 480 KB).
constexpr int preview_files = 7'000;
constexpr int reverted_files = 256;
constexpr int context_changed = 10;
constexpr int context_new = 500;

void fail(const std::string& what)
{
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    std::exit(1);
}

/// The floor: spawn Git (standard input from `input`, else the null device), read its
/// standard output to the end, wait.
std::string bare_git(const fs::path& folder, const std::vector<std::string>& arguments, const std::optional<std::string>& input = {})
{
    int out[2];
    int in[2] = { -1, -1 };
    if (::pipe2(out, O_CLOEXEC) != 0 || (input && ::pipe2(in, O_CLOEXEC) != 0))
        fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (input)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<std::string> words { "git" };
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, "/usr/bin/git", &actions, nullptr, argv.data(), environ) != 0)
        fail("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (input) {
        ::close(in[0]);
        // The paths are a few kilobytes: they fit the pipe, so writing first cannot block.
        if (::write(in[1], input->data(), input->size()) != static_cast<ssize_t>(input->size()))
            fail("write");
        ::close(in[1]);
    }
    std::string output;
    char buffer[65536];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && arguments.front() != "symbolic-ref"))
        fail("git " + arguments.front());
    return output;
}

void shell(const std::string& line)
{
    if (std::system(line.c_str()) != 0)
        fail(line);
}

std::string file_name(int index)
{
    char name[64];
    std::snprintf(name, sizeof name, "d%03d/%sf%03d.txt", index / 100, index % 2 ? "sub/" : "", index % 100);
    return name;
}

/// `count` files of 10 KB in one commit, through fast-import.
void build_repository(const fs::path& repository, int count)
{
    fs::create_directories(repository);
    shell("git init -q -b main '" + repository.string() + "'");
    auto stream_path = repository.parent_path() / "history.stream";
    {
        std::ofstream stream(stream_path, std::ios::binary);
        std::string message = "start";
        stream << "commit refs/heads/main\ncommitter Bench Author <bench@example.invalid> 1600000000 +0000\ndata "
               << message.size() << "\n" << message << "\n";
        for (int index = 0; index < count; ++index) {
            std::string content = "file " + std::to_string(index) + "\n" + std::string(10'000, 'x') + "\n";
            stream << "M 644 inline " << file_name(index) << "\ndata " << content.size() << "\n" << content;
        }
        stream << "\n";
    }
    shell("cd '" + repository.string() + "' && git fast-import --quiet < '" + stream_path.string() + "' && git reset -q --hard");
    fs::remove(stream_path);
}

/// Git processes the given work starts: a logging "git" first on PATH while it runs.
std::size_t git_starts(const fs::path& scratch, const std::function<void()>& work)
{
    auto bin = scratch / "counting-bin";
    auto log = scratch / "git-starts.log";
    fs::create_directories(bin);
    if (!fs::exists(bin / "git")) {
        std::ofstream(bin / "git") << "#!/bin/sh\necho >> '" << log.string() << "'\nexec /usr/bin/git \"$@\"\n";
        fs::permissions(bin / "git", fs::perms::owner_all);
    }
    fs::remove(log);
    std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    work();
    ::setenv("PATH", path.c_str(), 1);
    std::ifstream in(log);
    return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
}

double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double elapsed_ms(const std::function<void()>& work)
{
    auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, const char* floor_name, double floor, std::size_t floor_processes, double ours,
    std::size_t processes, double goal)
{
    double ratio = ours / floor;
    std::printf("%-34s floor (%s) %7.1f ms, %zu git processes  ours %7.1f ms, %zu git processes  ratio %.2f "
                "(goal <= %.2f) %s\n",
        what, floor_name, floor, floor_processes, ours, processes, ratio, goal, ratio <= goal ? "ok" : "MISSED");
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
    auto repository = scratch / "preview-repository";
    fs::create_directories(scratch / "home");
    ::setenv("HOME", (scratch / "home").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    fs::remove_all(repository);
    std::printf("building %d files of 10 KB...\n", preview_files);
    build_repository(repository, preview_files);

    // 256 changed files of 10 KB.
    std::vector<std::string> changed;
    for (int index = 0; index < reverted_files; ++index) {
        auto name = file_name(index * 73 % preview_files);
        std::ofstream(repository / name, std::ios::app) << "edited\n";
        changed.push_back(name);
    }
    std::sort(changed.begin(), changed.end());
    std::string stdin_paths;
    for (const auto& name : changed)
        stdin_paths += git_workspace::c_quoted_path(name) + "\n";
    auto same_reads = [&] {
        bare_git(repository, { "status", "--porcelain=v1", "-z", "--untracked-files=all" });
        bare_git(repository, { "ls-files", "--stage", "-z" });
        std::vector<std::string> tree { "ls-tree", "-r", "--name-only", "-z", "HEAD", "--" };
        tree.insert(tree.end(), changed.begin(), changed.end());
        bare_git(repository, tree);
        bare_git(repository, { "hash-object", "--no-filters", "--stdin-paths" }, stdin_paths);
    };
    auto ours_preview = [&] {
        git_workspace::RevertConfirmations confirmations;
        auto preview = git_workspace::revert_all_preview_sync(confirmations, repository);
        if (!preview)
            fail("preview: " + preview.error());
        if (preview->restore_paths.size() != changed.size())
            fail("preview counts");
    };
    same_reads();
    ours_preview();
    std::vector<double> floor_times;
    std::vector<double> our_times;
    for (int round = 0; round < rounds; ++round) {
        floor_times.push_back(elapsed_ms(same_reads));
        our_times.push_back(elapsed_ms(ours_preview));
    }
    report("git_workspace_revert_all_preview", "status, ls-files, ls-tree, hash-object", median(floor_times), 4,
        median(our_times), git_starts(scratch, ours_preview), 1.5);

    // The context: 10 changed and 500 new files on 20,000 files.
    repository = scratch / "repository";
    fs::remove_all(repository);
    std::printf("building %d files of 10 KB...\n", tracked_files);
    build_repository(repository, tracked_files);
    for (int index = 0; index < context_changed; ++index)
        std::ofstream(repository / file_name(index * 997 % tracked_files), std::ios::app) << "edited\n";
    fs::create_directories(repository / "new");
    for (int index = 0; index < context_new; ++index)
        std::ofstream(repository / ("new/added-" + std::to_string(index) + ".txt")) << "added\n";
    auto context_reads = [&] {
        const std::vector<std::string> options { "--no-pager", "--no-optional-locks", "-c", "color.ui=false" };
        auto read = [&](std::vector<std::string> arguments) {
            arguments.insert(arguments.begin(), options.begin(), options.end());
            return bare_git(repository, arguments);
        };
        read({ "rev-parse", "--show-toplevel" });
        read({ "rev-parse", "--verify", "--quiet", "HEAD" });
        read({ "symbolic-ref", "--quiet", "--short", "HEAD" });
        read({ "-c", "core.fsmonitor=false", "status", "--porcelain=v1", "--untracked-files=all" });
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
        if (context->untracked_paths.size() != context_new)
            fail("context counts");
    };
    context_reads();
    ours_context();
    floor_times.clear();
    our_times.clear();
    for (int round = 0; round < rounds; ++round) {
        floor_times.push_back(elapsed_ms(context_reads));
        our_times.push_back(elapsed_ms(ours_context));
    }
    report("git_commit_message_context", "same 11 reads", median(floor_times), 11, median(our_times),
        git_starts(scratch, ours_context), 1.3);
    return 0;
}
