#pragma once

// How pull-request mutations run: one at a time per GitHub repository (and, with a local
// folder, also apart from the Git mutations of that repository), with gh in a process group of
// its own under a deadline and an output cap, and local Git steps bounded the same way.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.hpp"
#include "base/process/child_process.hpp"
#include "git/git_workspace/repository_lock.hpp"

namespace tavrin_vazi_lib::git_workspace {
class GitProcessScope;
}

namespace tavrin_vazi_lib::github_pr {

/// The most bytes a bounded run keeps of one stream.
inline constexpr std::size_t bounded_output_cap = 1024 * 1024;

/// What one output pipe of a bounded run delivered.
struct PipeCapture {
    std::string bytes;
    /// More came than was kept.
    bool truncated = false;
};

/// The held mutation guard; every copy is one share. The locks go when the last share does:
/// the repository lock first, then the pull-request lock.
class MutationGuard {
public:
    struct Held {
        Held(std::shared_ptr<process::AsyncMutex> lock, process::AsyncMutex::Guard guard, git_workspace::RepositoryLockGuard repository)
            : pull_request_lock(std::move(lock))
            , pull_request(std::move(guard))
            , repository(std::move(repository))
        {
        }
        ~Held()
        {
            repository.unlock();
            pull_request.unlock();
        }
        std::shared_ptr<process::AsyncMutex> pull_request_lock;
        process::AsyncMutex::Guard pull_request;
        git_workspace::RepositoryLockGuard repository;
    };

    /// Holds nothing (for the asynchronous machinery only).
    MutationGuard() = default;
    explicit MutationGuard(std::shared_ptr<Held> held)
        : m_held(std::move(held))
    {
    }
    /// How many shares exist (for tests).
    long shares() const { return m_held.use_count(); }

private:
    std::shared_ptr<Held> m_held;
};

/// The asynchronous mutex of `key` (ASCII letters folded to small ones), made on first use and
/// kept for the life of the process.
std::shared_ptr<process::AsyncMutex> mutation_lock(std::string_view key);

/// Waits, without a limit, for the repository lock of `folder` (when given) and then the
/// pull-request lock of `key`. `lock_key`, when known, is the repository lock's key, which then
/// needs no Git run to find.
boost::asio::awaitable<std::expected<MutationGuard, std::string>> acquire_mutation_guard(
    std::optional<std::string> folder, std::string key, std::optional<std::filesystem::path> lock_key = std::nullopt);

/// The state a bounded run's job and its collection share.
struct BoundedRun {
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::string label;
    std::chrono::steady_clock::time_point deadline;
    git_workspace::GitProcessScope* scope = nullptr;
};

/// Starts a thread that drains `fd` (which it closes) in 8 KiB reads, keeping 1 MiB and
/// counting the rest; the capture, or a sentence, arrives on the returned future.
std::future<std::expected<PipeCapture, std::string>> drain_command_pipe(int fd);

/// Waits for a drained pipe while watching the run's cancellation and deadline; on a failure
/// the run's process group has been stopped.
std::expected<PipeCapture, std::string> collect_pipe_output(
    const BoundedRun& run, std::future<std::expected<PipeCapture, std::string>>& receiver);

/// Runs a prepared gh command (see `github::github_command`) in a process group of its own on
/// a blocking worker, for at most `deadline`; its standard output, or a sentence naming
/// `label`. Dropping the awaiting task stops the group within about 260 ms; the job keeps its
/// share of `guard` until the group is gone.
boost::asio::awaitable<std::expected<std::string, std::string>> run_bounded_command(
    process::Command command, std::chrono::nanoseconds deadline, MutationGuard guard, std::string label);

/// The blocking job of `run_bounded_command`, for a caller already on a blocking worker.
std::expected<std::string, std::string> bounded_command_job(
    process::Command command, std::chrono::nanoseconds deadline, const std::shared_ptr<std::atomic<bool>>& cancelled, const std::string& label);

/// Runs Git in `folder` for at most `deadline`, keeping 1 MiB of output; a push runs with every
/// credential prompt off. The trimmed standard output, or a sentence naming `label`. Blocking.
std::expected<std::string, std::string> mutation_git(const std::filesystem::path& folder,
    const std::vector<std::string>& arguments, std::chrono::nanoseconds deadline, const std::string& label);

}
