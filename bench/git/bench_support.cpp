/*
 * Runs git as a child process, prepares repositories and environment for it, and measures its
 * time, its process count and the files it touches. A child started by spawn_git goes through
 * read_all or count_all, then wait_child. Process counts take another path: git_runs puts a
 * logging wrapper first on PATH while the work runs. Environment, PATH and the working folder of
 * the log are process-wide or shared state, so measured work must not overlap. Any failed setup
 * step ends the program through fail.
 */
#include "bench_support.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

extern char** environ;

namespace bench_support {

void fail(const std::string& what)
{
    std::fprintf(stderr, "failed: %s\n", what.c_str());
    std::exit(1);
}

void shell(const std::string& line)
{
    if (std::system(line.c_str()) != 0)
        fail(line);
}

// Children inherit these variables, so git takes its global configuration from this folder and
// skips the system one, and the machine's own settings do not sway the timings.
void git_home(const fs::path& home)
{
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
}

void git_identity(const char* email)
{
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", email, 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", email, 1);
}

// Starts /usr/bin/git by full path, so these runs bypass the wrapper of git_runs and are not in
// its log. A given options.environment replaces the whole environment, including what git_home and
// git_identity set.
GitChild spawn_git(const fs::path& folder, const std::vector<std::string>& arguments, const SpawnOptions& options)
{
    int out[2];
    // Close-on-exec keeps both ends out of other children; a stray copy of the write end would
    // hold back end of file for the reader.
    if (::pipe2(out, O_CLOEXEC) != 0)
        fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (options.quiet_errors)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Without an input descriptor git reads an empty stream rather than the bench's own standard
    // input.
    if (options.input >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.input, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<std::string> words { "git" };
    words.insert(words.end(), arguments.begin(), arguments.end());
    // These pointers lead into the strings of words, which must not change until the spawn is
    // done.
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    auto* environment = options.environment ? options.environment : environ;
    if (posix_spawn(&pid, "/usr/bin/git", &actions, nullptr, argv.data(), environment) != 0)
        fail("spawn");
    // The parent's write end is closed next, or reading the output would never reach its end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The caller now owns the read end and must also reap the process.
    return { pid, out[0] };
}

std::string read_all(int descriptor)
{
    std::string kept;
    char buffer[65536];
    for (ssize_t got; (got = ::read(descriptor, buffer, sizeof buffer)) > 0;)
        kept.append(buffer, static_cast<std::size_t>(got));
    ::close(descriptor);
    return kept;
}

// Drains like read_all but keeps just the size, so large output costs no growing memory.
std::size_t count_all(int descriptor)
{
    std::size_t total = 0;
    char buffer[65536];
    for (ssize_t got; (got = ::read(descriptor, buffer, sizeof buffer)) > 0;)
        total += static_cast<std::size_t>(got);
    ::close(descriptor);
    return total;
}

// Call this after draining the output: a child blocked on a full pipe never exits. The result is
// the raw wait status, not the exit code; zero means a clean exit.
int wait_child(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

std::vector<std::string> git_runs(const fs::path& scratch, const std::function<void()>& work)
{
    auto bin = scratch / "timing-bin";
    auto log = scratch / "git-runs.log";
    fs::create_directories(bin);
    // The wrapper is written once per scratch folder and calls git by full path, since a PATH
    // lookup would find itself again.
    if (!fs::exists(bin / "git")) {
        // One line a run: its subcommand and its wall time in milliseconds.
        // The subcommand is the first argument that is neither an option nor the value of
        // "-c" or "-C".
        std::ofstream(bin / "git") << "#!/bin/sh\nstart=$(date +%s%N)\n/usr/bin/git \"$@\"\nstatus=$?\n"
                                   << "name=; skip=\nfor a in \"$@\"; do\n"
                                   << "  if [ -n \"$skip\" ]; then skip=; continue; fi\n"
                                   << "  case \"$a\" in -c|-C) skip=1 ;; -*) ;; *) name=$a; break ;; esac\n"
                                   << "done\n"
                                   << "printf '%s %d\\n' \"$name\" $(( ($(date +%s%N) - start) / 1000000 )) >> '"
                                   << log.string() << "'\nexit $status\n";
        fs::permissions(bin / "git", fs::perms::owner_all);
    }
    // The wrapper appends, so an earlier call's lines must go first. If the work starts no git, no
    // log appears and the result is empty.
    fs::remove(log);
    std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    work();
    ::setenv("PATH", path.c_str(), 1);
    std::ifstream in(log);
    std::vector<std::string> runs;
    for (std::string line; std::getline(in, line);)
        runs.push_back(line);
    return runs;
}

std::size_t git_starts(const fs::path& scratch, const std::function<void()>& work)
{
    return git_runs(scratch, work).size();
}

std::string joined_runs(const std::vector<std::string>& runs)
{
    std::string text;
    for (const auto& run : runs) {
        if (!text.empty())
            text += ", ";
        text += run;
    }
    return text;
}

// Needs at least one time. An even count gives the upper middle value: of 1, 2, 3, 4 it returns 3.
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

double median_ms(int rounds, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round)
        times.push_back(elapsed_ms(work));
    return median(std::move(times));
}

// Odd files go one folder deeper: folder 3 has d003/sub/f007.txt and d003/f008.txt.
std::string file_name(int folder, int file)
{
    char name[64];
    std::snprintf(name, sizeof name, "d%03d/%sf%03d.txt", folder, file % 2 ? "sub/" : "", file);
    return name;
}

// A hundred files share a folder, so index 1207 becomes d012/sub/f007.txt.
std::string file_name(int index)
{
    return file_name(index / 100, index % 100);
}

std::map<std::string, fs::file_time_type> modification_times(const fs::path& repository, const std::string& skipped)
{
    std::map<std::string, fs::file_time_type> times;
    for (auto walk = fs::recursive_directory_iterator(repository); walk != fs::recursive_directory_iterator(); ++walk) {
        if (walk->path().filename() == skipped) {
            // Keeps the walk out of a skipped folder; continue alone would still descend into it.
            walk.disable_recursion_pending();
            continue;
        }
        if (walk->is_regular_file())
            times[walk->path().string()] = walk->last_write_time();
    }
    return times;
}

// Counts new files as well as changed times, but not deleted ones, as it walks the present tree.
// Pass the same skipped name as for the earlier snapshot.
std::size_t moved_times(
    const std::map<std::string, fs::file_time_type>& before, const fs::path& repository, const std::string& skipped)
{
    std::size_t moved = 0;
    for (const auto& [path, time] : modification_times(repository, skipped)) {
        auto found = before.find(path);
        if (found == before.end() || found->second != time)
            ++moved;
    }
    return moved;
}

void report_processes(int width, const char* what, const char* floor_name, double floor, std::size_t floor_processes,
    double ours, std::size_t processes, double goal)
{
    // The goal is inclusive: 30 ms over a floor of 20 ms gives 1.50, which meets a goal of 1.50.
    double ratio = ours / floor;
    std::printf("%-*s floor (%s) %7.1f ms, %zu git processes  ours %7.1f ms, %zu git processes  ratio %.2f "
                "(goal <= %.2f) %s\n",
        width, what, floor_name, floor, floor_processes, ours, processes, ratio, goal, ratio <= goal ? "ok" : "MISSED");
}

}
