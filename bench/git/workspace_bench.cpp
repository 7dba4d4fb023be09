// The Git tab on a 20,000-file repository with 500 changed files, 50 branches, two linked
// worktrees and an upstream 1,000 commits ahead: the snapshot beside the same plain Git reads
// spawned back to back, and a commit of 10 changed files beside "git add --all" and
// "git commit". Prints wall times (medians) and the Git processes each one starts.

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
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "git/git_workspace/commit.hpp"
#include "git/git_workspace/snapshot.hpp"

namespace {

using namespace tavrin_vazi_lib;
using namespace bench_support;

constexpr int tracked_files = 20'000;
constexpr int upstream_commits = 1'000;
constexpr int branches = 50;
constexpr int changed_tracked = 400;
constexpr int added_files = 100;

/// The floor: spawn Git, read its standard output to the end, wait; the output, trimmed.
std::string bare_git(const fs::path& folder, const std::vector<std::string>& arguments)
{
    auto child = spawn_git(folder, arguments);
    auto output = read_all(child.output);
    int status = wait_child(child.pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("git " + arguments.front());
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
    return output;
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
    git_home(scratch / "home");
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
    report_processes(22, "git_workspace_snapshot", "same 6 reads", median(floor_times), 6, median(our_times), our_processes, 1.15);
    report_processes(22, "git_workspace_snapshot", "same 6 reads, read options", median(option_times), 6, median(our_times),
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
    report_processes(22, "git_workspace_commit", "add --all + commit", median(floor_times), 2, median(our_times),
        our_commit_processes, 1.3);
    return 0;
}
