// Read-only inspection on a 20,000-file repository with a 200,000-file ignored dependency
// folder and a 100,000-commit history (made with fast-import), against plain Git doing the
// same read: the Changes list beside "git status -z", and History pages at offsets 0,
// 10,000 and 100,000 beside "git log --skip". Also counts the Git processes started and the
// files whose modification time moved (none should).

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
#include <map>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "git/git_inspection/history.hpp"
#include "git/git_inspection/inspection.hpp"

namespace {

using namespace tavrin_vazi_lib;
using namespace bench_support;

constexpr int tracked_files = 20'000;
constexpr int ignored_files = 200'000;
constexpr int commits = 100'000;

/// The floor: spawn Git, read its standard output to the end, wait.
std::size_t bare_git(const fs::path& folder, const std::vector<std::string>& arguments)
{
    auto child = spawn_git(folder, arguments);
    auto total = count_all(child.output);
    int status = wait_child(child.pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("git " + arguments.front());
    return total;
}

/// The 20,000 files and the ignore rule in the first commit, then one small commit after
/// another, all through fast-import; then the working tree, the ignored folder and a turn's
/// worth of changes.
void build_repository(const fs::path& repository)
{
    fs::create_directories(repository);
    shell("git init -q -b main '" + repository.string() + "'");
    auto stream_path = repository.parent_path() / "history.stream";
    {
        std::ofstream stream(stream_path, std::ios::binary);
        for (int number = 1; number <= commits; ++number) {
            std::string message = "commit " + std::to_string(number);
            stream << "commit refs/heads/main\n"
                   << "committer Bench Author <bench@example.invalid> " << 1'600'000'000 + number << " +0000\n"
                   << "data " << message.size() << "\n"
                   << message << "\n";
            if (number == 1) {
                stream << "M 644 inline .gitignore\ndata 14\nnode_modules/\n";
                for (int index = 0; index < tracked_files; ++index) {
                    std::string content = "file " + std::to_string(index) + "\n" + std::string(200, 'x') + "\n";
                    stream << "M 644 inline " << file_name(index) << "\ndata " << content.size() << "\n" << content;
                }
            } else {
                std::string content = std::to_string(number) + "\n";
                stream << "M 644 inline counter.txt\ndata " << content.size() << "\n" << content;
            }
            stream << "\n";
        }
    }
    shell("cd '" + repository.string() + "' && git fast-import --quiet < '" + stream_path.string()
        + "' && git reset -q --hard && git gc -q");
    fs::remove(stream_path);

    for (int index = 0; index < ignored_files; ++index) {
        char name[64];
        std::snprintf(name, sizeof name, "node_modules/p%03d/m%03d.js", index / 1000, index % 1000);
        auto path = repository / name;
        if (index % 1000 == 0)
            fs::create_directories(path.parent_path());
        std::ofstream(path) << "module.exports = " << index << ";\n";
    }
    for (int index = 0; index < 10; ++index)
        std::ofstream(repository / file_name(index * 1700 + 3), std::ios::app) << "edited\n";
    fs::create_directories(repository / "new");
    for (int index = 0; index < 5; ++index)
        std::ofstream(repository / ("new/added-" + std::to_string(index) + ".txt")) << "added\n";
}

/// `floor` is the one plain Git read; `same_runs` is bare spawns of every Git run the command
/// makes (the root when it resolves one, then the read), which shows the runner's own cost
/// apart from the extra Git starts.
void report(const std::string& what, double floor, double same_runs, double ours, std::size_t processes,
    std::size_t moved)
{
    double ratio = ours / floor;
    std::printf("%-34s floor %7.1f ms  same runs bare %7.1f ms  inspection %7.1f ms  ratio %.2f (goal <= 1.3) %s"
                "  vs same runs %.2f  git processes %zu  files rewritten %zu\n",
        what.c_str(), floor, same_runs, ours, ratio, ratio <= 1.3 ? "ok" : "MISSED", ours / same_runs, processes,
        moved);
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: inspection_bench SCRATCH_FOLDER [ROUNDS]\n");
        return 2;
    }
    fs::path scratch = argv[1];
    int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
    auto repository = scratch / "repository";
    // A repository left by an earlier run in the same folder is measured again as it is.
    if (!fs::exists(repository / ".git")) {
        std::printf("building %d files, %d ignored files and %d commits...\n", tracked_files, ignored_files, commits);
        auto built = Clock::now();
        build_repository(repository);
        std::printf("built in %.1f s\n", std::chrono::duration<double>(Clock::now() - built).count());
    }

    // Warm the cache and the index's stat data once, as a user's repository would be.
    bare_git(repository, { "status", "--porcelain=v1", "-z", "--untracked-files=all" });
    auto before = modification_times(repository, "node_modules");

    const std::vector<std::string> status { "status", "--porcelain=v1", "-z", "--untracked-files=all" };
    const std::vector<std::string> root { "rev-parse", "--show-toplevel" };
    auto status_floor = median_ms(rounds, [&] { bare_git(repository, status); });
    auto status_runs = median_ms(rounds, [&] {
        bare_git(repository, root);
        bare_git(repository, status);
    });
    auto changes = median_ms(rounds, [&] { must(git_inspection::changes_sync(repository, 500), "changes"); });
    auto changes_processes
        = git_starts(scratch, [&] { must(git_inspection::changes_sync(repository, 500), "changes"); });
    report("git_project_changes", status_floor, status_runs, changes, changes_processes,
        moved_times(before, repository, "node_modules"));

    auto head = must(git_inspection::history_sync(repository, 0, 30, std::nullopt), "history").head_oid.value();
    // The first page starts at HEAD; later pages pass back the start commit, as the page does.
    for (std::uint64_t offset : { 0u, 10'000u, 100'000u }) {
        auto start = offset == 0 ? std::nullopt : std::optional<std::string>(head);
        // The floor is a bare "git log" of the same page: from HEAD for the first page.
        std::vector<std::string> log { "log", "-z", "--format=%H%x00%h%x00%an%x00%aI%x00%s",
            "--skip=" + std::to_string(offset), "--max-count=31", start ? head : "HEAD", "--" };
        auto floor = median_ms(rounds, [&] { bare_git(repository, log); });
        // The first page is one log run; a later page resolves the root, then reads the log.
        auto runs = median_ms(rounds, [&] {
            if (start)
                bare_git(repository, root);
            bare_git(repository, log);
        });
        auto page = median_ms(rounds,
            [&] { must(git_inspection::history_sync(repository, offset, 30, start), "history"); });
        auto processes
            = git_starts(scratch, [&] { must(git_inspection::history_sync(repository, offset, 30, start), "history"); });
        report("git_project_history offset " + std::to_string(offset), floor, runs, page, processes,
            moved_times(before, repository, "node_modules"));
    }
    return 0;
}
