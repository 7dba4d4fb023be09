// Read-only inspection on a 20,000-file repository with a 200,000-file ignored dependency
// folder and a 100,000-commit history (made with fast-import), against plain Git doing the
// same read: the Changes list beside "git status -z", and History pages at offsets 0,
// 10,000 and 100,000 beside "git log --skip". Also counts the Git processes started and the
// files whose modification time moved (none should).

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
#include <map>
#include <string>
#include <vector>

#include "git/git_inspection/history.hpp"
#include "git/git_inspection/inspection.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tavrin_vazi_lib;
using Clock = std::chrono::steady_clock;

constexpr int tracked_files = 20'000;
constexpr int ignored_files = 200'000;
constexpr int commits = 100'000;

void fail(const std::string& what)
{
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    std::exit(1);
}

/// The floor: spawn Git, read its standard output to the end, wait.
std::size_t bare_git(const fs::path& folder, const std::vector<std::string>& arguments)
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
    std::size_t total = 0;
    char buffer[65536];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        total += static_cast<std::size_t>(got);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("git " + arguments.front());
    return total;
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

std::map<std::string, fs::file_time_type> modification_times(const fs::path& repository)
{
    std::map<std::string, fs::file_time_type> times;
    for (auto walk = fs::recursive_directory_iterator(repository); walk != fs::recursive_directory_iterator(); ++walk) {
        if (walk->path().filename() == "node_modules") {
            walk.disable_recursion_pending();
            continue;
        }
        if (walk->is_regular_file())
            times[walk->path().string()] = walk->last_write_time();
    }
    return times;
}

std::size_t moved_times(const std::map<std::string, fs::file_time_type>& before, const fs::path& repository)
{
    std::size_t moved = 0;
    for (const auto& [path, time] : modification_times(repository)) {
        auto found = before.find(path);
        if (found == before.end() || found->second != time)
            ++moved;
    }
    return moved;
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

/// The median wall time of `rounds` runs of `work`, in milliseconds.
double median_ms(int rounds, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

template<typename T>
T must(std::expected<T, std::string> value, const char* what)
{
    if (!value)
        fail(std::string(what) + ": " + value.error());
    return std::move(*value);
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
    auto before = modification_times(repository);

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
    report("git_project_changes", status_floor, status_runs, changes, changes_processes, moved_times(before, repository));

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
            moved_times(before, repository));
    }
    return 0;
}
