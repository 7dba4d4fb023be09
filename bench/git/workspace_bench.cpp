// The Git tab on a 20,000-file repository with 500 changed files, 50 branches, two linked
// worktrees and an upstream 1,000 commits ahead: the snapshot beside the same plain Git reads
// spawned back to back, and a commit of 10 changed files beside "git add --all" and
// "git commit". Prints wall times (medians) and the Git processes each one starts.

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
#include <string>
#include <vector>

#include "git/git_workspace/commit.hpp"
#include "git/git_workspace/snapshot.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tavrin_vazi_lib;
using Clock = std::chrono::steady_clock;

constexpr int tracked_files = 20'000;
constexpr int upstream_commits = 1'000;
constexpr int branches = 50;
constexpr int changed_tracked = 400;
constexpr int added_files = 100;

void fail(const std::string& what)
{
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    std::exit(1);
}

/// The floor: spawn Git, read its standard output to the end, wait; the output, trimmed.
std::string bare_git(const fs::path& folder, const std::vector<std::string>& arguments)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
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
    std::string output;
    char buffer[65536];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("git " + arguments.front());
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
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

/// The files in one commit on main and 1,000 commits after it on origin's branch, through
/// fast-import; then the branches, the worktrees and the changes.
void build_repository(const fs::path& repository)
{
    fs::create_directories(repository);
    shell("git init -q -b main '" + repository.string() + "'");
    auto stream_path = repository.parent_path() / "history.stream";
    {
        std::ofstream stream(stream_path, std::ios::binary);
        auto commit = [&](const std::string& ref, int number) {
            std::string message = "commit " + std::to_string(number);
            stream << "commit " << ref << "\n"
                   << "committer Bench Author <bench@example.invalid> " << 1'600'000'000 + number << " +0000\n"
                   << "data " << message.size() << "\n"
                   << message << "\n";
        };
        commit("refs/heads/main", 0);
        for (int index = 0; index < tracked_files; ++index) {
            std::string content = "file " + std::to_string(index) + "\n" + std::string(200, 'x') + "\n";
            stream << "M 644 inline " << file_name(index) << "\ndata " << content.size() << "\n" << content;
        }
        stream << "\n";
        for (int number = 1; number <= upstream_commits; ++number) {
            commit("refs/remotes/origin/main", number);
            if (number == 1)
                stream << "from refs/heads/main\n";
            std::string content = std::to_string(number) + "\n";
            stream << "M 644 inline counter.txt\ndata " << content.size() << "\n" << content << "\n";
        }
    }
    auto origin = repository.parent_path() / "origin.git";
    shell("git init -q --bare -b main '" + origin.string() + "'");
    shell("cd '" + repository.string() + "' && git fast-import --quiet < '" + stream_path.string()
        + "' && git reset -q --hard && git remote add origin '" + origin.string()
        + "' && git config branch.main.remote origin && git config branch.main.merge refs/heads/main");
    fs::remove(stream_path);
    std::string names;
    for (int index = 0; index < branches; ++index)
        names += " b" + std::to_string(index);
    shell("cd '" + repository.string() + "' && for name in" + names + "; do git branch $name; done");
    shell("cd '" + repository.string() + "' && git worktree add -q ../linked-0 b0 && git worktree add -q ../linked-1 b1");
    for (int index = 0; index < changed_tracked; ++index)
        std::ofstream(repository / file_name(index * 50 + 7), std::ios::app) << "edited\n";
    fs::create_directories(repository / "new");
    for (int index = 0; index < added_files; ++index)
        std::ofstream(repository / ("new/added-" + std::to_string(index) + ".txt")) << "added\n";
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

template<typename T>
T must(std::expected<T, std::string> value, const char* what)
{
    if (!value)
        fail(std::string(what) + ": " + value.error());
    return std::move(*value);
}

void report(const char* what, const char* floor_name, double floor, std::size_t floor_processes, double ours,
    std::size_t processes, double goal)
{
    double ratio = ours / floor;
    std::printf("%-22s floor (%s) %7.1f ms, %zu git processes  ours %7.1f ms, %zu git processes  ratio %.2f "
                "(goal <= %.2f) %s\n",
        what, floor_name, floor, floor_processes, ours, processes, ratio, goal, ratio <= goal ? "ok" : "MISSED");
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: workspace_bench SCRATCH_FOLDER [ROUNDS]\n");
        return 2;
    }
    fs::path scratch = argv[1];
    int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
    auto repository = scratch / "repository";
    // A home without identity or configuration, as the tests have it.
    fs::create_directories(scratch / "home");
    ::setenv("HOME", (scratch / "home").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    for (const char* name : { "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL" })
        ::unsetenv(name);
    // The commits below change the repository, so every run builds it afresh.
    fs::remove_all(scratch / "repository");
    fs::remove_all(scratch / "linked-0");
    fs::remove_all(scratch / "linked-1");
    fs::remove_all(scratch / "origin.git");
    {
        std::printf("building %d files, %d branches, two linked worktrees, an upstream %d commits ahead...\n",
            tracked_files, branches, upstream_commits);
        auto built = Clock::now();
        build_repository(repository);
        std::printf("built in %.1f s\n", std::chrono::duration<double>(Clock::now() - built).count());
    }

    // The snapshot's reads, spawned bare one after another.
    const std::string upstream = "refs/remotes/origin/main";
    // With `read_options`, the same runs carry the options of the snapshot's reads: Git's
    // optional locks off (so the snapshot never takes the index lock from a change under way,
    // and never refreshes the index either) and no file-system monitor for the status.
    bool read_options = false;
    auto bare_read = [&](std::vector<std::string> arguments) {
        if (read_options)
            arguments.insert(arguments.begin(), { "--no-pager", "--no-optional-locks", "-c", "color.ui=false" });
        return bare_git(repository, arguments);
    };
    auto same_reads = [&] {
        bare_read({ "rev-parse", "--show-toplevel" });
        bare_read(
            { "for-each-ref",
                "--format=%(HEAD)%00%(refname:strip=2)%00%(objectname)%00%(upstream:short)%00%(upstream)%00%("
                "upstream:remotename)",
                "refs/heads" });
        bare_read({ "worktree", "list", "--porcelain", "-z" });
        if (read_options)
            bare_read({ "-c", "core.fsmonitor=false", "status", "--porcelain=v1", "-z", "--untracked-files=all" });
        else
            bare_read({ "status", "--porcelain=v1", "-z", "--untracked-files=all" });
        auto commit = bare_git(repository, { "rev-parse", "--verify", upstream + "^{commit}" });
        bare_git(repository, { "rev-list", "--left-right", "--count", "HEAD..." + commit });
    };
    auto ours_snapshot = [&] {
        auto snapshot = must(git_workspace::snapshot_sync(repository), "snapshot");
        if (snapshot.behind != upstream_commits || snapshot.changed_files != changed_tracked + added_files)
            fail("snapshot counts");
    };
    same_reads();
    ours_snapshot();
    std::vector<double> floor_times;
    std::vector<double> option_times;
    std::vector<double> our_times;
    for (int round = 0; round < rounds; ++round) {
        read_options = false;
        floor_times.push_back(elapsed_ms(same_reads));
        read_options = true;
        option_times.push_back(elapsed_ms(same_reads));
        our_times.push_back(elapsed_ms(ours_snapshot));
    }
    // The floors spawn /usr/bin/git by its path: their process counts are what they run.
    auto our_processes = git_starts(scratch, ours_snapshot);
    report("git_workspace_snapshot", "same 6 reads", median(floor_times), 6, median(our_times), our_processes, 1.15);
    report("git_workspace_snapshot", "same 6 reads, read options", median(option_times), 6, median(our_times),
        our_processes, 1.15);

    // Commits of 10 changed files, alternating: the floor commits the 500 changes first time
    // round too, so each side starts from a clean tree of its own.
    bare_git(repository, { "add", "--all" });
    bare_git(repository, { "-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "commit", "-q", "-m", "base" });
    int edit = 0;
    auto edit_ten = [&] {
        for (int index = 0; index < 10; ++index)
            std::ofstream(repository / file_name((edit * 10 + index) * 7 % tracked_files), std::ios::app) << "edit " << edit << "\n";
        ++edit;
    };
    auto floor_commit = [&] {
        bare_git(repository, { "add", "--all" });
        bare_git(repository,
            { "-c", "user.name=Tavrin Zedi", "-c", "user.email=commits@tavrin-zedi.invalid", "commit", "-m", "ten" });
    };
    std::optional<std::string> head;
    std::optional<std::string> branch = "main";
    auto ours_commit = [&] {
        must(git_workspace::commit_sync(repository, "ten", false, head, branch), "commit");
    };
    floor_times.clear();
    our_times.clear();
    std::size_t our_commit_processes = 0;
    for (int round = 0; round <= rounds; ++round) {
        edit_ten();
        if (round == 0)
            floor_commit();
        else
            floor_times.push_back(elapsed_ms(floor_commit));
        edit_ten();
        head = bare_git(repository, { "rev-parse", "HEAD" });
        if (round == 0)
            our_commit_processes = git_starts(scratch, ours_commit);
        else
            our_times.push_back(elapsed_ms(ours_commit));
    }
    report("git_workspace_commit", "add --all + commit", median(floor_times), 2, median(our_times),
        our_commit_processes, 1.3);
    return 0;
}
