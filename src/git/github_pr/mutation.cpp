/*
 * Runs the commands that change a pull request or its repository, one at a time per key, each
 * within a deadline and an output cap. A caller first takes a guard, which run_bounded_command
 * then moves into a job on a blocking worker. The job starts the process, drains both output pipes
 * on detached threads, polls for cancellation, deadline and exit, and only then collects the
 * output and reaps the process. The awaiting coroutine and the job share one atomic flag, through
 * which a dropped task reaches the running process. Local Git steps go through mutation_git
 * instead, which takes no guard of its own.
 */
#include "git/github_pr/mutation.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "base/file_handle.hpp"
#include "base/utf8.hpp"
#include "git/git_workspace/bounded_git.hpp"
#include "git/git_workspace/git_process_scope.hpp"

namespace tavrin_vazi_lib::github_pr {

namespace {

using Clock = std::chrono::steady_clock;

std::string cancelled_sentence(const std::string& label) { return fmt::format("{} was cancelled. Refresh before retrying.", label); }
std::string timed_out_sentence(const std::string& label) { return fmt::format("{} timed out. Refresh before retrying.", label); }

// Folds ASCII letters only, without regard to the locale, so "Owner/Repo" and "owner/repo" lead to
// the same mutex. Other bytes stay as they are.
std::string folded(std::string_view key)
{
    std::string text(key);
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

/// The pipe leaves the process layer as a plain descriptor read with blocking calls.
int release_blocking(process::Child::Pipe& pipe)
{
    // From here the pipe object no longer owns the descriptor, so the caller must pass it on to
    // something that closes it; here that is drain_command_pipe.
    int fd = pipe.release();
    int flags = ::fcntl(fd, F_GETFL);
    // A failed F_GETFL gives -1, which as a flag set has nearly every bit on, so nothing is
    // written back then.
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

/// Sets the run's flag when the awaiting side stops waiting, on every path, also when its task
/// is dropped.
struct RaiseOnExit {
    // Shared with the job, so the store stays valid whichever side ends first. After a normal end
    // it changes nothing, because the job has already answered.
    std::shared_ptr<std::atomic<bool>> flag;
    // The release store pairs with the acquire loads in bounded_command_job and
    // collect_pipe_output.
    ~RaiseOnExit() { flag->store(true, std::memory_order_release); }
};

}

std::shared_ptr<process::AsyncMutex> mutation_lock(std::string_view key)
{
    // Guards only the lookup and is let go on return, before the caller waits on the mutex it got.
    // Entries are never erased: erasing one in use would let a second mutex arise for the same
    // key, and two mutations could then overlap.
    static std::mutex table_mutex;
    static std::map<std::string, std::shared_ptr<process::AsyncMutex>> table;
    std::lock_guard lock(table_mutex);
    auto& entry = table[folded(key)];
    if (!entry)
        entry = std::make_shared<process::AsyncMutex>();
    return entry;
}

// The repository lock comes before the pull-request lock; taking them the other way round
// elsewhere could leave two callers waiting for each other. A failure to locate the repository
// returns before either lock is held.
boost::asio::awaitable<std::expected<MutationGuard, std::string>> acquire_mutation_guard(
    std::optional<std::string> folder, std::string key, std::optional<std::filesystem::path> lock_key)
{
    // Stays empty without a folder; the guard then rests on the key's mutex alone.
    git_workspace::RepositoryLockGuard repository;
    if (folder) {
        std::expected<git_workspace::RepositoryLock, std::string> located = std::unexpected(std::string());
        if (lock_key) {
            located = git_workspace::REPOSITORY_LOCKS().lock_for_key(*lock_key);
        } else {
            auto locating = git_workspace::lock_repository(std::move(*folder));
            located = co_await std::move(locating);
        }
        if (!located)
            co_return std::unexpected(std::move(located).error());
        auto locking = located->lock();
        repository = co_await std::move(locking);
    }
    auto mutex = mutation_lock(key);
    auto waiting = mutex->lock();
    auto guard = co_await std::move(waiting);
    co_return MutationGuard(std::make_shared<MutationGuard::Held>(std::move(mutex), std::move(guard), std::move(repository)));
}

std::future<std::expected<PipeCapture, std::string>> drain_command_pipe(int fd)
{
    // The promise moves into the detached thread. A caller that gives up may simply drop the
    // future, since the destructor of a promise's future does not wait.
    std::promise<std::expected<PipeCapture, std::string>> sender;
    auto receiver = sender.get_future();
    std::thread([fd, sender = std::move(sender)]() mutable {
        auto outcome = git_workspace::read_git_pipe(0, fd, bounded_output_cap);
        try {
            // The prefix up to the first ": " is cut, so "a: b" becomes "b"; a text without ": "
            // is kept whole.
            if (outcome.error) {
                // The reader's text names Git; this one names the GitHub tool whatever ran.
                auto reason = outcome.error->substr(outcome.error->find(": ") == std::string::npos ? 0 : outcome.error->find(": ") + 2);
                sender.set_value(std::unexpected(fmt::format("Could not read GitHub CLI output: {}", reason)));
            } else {
                // The total also counts the bytes thrown away: 1048577 read with 1048576 kept is
                // truncated, exactly 1048576 is not.
                bool truncated = outcome.total > outcome.kept.size();
                sender.set_value(PipeCapture { std::move(outcome.kept), truncated });
            }
        } catch (const std::future_error&) {
            // Nobody waits any more.
        }
    }).detach();
    return receiver;
}

// Needed even after the command has exited, because a child it left behind can hold the pipe open
// and keep the drain from ending. Cancellation and deadline are tested before the result, so
// output that is ready only past the deadline still counts as timed out.
std::expected<PipeCapture, std::string> collect_pipe_output(
    const BoundedRun& run, std::future<std::expected<PipeCapture, std::string>>& receiver)
{
    for (;;) {
        if (run.cancelled->load(std::memory_order_acquire))
            return std::unexpected(run.scope->stop(cancelled_sentence(run.label)));
        if (Clock::now() >= run.deadline)
            return std::unexpected(run.scope->stop(timed_out_sentence(run.label)));
        // A zero wait only asks; the sleep below sets the pace of the loop.
        if (receiver.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
            try {
                auto got = receiver.get();
                if (!got)
                    return std::unexpected(run.scope->stop(std::move(got).error()));
                return got;
            } catch (const std::future_error&) {
                // A promise destroyed without a value shows up here as a broken promise.
                return std::unexpected(run.scope->stop(fmt::format("Could not read {} output.", run.label)));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::expected<std::string, std::string> bounded_command_job(
    process::Command command, std::chrono::nanoseconds deadline, const std::shared_ptr<std::atomic<bool>>& cancelled, const std::string& label)
{
    // A task dropped while its job was still queued starts no process at all.
    if (cancelled->load(std::memory_order_acquire))
        return std::unexpected(cancelled_sentence(label));
    // A command that tries to read an answer gets end of file instead of waiting for one.
    command.standard_input = process::Stdio::Null;
    command.standard_output = process::Stdio::Pipe;
    command.standard_error = process::Stdio::Pipe;
    // The time runs from here, so waiting for a worker or for the locks does not use it up.
    auto run_deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(deadline);
    auto spawned = git_workspace::spawn_scoped_git(std::move(command));
    if (!spawned)
        return std::unexpected(fmt::format("Could not run {}: {}", label, spawned.error()));
    auto& scope = *spawned;
    auto out_pipe = scope.take_stdout();
    auto err_pipe = scope.take_stderr();
    if (!out_pipe || !err_pipe)
        return std::unexpected(scope.stop(fmt::format("Could not read {} output.", label)));
    // Both pipes are drained from the start and at the same time. A child that filled an unread
    // pipe would block on its write and never exit.
    auto out = drain_command_pipe(release_blocking(*out_pipe));
    auto err = drain_command_pipe(release_blocking(*err_pipe));

    // Borrows the scope by pointer, so the run must not outlive this function's local.
    BoundedRun run { cancelled, label, run_deadline, &scope };
    for (;;) {
        if (cancelled->load(std::memory_order_acquire))
            return std::unexpected(scope.stop(cancelled_sentence(label)));
        if (Clock::now() >= run_deadline)
            return std::unexpected(scope.stop(timed_out_sentence(label)));
        auto exited = scope.has_exited();
        if (!exited)
            return std::unexpected(scope.stop(fmt::format("Could not wait for {}: {}", label, exited.error())));
        if (*exited)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The leader stays unreaped while the output is collected: a child it left behind still
    // belongs to a group whose id nobody else can take, and is stopped with it.
    auto standard_output = collect_pipe_output(run, out);
    if (!standard_output)
        return std::unexpected(std::move(standard_output).error());
    auto standard_error = collect_pipe_output(run, err);
    if (!standard_error)
        return std::unexpected(std::move(standard_error).error());
    auto status = scope.reap();
    if (!status)
        return std::unexpected(scope.stop(fmt::format("Could not wait for {}: {}", label, status.error())));
    // Tested before the exit status, so a capped capture is never returned as a whole answer, nor
    // its cut error text shown as the reason.
    if (standard_output->truncated || standard_error->truncated)
        return std::unexpected(fmt::format("{} produced too much output. Refresh before retrying.", label));
    if (!status->success()) {
        std::string error(utf8::trim_white_space(utf8::lossy_text(standard_error->bytes)));
        return std::unexpected(error.empty() ? fmt::format("{} failed.", label) : error);
    }
    // Returned as the raw bytes, untrimmed, unlike the answer of mutation_git.
    return std::move(standard_output->bytes);
}

boost::asio::awaitable<std::expected<std::string, std::string>> run_bounded_command(
    process::Command command, std::chrono::nanoseconds deadline, MutationGuard guard, std::string label)
{
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    RaiseOnExit raise { cancelled };
    // The guard travels with the job and not with the coroutine, so dropping the awaiting task
    // cannot free the locks while the process still runs.
    auto job = [command = std::move(command), deadline, guard = std::move(guard), label, cancelled]() mutable {
        auto answer = bounded_command_job(std::move(command), deadline, cancelled, label);
        // The share goes only now: the group has ended or been stopped and reaped.
        { [[maybe_unused]] auto last = std::move(guard); }
        return answer;
    };
    // Whatever the job or its scheduling throws becomes an error sentence, so callers have one way
    // to handle failure.
    try {
        auto running = run_blocking(std::move(job));
        auto answer = co_await std::move(running);
        co_return answer;
    } catch (const std::exception& error) {
        co_return std::unexpected(fmt::format("Local Git task failed: {}", error.what()));
    }
}

std::expected<std::string, std::string> mutation_git(const std::filesystem::path& folder,
    const std::vector<std::string>& arguments, std::chrono::nanoseconds deadline, const std::string& label)
{
    // Only the first argument is looked at, so a push must have "push" there, ahead of any option,
    // to run with prompts off.
    bool push = !arguments.empty() && arguments.front() == "push";
    auto ran = git_workspace::run_bounded_git(folder, arguments, deadline, bounded_output_cap,
        push ? git_workspace::DisablePrompts::Yes : git_workspace::DisablePrompts::No,
        push ? git_workspace::ClearAskpass::Yes : git_workspace::ClearAskpass::No);
    if (!ran)
        return std::unexpected(fmt::format("{}: {}", label, ran.error()));
    if (ran->truncated)
        return std::unexpected(fmt::format("{} produced too much output. Refresh before retrying.", label));
    if (!ran->status.success()) {
        std::string error(utf8::trim_white_space(utf8::lossy_text(ran->stderr)));
        return std::unexpected(error.empty() ? fmt::format("{} failed.", label) : error);
    }
    return std::string(utf8::trim_white_space(utf8::lossy_text(ran->stdout)));
}

}
