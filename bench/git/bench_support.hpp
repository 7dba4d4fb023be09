// What the Git benchmarks share: failing loudly, shell lines, bare Git spawns for the floors,
// wall times and medians, the count of Git processes a piece of work starts, the files of the
// generated repositories and the modification times a piece of work moved.

#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench_support {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// Prints "failed: " and `what` to standard error and ends the benchmark with status 1.
[[noreturn]] void fail(const std::string& what);

/// Git with `home` (made if missing) as its home and without the system's configuration.
void git_home(const fs::path& home);

/// Commits by "Bench" at `email`, through the environment.
void git_identity(const char* email);

/// Runs `line` through /bin/sh; fails unless it succeeds.
void shell(const std::string& line);

template<typename T>
T must(std::expected<T, std::string> value, const char* what)
{
    if (!value)
        fail(std::string(what) + ": " + value.error());
    return std::move(*value);
}

/// How a bare Git child is started.
struct SpawnOptions {
    /// Standard input from this descriptor; the null device when negative.
    int input = -1;
    /// Standard error to the null device; else it is inherited.
    bool quiet_errors = false;
    /// The environment; the benchmark's own when null.
    char* const* environment = nullptr;
};

struct GitChild {
    pid_t pid = -1;
    /// The read end of the child's standard output.
    int output = -1;
};

/// The floors' Git: /usr/bin/git spawned in `folder` with `arguments`, its standard output on
/// a pipe. Fails when the pipe or the spawn does.
GitChild spawn_git(const fs::path& folder, const std::vector<std::string>& arguments, const SpawnOptions& options = {});

/// Reads `descriptor` to its end and closes it.
std::string read_all(int descriptor);

/// Reads `descriptor` to its end without keeping it, closes it; answers the bytes read.
std::size_t count_all(int descriptor);

/// Waits for `pid`; answers its wait status.
int wait_child(pid_t pid);

/// The Git runs the given work starts, in order, each as its subcommand and its wall time
/// in milliseconds ("add 41"): a logging "git" first on PATH while it runs.
std::vector<std::string> git_runs(const fs::path& scratch, const std::function<void()>& work);

/// The number of Git processes the given work starts.
std::size_t git_starts(const fs::path& scratch, const std::function<void()>& work);

/// Runs as one line: "rev-parse 9, add 41, …".
std::string joined_runs(const std::vector<std::string>& runs);

/// The median of `times`.
double median(std::vector<double> times);

/// The wall time of one run of `work`, in milliseconds.
double elapsed_ms(const std::function<void()>& work);

/// The median wall time of `rounds` runs of `work`, in milliseconds.
double median_ms(int rounds, const std::function<void()>& work);

/// The path of a generated repository's file `file` in folder `folder`: "dNNN/fNNN.txt", odd
/// files one folder deeper in "sub/".
std::string file_name(int folder, int file);

/// The same for the `index`th file, a hundred to a folder.
std::string file_name(int index);

/// The modification time of every regular file under `repository`, skipping the folders named
/// `skipped`.
std::map<std::string, fs::file_time_type> modification_times(const fs::path& repository, const std::string& skipped);

/// The files under `repository` (skipping `skipped` folders) that are new or whose
/// modification time differs from `before`.
std::size_t moved_times(
    const std::map<std::string, fs::file_time_type>& before, const fs::path& repository, const std::string& skipped);

/// One line of a floor beside ours with both sides' Git process counts; `width` pads `what`.
void report_processes(int width, const char* what, const char* floor_name, double floor, std::size_t floor_processes,
    double ours, std::size_t processes, double goal);

}
