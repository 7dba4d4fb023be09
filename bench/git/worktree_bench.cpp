// Isolated worktrees on a 20,000-file repository (about 200 MB, warm cache) whose worktree
// holds a 200,000-file ignored dependency folder, against plain Git doing the same work:
// the status beside "git status" and a counted "git ls-files" of the ignored files, the
// apply of a 10-file change beside a snapshot of each side (through a copy of that side's
// index, whose status data spares reading unchanged files) and "git diff --binary | git
// apply", and the creation beside "git worktree add -b". Prints wall times (median of the
// rounds), the Git processes started and the project files rewritten.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "git/project_git/checkpoint_commands.hpp"
#include "git/project_git/worktree_apply.hpp"
#include "git/project_git/worktree_create.hpp"
#include "git/project_git/worktree_status.hpp"

namespace {

using namespace tavrin_vazi_lib;
using namespace bench_support;

constexpr int folders = 200;
constexpr int files_per_folder = 100;
constexpr int ignored_folders = 2000;
constexpr int ignored_per_folder = 100;

std::string shell_quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

void report(const char* what, double floor, double ours, double goal)
{
    double ratio = ours / floor;
    std::printf("%-34s floor %9.1f ms  ours %9.1f ms  ratio %.2f (goal <= %.1f) %s\n", what, floor, ours, ratio, goal,
        ratio <= goal ? "ok" : "MISSED");
}

/// The floor's snapshot of a folder as plain Git takes one: the folder's own index copied
/// with its times (so its status data is reused, as the checkpoints reuse it), then "add -A"
/// and "write-tree" on the copy.
std::string floor_tree_line(const fs::path& folder, const fs::path& index)
{
    auto in = "cd " + shell_quoted(folder) + " && ";
    auto with = in + "GIT_INDEX_FILE=" + shell_quoted(index) + " git ";
    return in + "cp -p \"$(git rev-parse --path-format=absolute --git-path index)\" " + shell_quoted(index) + " && "
        + with + "add -A -- . && " + with + "write-tree";
}

std::string shell_output(const std::string& line)
{
    FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe)
        fail(line);
    std::string out;
    char buffer[4096];
    while (auto got = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, got);
    if (::pclose(pipe) != 0)
        fail(line);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: worktree_bench FOLDER [ROUNDS]\n");
        return 2;
    }
    fs::path root = argv[1];
    int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    fs::path project = root / "repository";
    fs::path scratch = root / "scratch";
    fs::path data = root / "data";
    for (const auto& folder : { root / "home", scratch, data, project })
        fs::create_directories(folder);
    git_home(root / "home");
    git_identity("bench@bench.invalid");
    ::setenv("TMPDIR", scratch.c_str(), 1);

    std::printf("Worktree benchmark: %d files of 10 kB, %d ignored files in the worktree, %d rounds each\n",
        folders * files_per_folder, ignored_folders * ignored_per_folder, rounds);
    std::mt19937_64 random(7);
    std::string content(10000, ' ');
    for (int folder = 0; folder < folders; ++folder) {
        for (int file = 0; file < files_per_folder; ++file) {
            auto path = project / file_name(folder, file);
            fs::create_directories(path.parent_path());
            for (auto& c : content)
                c = "0123456789abcdef"[random() & 15];
            std::ofstream(path) << content;
        }
    }
    std::ofstream(project / ".gitignore") << "node_modules/\n";
    shell("cd " + shell_quoted(project) + " && git init -q -b main && git add -A && git commit -q -m initial");
    auto base = shell_output("cd " + shell_quoted(project) + " && git rev-parse HEAD");

    // Creation beside "git worktree add -b".
    std::vector<double> create_ours;
    std::vector<double> create_floor;
    // The two sides take turns going first, so neither always meets the other's writeback.
    for (int round = 0; round < rounds; ++round) {
        auto ours = [&] {
            project_git::WorktreeRecord record;
            create_ours.push_back(
                elapsed_ms([&] { record = must(project_git::worktree_create_sync(project, "bench", data), "create"); }));
            shell("cd " + shell_quoted(project) + " && git worktree remove --force " + shell_quoted(record.path));
        };
        auto floor = [&] {
            auto floor_path = scratch / ("floor-" + std::to_string(round));
            create_floor.push_back(elapsed_ms([&] {
                shell("cd " + shell_quoted(project) + " && git worktree add -q " + shell_quoted(floor_path)
                    + " -b floor-" + std::to_string(round) + " " + base);
            }));
            shell("cd " + shell_quoted(project) + " && git worktree remove --force " + shell_quoted(floor_path));
        };
        if (round % 2 == 0) {
            ours();
            floor();
        } else {
            floor();
            ours();
        }
    }
    project_git::WorktreeRecord record;
    auto create_starts = git_starts(scratch, [&] { record = must(project_git::worktree_create_sync(project, "bench", data), "create"); });
    fs::path worktree = record.path;

    // The ignored dependency folder of the worktree.
    for (int folder = 0; folder < ignored_folders; ++folder) {
        auto path = worktree / "node_modules" / ("p" + std::to_string(folder));
        fs::create_directories(path);
        for (int file = 0; file < ignored_per_folder; ++file)
            std::ofstream(path / ("f" + std::to_string(file) + ".js")) << "x";
    }

    // Status beside "git status" plus the counted ignored list.
    std::vector<double> status_ours;
    std::vector<double> status_floor;
    auto status = [&] {
        return must(project_git::worktree_status_with_read(project_git::GitReadBudget::fresh(), project.string(),
                        worktree.string(), record.branch, record.base_commit),
            "status");
    };
    // Both sides read the same index: one plain status first lets Git record the refreshed
    // index, which the status (taking no optional locks) never writes itself.
    shell("cd " + shell_quoted(worktree) + " && git status --porcelain >/dev/null");
    for (int round = 0; round < rounds; ++round) {
        auto ours = [&] {
            status_ours.push_back(elapsed_ms([&] {
                if (status().ignored_file_count != static_cast<std::uint64_t>(ignored_folders * ignored_per_folder))
                    fail("ignored count");
            }));
        };
        auto floor = [&] {
            status_floor.push_back(elapsed_ms([&] {
                shell("cd " + shell_quoted(worktree) + " && git status --porcelain=v1 --untracked-files=all >/dev/null && "
                    + "git ls-files -z -o -i --exclude-standard | wc -c >/dev/null");
            }));
        };
        if (round % 2 == 0) {
            ours();
            floor();
        } else {
            floor();
            ours();
        }
    }
    auto status_starts = git_starts(scratch, [&] { (void)status(); });

    // Apply of a 10-file change beside a snapshot of each side and "git diff | git apply".
    std::vector<double> apply_ours;
    std::vector<double> apply_floor;
    std::size_t rewritten = 0;
    std::vector<std::string> apply_runs;
    auto reset_project = [&] { shell("cd " + shell_quoted(project) + " && git checkout -q -- . && git clean -q -fd"); };
    for (int round = 0; round <= rounds; ++round) {
        for (int i = 0; i < 10; ++i)
            std::ofstream(worktree / file_name(i * 17, i * 7), std::ios::app) << "round " << round << "\n";
        reset_project();
        must(project_git::set_worktree_applied_baseline_sync(project.string(), "bench", base), "baseline");
        auto safety = "safety-" + std::to_string(round);
        must(project_git::create_checkpoint(safety, project.string(), "s"), "safety");
        must(project_git::complete_checkpoint(safety, project.string(), "s"), "safety");
        auto before = modification_times(project, ".git");
        auto apply = [&] {
            must(project_git::worktree_apply_job("bench", project.string(), worktree.string(), base, safety), "apply");
        };
        if (round == rounds) {
            apply_runs = git_runs(scratch, apply);
            continue;
        }
        apply_ours.push_back(elapsed_ms(apply));
        rewritten = moved_times(before, project, ".git");
        reset_project();
        auto index = scratch / "floor.index";
        apply_floor.push_back(elapsed_ms([&] {
            fs::remove(index);
            auto project_tree = shell_output(floor_tree_line(project, index));
            fs::remove(index);
            auto worktree_tree = shell_output(floor_tree_line(worktree, index));
            (void)project_tree;
            shell("cd " + shell_quoted(worktree) + " && git diff --binary --full-index " + base + " " + worktree_tree
                + " -- | (cd " + shell_quoted(project) + " && git apply --binary -)");
        }));
        fs::remove(index);
    }

    report("worktree_status", median(status_floor), median(status_ours), 1.3);
    report("worktree_apply_to_source (10 files)", median(apply_floor), median(apply_ours), 1.5);
    report("worktree_create", median(create_floor), median(create_ours), 1.3);
    std::printf("Git processes started: status %zu, apply %zu, create %zu (floor: status 2, apply 8, create 1)\n",
        status_starts, apply_runs.size(), create_starts);
    std::printf("Git runs of an apply (ms): %s\n", joined_runs(apply_runs).c_str());
    std::printf("Project files rewritten by the apply: %zu (changed: 10)\n", rewritten);
    return 0;
}
