// The bounded Git runner against the floor of bare posix_spawn/waitpid runs of the same Git
// commands: per-run cost, throughput of a large output, and the workspace information.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "git/git_workspace/bounded_git.hpp"
#include "git/project_git/workspace_git.hpp"

namespace {

using namespace tavrin_vazi_lib;
using namespace bench_support;

/// The floor: spawn, read standard output to its end, wait. Standard error goes to the null
/// device. Answers the bytes read.
std::size_t bare_run(const fs::path& folder, const std::vector<std::string>& arguments)
{
    // Both sides take the same trip of spawn, read and wait, so the difference between them is
    // what the runner adds. The output is read before the wait, since a child blocked on a full
    // pipe would never exit.
    auto child = spawn_git(folder, arguments, { .quiet_errors = true });
    auto kept = read_all(child.output);
    wait_child(child.pid);
    return kept.size();
}

// Checks both ways a run can fail: no result at all, or a result whose status is not success. The
// message comes from the matching place, and the exit keeps a failed run out of the averages.
std::size_t runner_run(const fs::path& folder, const std::vector<std::string>& arguments, std::size_t cap)
{
    auto output = git_workspace::run_bounded_git(folder, arguments, std::chrono::seconds(60), cap,
        git_workspace::DisablePrompts::Yes, git_workspace::ClearAskpass::Yes);
    if (!output || !output->status.success()) {
        std::fprintf(stderr, "runner failed: %s\n", output ? output->stderr.c_str() : output.error().c_str());
        std::exit(1);
    }
    return output->stdout.size();
}

/// Runs both sides alternately, `rounds` times each; answers the seconds each side took.
std::pair<double, double> compare(int rounds, const std::function<void()>& floor, const std::function<void()>& runner)
{
    Clock::duration floor_time {};
    Clock::duration runner_time {};
    // Alternating within a round spreads drift in machine load over both sides; two separate
    // blocks would put it all on one.
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        floor();
        auto middle = Clock::now();
        runner();
        auto end = Clock::now();
        floor_time += middle - start;
        runner_time += end - middle;
    }
    // The floor is first and the runner second; report relies on that order for its ratio.
    return { std::chrono::duration<double>(floor_time).count(), std::chrono::duration<double>(runner_time).count() };
}

// Turns total seconds into milliseconds per round: 2 seconds over 1,000 rounds print as 2.000 ms.
// The ratio uses the totals, as the rounds cancel out.
void report(const char* what, int rounds, std::pair<double, double> times, double goal, const char* unit_note = "")
{
    double ratio = times.second / times.first;
    std::printf("%-44s floor %9.3f ms  runner %9.3f ms  ratio %.2f (goal <= %.1f) %s%s\n", what,
        times.first * 1000 / rounds, times.second * 1000 / rounds, ratio, goal, ratio <= goal ? "ok" : "MISSED",
        unit_note);
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: git_bench FOLDER [RUNS]\n");
        return 2;
    }
    fs::path root = argv[1];
    int runs = argc > 2 ? std::atoi(argv[2]) : 1000;
    git_home(root / "home");
    git_identity("bench@bench.invalid");
    fs::path repository = root / "repository";
    fs::create_directories(repository);
    // One commit is enough for HEAD to resolve, which the rev-parse runs and the has_commit checks
    // below need.
    shell("cd '" + repository.string() + "' && git init -q -b main && echo one > one.txt && git add -A && git commit -q -m one");
    // 100 MB that Git cannot compress, stored as one blob.
    shell("head -c 104857600 /dev/urandom > '" + (root / "large").string() + "'");
    std::string blob;
    {
        // "-w" stores the file as an object and prints its id, which is read back from the pipe;
        // no commit refers to the blob.
        FILE* pipe = ::popen(("cd '" + repository.string() + "' && git hash-object -w '" + (root / "large").string() + "'").c_str(), "r");
        char id[128] = {};
        if (!pipe || !std::fgets(id, sizeof id, pipe))
            return 1;
        ::pclose(pipe);
        blob = std::string(id);
        // Cuts the newline after the id. Were the line blank, find_last_not_of would answer npos,
        // and adding 1 wraps to 0, which empties the string.
        blob.erase(blob.find_last_not_of(" \n") + 1);
    }

    // Warm both sides (page cache, dynamic loader).
    for (int i = 0; i < 20; ++i) {
        // These 20 rounds are not timed, so first-run costs stay out of the averages.
        bare_run(repository, { "rev-parse", "HEAD" });
        runner_run(repository, { "rev-parse", "HEAD" }, 4096);
    }

    std::printf("Git runner benchmark: %d short runs\n", runs);
    auto short_runs = compare(
        runs, [&] { bare_run(repository, { "rev-parse", "HEAD" }); },
        [&] { runner_run(repository, { "rev-parse", "HEAD" }, 4096); });
    report("rev-parse HEAD, per run", runs, short_runs, 1.2);

    // 128 MiB is 134,217,728 bytes, above the 104,857,600 of the blob, so the whole output fits
    // under the cap.
    const std::size_t large_cap = 128u << 20;
    const int large_rounds = 5;
    auto large = compare(
        large_rounds, [&] { bare_run(repository, { "cat-file", "-p", blob }); },
        [&] { runner_run(repository, { "cat-file", "-p", blob }, large_cap); });
    double megabytes = 100.0 * large_rounds;
    char note[96];
    // Throughput divides the data of all five rounds by the total seconds: 500 over 0.25 s gives
    // 2000 MB/s. The runner's figure comes first, the floor's second.
    std::snprintf(note, sizeof note, "  (%.0f MB/s against %.0f MB/s)", megabytes / large.second, megabytes / large.first);
    report("cat-file -p of 100 MB, per run", large_rounds, large, 1.5, note);

    // With 1,000 runs this is 200 rounds. Fewer than 5 runs would divide down to 0, so at least
    // one round is kept.
    int info_rounds = std::max(1, runs / 5);
    auto info = compare(
        info_rounds,
        [&] {
            // Three separate questions: the top folder, the commit of HEAD and the short branch
            // name.
            bare_run(repository, { "rev-parse", "--show-toplevel" });
            bare_run(repository, { "rev-parse", "--verify", "--quiet", "HEAD" });
            bare_run(repository, { "symbolic-ref", "--short", "-q", "HEAD" });
        },
        [&] {
            auto answer = project_git::workspace_git_info_sync(repository.string());
            // An answer without a commit would mean that less was read than the floor reads, so
            // the comparison stops there.
            if (!answer || !answer->has_commit)
                std::exit(1);
        });
    report("workspace_git_info against three bare runs", info_rounds, info, 1.3);
    // The same answer from one bare run of the read it makes for a repository with a commit:
    // what the runner adds around that run.
    auto single = compare(
        info_rounds,
        [&] {
            // One rev-parse answers root, commit and branch together: "--abbrev-ref" affects only
            // the HEAD after it, so the first prints as an id and the second as a name. The
            // closing "--" makes Git take HEAD as a revision and not as a path.
            bare_run(repository,
                { "-c", "core.warnAmbiguousRefs=false", "rev-parse", "--show-toplevel", "HEAD", "--abbrev-ref", "HEAD", "--" });
        },
        [&] {
            auto answer = project_git::workspace_git_info_sync(repository.string());
            if (!answer || !answer->has_commit)
                std::exit(1);
        });
    report("workspace_git_info against its one read bare", info_rounds, single, 1.3);
    return 0;
}
