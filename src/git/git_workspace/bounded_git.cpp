/*
 * Runs one Git process under a deadline, a per-stream output cap and the cancellation of the
 * calling thread. A run without input polls both pipes on the calling thread; a run with input
 * gets a writer thread and two reader threads, which report to the waiting runner through a shared
 * channel. On both paths Git is reaped after its exit was seen and both streams ended, and a
 * failure on the way stops the scope and returns a sentence. Limits and cancellation come from a
 * per-thread chain of run controls.
 */
#include "git/git_workspace/bounded_git.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "base/file_handle.hpp"
#include "git/git_workspace/git_process_scope.hpp"
#include "git/project_git/git_command.hpp"

namespace tavrin_vazi_lib::git_workspace {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t read_chunk = 8192;

/// The one channel between the readers and the runner: outcomes wake the runner at once.
struct OutcomeChannel {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<GitPipeOutcome> outcomes;
    // Readers started that have not yet reported. Zero together with an empty queue tells the
    // runner that a reader ended without an outcome.
    int senders = 0;
};

// Queues the outcome and takes the sender off the count under one lock, so the runner cannot see
// zero senders while the last outcome is still on its way.
void send_outcome(const std::shared_ptr<OutcomeChannel>& channel, std::optional<GitPipeOutcome> outcome)
{
    {
        std::lock_guard lock(channel->mutex);
        if (outcome)
            channel->outcomes.push_back(std::move(*outcome));
        --channel->senders;
    }
    channel->arrived.notify_all();
}

/// Our pipe ends leave the process layer as plain descriptors, read and written with
/// blocking calls on threads of their own.
int release_blocking(process::Child::Pipe& pipe)
{
    // From here the number has no owner, so whoever receives it must close it: the reader, the
    // input writer, or their fallback when no thread starts.
    int fd = pipe.release();
    // With O_NONBLOCK left on, a reader would get EAGAIN from an empty pipe and report it as a
    // read error.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

void start_reader(const std::shared_ptr<OutcomeChannel>& channel, int stream, int fd, GitPipeReader read)
{
    {
        // Counted before the thread exists; if the thread counted itself, the runner could find no
        // senders while a reader is still starting and give up.
        std::lock_guard lock(channel->mutex);
        ++channel->senders;
    }
    try {
        // The thread is detached and holds its own share of the channel, so it can still report
        // after a runner that returned early on a timeout or a cancellation.
        std::thread([channel, stream, fd, read = std::move(read)] {
            std::optional<GitPipeOutcome> outcome;
            try {
                outcome = read(stream, fd);
            } catch (const std::exception&) {
                // Out of memory: the runner sees a reader gone without an outcome.
            }
            send_outcome(channel, std::move(outcome));
        }).detach();
    } catch (const std::exception&) {
        ::close(fd);
        // No thread will report, so the count is taken back here. Once the other reader is done
        // the runner can answer, instead of sleeping until the deadline.
        send_outcome(channel, std::nullopt);
    }
}

void start_input_writer(int fd, std::string bytes)
{
    try {
        std::thread([fd, bytes = std::move(bytes)] {
            // A Git that exits without reading its input must not end the application:
            // the write then fails with EPIPE, and the pending signal goes with the thread.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            // Closing this handle when the thread ends is what gives Git the end of its input.
            FileHandle owned(fd);
            (void)write_all(owned.get(), bytes.data(), bytes.size());
        }).detach();
    } catch (const std::exception&) {
        ::close(fd);
    }
}

/// The rising exit-poll schedule: 1, 2, 4, 8, 16, then 25 ms for good.
class PollSchedule {
public:
    Clock::time_point next() const { return m_next; }
    void advance(Clock::time_point now)
    {
        // Too early leaves the schedule as it is, so wakes caused by an outcome do not lengthen
        // the interval. The first call falls due at once, since m_next starts at the construction
        // time.
        if (now < m_next)
            return;
        if (m_count < std::numeric_limits<unsigned>::max())
            ++m_count;
        // The first call gives exponent 0 and 1 ms, the fifth 4 and 16 ms; from the sixth on it is
        // 5, and 32 ms is cut to 25. The guard on the count keeps it from wrapping round and
        // starting again at 1 ms.
        auto exponent = std::min(m_count - 1, 5u);
        auto interval = std::min<long>(1L << exponent, 25L);
        m_next = now + std::chrono::milliseconds(interval);
    }

private:
    unsigned m_count = 0;
    Clock::time_point m_next = Clock::now();
};

}

namespace {

constexpr auto unlimited_run_time = std::chrono::minutes(10);

// The innermost control of this thread. Controls link outwards through m_previous and are not
// owned here, so each must outlive its place in the chain.
thread_local const ScopedGitRunControl* t_run_control = nullptr;

/// "10 minutes", "120 seconds", "200 milliseconds": a time limit for a sentence.
std::string limit_text(Clock::duration limit)
{
    auto milliseconds = std::chrono::round<std::chrono::milliseconds>(limit).count();
    auto plural = [](long long count, const char* unit) {
        return fmt::format("{} {}{}", count, unit, count == 1 ? "" : "s");
    };
    // Minutes are used just for whole ones: 600,000 ms reads "10 minutes", 90,000 ms "90 seconds",
    // and 1,500 ms is rounded to "2 seconds".
    if (milliseconds >= 60'000 && milliseconds % 60'000 == 0)
        return plural(milliseconds / 60'000, "minute");
    if (milliseconds >= 1'000)
        return plural((milliseconds + 500) / 1'000, "second");
    // A limit worked out from a deadline that has already passed is negative and reads "0
    // milliseconds".
    return plural(std::max<long long>(milliseconds, 0), "millisecond");
}

/// What a run answers when its deadline passes: a hook that still runs is what held Git, so
/// the sentence names it.
std::string timeout_sentence(const GitProcessScope& scope, Clock::duration limit)
{
    // Looked up while the processes still run: callers build this sentence as the argument of the
    // scope's stop, so it is ready before the hook is ended.
    auto hook = scope.running_hook();
    if (!hook)
        return "Git operation timed out";
    return fmt::format("Git operation timed out: its {} hook did not finish within {}, so Git and the hook were "
                       "stopped and the repository is free again",
        *hook, limit_text(limit));
}

}

ScopedGitRunControl::ScopedGitRunControl(
    GitCancellation cancellation, std::optional<std::chrono::nanoseconds> time_limit)
    : m_previous(t_run_control)
    , m_cancellation(std::move(cancellation))
    , m_time_limit(time_limit)
{
    // The previous control was saved in the initialiser list; setting this pointer first would
    // make the control its own predecessor and the chain walks endless.
    t_run_control = this;
}

ScopedGitRunControl::~ScopedGitRunControl()
{
    // Controls must end in the reverse order of their creation and on the thread that made them,
    // or this puts back the wrong one.
    t_run_control = m_previous;
}

const ScopedGitRunControl* ScopedGitRunControl::current()
{
    return t_run_control;
}

std::chrono::nanoseconds plain_git_time_limit()
{
    // The innermost control that has a limit wins. An inner control without one falls through, so
    // inside an outer limit of 30 seconds it still gives 30 seconds.
    for (auto* control = t_run_control; control != nullptr; control = control->m_previous) {
        if (control->m_time_limit)
            return *control->m_time_limit;
    }
    const char* automation = std::getenv("TAVRIN_TEST_AUTOMATION");
    const char* limit = std::getenv("TAVRIN_TEST_GIT_TIME_LIMIT_MS");
    if (automation != nullptr && std::string_view(automation) == "1" && limit != nullptr) {
        long long milliseconds = 0;
        std::string_view text(limit);
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
        // The whole text must be a positive number: "500" is taken, while "500ms", "0" or a number
        // too large to parse leaves the default.
        if (error == std::errc() && end == text.data() + text.size() && milliseconds > 0)
            return std::chrono::milliseconds(milliseconds);
    }
    return unlimited_run_time;
}

bool git_runs_cancelled()
{
    // Unlike the time limit, cancellation adds up along the chain: raising the flag of an outer
    // control also stops runs under an inner one.
    for (auto* control = t_run_control; control != nullptr; control = control->m_previous) {
        if (control->m_cancellation.cancelled())
            return true;
    }
    return false;
}

std::expected<void, std::string> refuse_nul_in_folder(const std::filesystem::path& folder)
{
    // A C call would end the path at the NUL and so open a different folder from the one named.
    if (folder.native().find('\0') != std::string::npos)
        return std::unexpected("Could not open the project folder: file name contained an unexpected NUL byte");
    return {};
}

GitPipeOutcome read_git_pipe(int stream, int fd, std::size_t output_cap)
{
    FileHandle pipe(fd);
    GitPipeOutcome outcome;
    outcome.stream = stream;
    char buffer[read_chunk];
    for (;;) {
        ssize_t got = ::read(pipe.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            outcome.error = fmt::format("Could not read Git output: {}", system_error_text(errno));
            return outcome;
        }
        if (got == 0)
            return outcome;
        // Reading goes on past the cap, because Git would block on a full pipe if nobody drained
        // it. The total stops at its maximum instead of wrapping, which could hide a truncation.
        auto size = static_cast<std::size_t>(got);
        auto room = std::numeric_limits<std::uint64_t>::max() - outcome.total;
        outcome.total += std::min<std::uint64_t>(size, room);
        // With a cap of 10,000 and two full chunks, the first keeps 8,192 bytes and the second
        // 1,808, while the total reaches 16,384 and marks the run truncated.
        if (outcome.kept.size() < output_cap)
            outcome.kept.append(buffer, std::min(size, output_cap - outcome.kept.size()));
    }
}

void harden_git_command(process::Command& command, DisablePrompts disable_prompts, ClearAskpass clear_askpass)
{
    // With prompts left on nothing is changed, whatever the askpass choice says.
    if (disable_prompts == DisablePrompts::Yes) {
        command.env("GIT_TERMINAL_PROMPT", "0").env("GCM_INTERACTIVE", "Never");
        // Without a controlling terminal ssh cannot ask for a host key or a passphrase: it
        // fails at once with its own message, where a run in the application's session would
        // be stopped on reading the terminal until its time limit.
        command.group = process::ProcessGroup::Session;
        if (clear_askpass == ClearAskpass::Yes)
            command.env("GIT_ASKPASS", "").env("SSH_ASKPASS_REQUIRE", "never");
    }
}

std::expected<GitRunOutput, std::string> run_bounded_git(const std::filesystem::path& folder,
    const std::vector<std::string>& arguments, std::chrono::nanoseconds time_limit, std::size_t output_cap,
    DisablePrompts disable_prompts, ClearAskpass clear_askpass, std::optional<std::string> standard_input)
{
    if (auto refused = refuse_nul_in_folder(folder); !refused)
        return std::unexpected(refused.error());
    auto command = project_git::git_command(folder);
    for (const auto& argument : arguments)
        command.arg(argument);
    harden_git_command(command, disable_prompts, clear_askpass);
    return run_bounded_git_command(std::move(command), time_limit, output_cap, std::move(standard_input));
}

namespace {

/// The longest a run without input sleeps in its poll before it looks at the caller's
/// cancellation again.
constexpr int cancellation_poll_ms = 25;

/// The run's output and error pipes; a run whose pipes cannot be taken is stopped.
std::expected<std::pair<process::Child::Pipe, process::Child::Pipe>, std::string> take_output_pipes(GitProcessScope& scope)
{
    auto out = scope.take_stdout();
    if (!out)
        return std::unexpected(scope.stop("Could not read Git output"));
    auto err = scope.take_stderr();
    if (!err)
        return std::unexpected(scope.stop("Could not read Git errors"));
    return std::pair { std::move(*out), std::move(*err) };
}

/// A run without input on the calling thread alone: one poll over both pipes, read without
/// blocking, then the wait for the exit Git's closed streams announce. No reader threads, so a
/// short read costs its process and little more.
std::expected<GitRunOutput, std::string> run_without_input(
    GitProcessScope& scope, Clock::time_point deadline, Clock::duration limit, std::size_t output_cap)
{
    auto taken = take_output_pipes(scope);
    if (!taken)
        return std::unexpected(taken.error());
    auto& [out, err] = *taken;
    // The handles own the descriptors from here, so each early return below closes both pipes.
    std::array<FileHandle, 2> pipes { FileHandle(out.release()), FileHandle(err.release()) };
    std::array<pollfd, 2> watched {};
    for (std::size_t index = 0; index < pipes.size(); ++index) {
        // The inner loop reads until the pipe is empty. On a blocking descriptor that last read
        // would sleep past the deadline and miss a cancellation.
        int flags = ::fcntl(pipes[index].get(), F_GETFL);
        if (flags >= 0)
            ::fcntl(pipes[index].get(), F_SETFL, flags | O_NONBLOCK);
        watched[index] = pollfd { pipes[index].get(), POLLIN, 0 };
    }
    std::array<std::string, 2> kept;
    std::array<std::uint64_t, 2> total {};
    char buffer[read_chunk];
    // A finished stream has its descriptor set to -1, which poll skips, so the loop goes on with
    // the other stream and ends when both are done.
    while (watched[0].fd >= 0 || watched[1].fd >= 0) {
        auto now = Clock::now();
        if (now >= deadline)
            return std::unexpected(scope.stop(timeout_sentence(scope, limit)));
        if (git_runs_cancelled())
            return std::unexpected(scope.stop("Git operation was cancelled"));
        // Rounded up, so 0.3 ms left waits 1 ms rather than polling with zero and spinning. The
        // cap of 25 ms brings the loop back to the cancellation check and keeps the value within
        // an int.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        int ready = ::poll(watched.data(), watched.size(), static_cast<int>(std::min<long long>(left, cancellation_poll_ms)));
        if (ready < 0 && errno != EINTR)
            return std::unexpected(scope.stop(fmt::format("Could not read Git output: {}", system_error_text(errno))));
        // A timeout or an interrupted poll goes back to the top, where deadline and cancellation
        // are looked at again.
        if (ready <= 0)
            continue;
        for (std::size_t index = 0; index < watched.size(); ++index) {
            // Any event leads to a read, not just POLLIN: a closed write end may show up as
            // POLLHUP alone, and the read then returns 0 and ends the stream.
            if (watched[index].fd < 0 || watched[index].revents == 0)
                continue;
            for (;;) {
                ssize_t got = ::read(watched[index].fd, buffer, sizeof buffer);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                    break;
                if (got < 0)
                    return std::unexpected(scope.stop(fmt::format("Could not read Git output: {}", system_error_text(errno))));
                if (got == 0) {
                    watched[index].fd = -1;
                    break;
                }
                auto size = static_cast<std::size_t>(got);
                total[index] += std::min<std::uint64_t>(size, std::numeric_limits<std::uint64_t>::max() - total[index]);
                if (kept[index].size() < output_cap)
                    kept[index].append(buffer, std::min(size, output_cap - kept[index].size()));
            }
        }
    }
    // Both streams ended: Git is exiting.
    auto exited = scope.wait_exit_until(deadline);
    // Two different failures: an error means the wait itself failed, while a false value means the
    // deadline passed. Git can close its streams and keep running, so the deadline still counts
    // here.
    if (!exited)
        return std::unexpected(scope.stop(fmt::format("Could not wait for Git: {}", exited.error())));
    if (!*exited)
        return std::unexpected(scope.stop(timeout_sentence(scope, limit)));
    auto status = scope.reap();
    if (!status)
        return std::unexpected(scope.stop(fmt::format("Could not wait for Git: {}", status.error())));
    GitRunOutput output;
    output.status = *status;
    output.truncated = total[0] > output_cap || total[1] > output_cap;
    output.stdout = std::move(kept[0]);
    output.stderr = std::move(kept[1]);
    return output;
}

}

std::expected<GitRunOutput, std::string> run_bounded_git_command(process::Command command,
    std::chrono::nanoseconds time_limit, std::size_t output_cap, std::optional<std::string> standard_input)
{
    // Decided by whether input was given, not by its length: an empty string still makes a pipe,
    // which the writer closes without sending a byte.
    command.standard_input = standard_input ? process::Stdio::Pipe : process::Stdio::Null;
    command.standard_output = process::Stdio::Pipe;
    command.standard_error = process::Stdio::Pipe;

    auto spawned = spawn_scoped_git(std::move(command));
    if (!spawned)
        return std::unexpected(spawned.error());
    GitProcessScope& scope = *spawned;
    // Counted from after the spawn, so the time taken to start the process does not use up the
    // limit.
    auto deadline = Clock::now() + time_limit;
    if (!standard_input)
        return run_without_input(scope, deadline, std::chrono::duration_cast<Clock::duration>(time_limit), output_cap);
    // Input is written on its own thread because Git may fill its output pipe before it has read
    // everything; writing here, before the readers start, could leave both sides waiting for each
    // other.
    if (auto in = scope.take_stdin())
        start_input_writer(release_blocking(*in), std::move(*standard_input));
    // One reader serves both streams, and the cap applies to each separately, so a run can keep up
    // to twice the cap in all.
    GitPipeReader keep = [output_cap](int stream, int fd) { return read_git_pipe(stream, fd, output_cap); };
    auto exited = wait_scoped_git(scope, keep, keep, deadline, std::chrono::duration_cast<Clock::duration>(time_limit));
    if (!exited)
        return std::unexpected(exited.error());
    GitRunOutput output;
    output.status = exited->status;
    output.truncated = exited->out.total > output_cap || exited->err.total > output_cap;
    output.stdout = std::move(exited->out.kept);
    output.stderr = std::move(exited->err.kept);
    return output;
}

std::expected<GitScopedExit, std::string> wait_scoped_git(GitProcessScope& scope, const GitPipeReader& read_out,
    const GitPipeReader& read_err, Clock::time_point deadline, std::optional<Clock::duration> time_limit)
{
    auto taken = take_output_pipes(scope);
    if (!taken)
        return std::unexpected(taken.error());
    auto& [out, err] = *taken;

    auto channel = std::make_shared<OutcomeChannel>();
    // The numbers 0 and 1 come back in the outcome and choose its slot in the results, so they
    // must match the order of output and error.
    start_reader(channel, 0, release_blocking(out), read_out);
    start_reader(channel, 1, release_blocking(err), read_err);

    auto limit = time_limit.value_or(deadline - Clock::now());
    PollSchedule poll;
    bool exited = false;
    std::optional<GitPipeOutcome> results[2];
    // Exit and the two outcomes can arrive in any order. Each pass looks for the exit, then for
    // completion, then for deadline and cancellation, and then sleeps until something may have
    // changed.
    for (;;) {
        if (!exited) {
            // The check leaves the leader unreaped: the group's id stays reserved for a stop.
            auto checked = scope.has_exited();
            if (!checked)
                return std::unexpected(scope.stop(fmt::format("Could not wait for Git: {}", checked.error())));
            exited = *checked;
        }
        auto now = Clock::now();
        poll.advance(now);
        bool both_in = results[0] && results[1];
        // Tested before the deadline, so a run found complete is answered even if its time has
        // just passed.
        if (exited && both_in)
            break;
        if (now >= deadline)
            return std::unexpected(scope.stop(timeout_sentence(scope, limit)));
        // After the exit a cancellation no longer stops the run; what is left is to collect the
        // output, still bounded by the deadline.
        if (!exited && git_runs_cancelled())
            return std::unexpected(scope.stop("Git operation was cancelled"));
        // With Git gone there is nothing to poll, so the sleep lasts until an outcome or the
        // deadline. A child that inherited a stream can keep its reader waiting that long.
        auto wait_until = exited ? deadline : std::min(deadline, poll.next());

        std::unique_lock lock(channel->mutex);
        if (both_in) {
            // Both streams ended: Git is exiting. Wake on its exit itself rather than at the
            // next poll.
            lock.unlock();
            auto waited = scope.wait_exit_until(deadline);
            if (!waited)
                return std::unexpected(scope.stop(fmt::format("Could not wait for Git: {}", waited.error())));
            // False means the deadline was reached, and the next pass then answers with the
            // timeout sentence.
            exited = *waited;
            continue;
        }
        bool woke = channel->arrived.wait_until(
            lock, wait_until, [&] { return !channel->outcomes.empty() || channel->senders == 0; });
        // Nothing arrived in time: go round to look for the exit and at the deadline again.
        if (!woke)
            continue;
        // Woken with an empty queue, so no reader is left and at least one result is missing;
        // waiting longer could not bring it.
        if (channel->outcomes.empty()) {
            lock.unlock();
            return std::unexpected(scope.stop("Could not read Git output"));
        }
        auto outcome = std::move(channel->outcomes.front());
        channel->outcomes.pop_front();
        // Released before a possible stop, so the other reader can still hand in its outcome
        // meanwhile.
        lock.unlock();
        if (outcome.error)
            return std::unexpected(scope.stop(*outcome.error));
        auto stream = outcome.stream == 0 ? 0 : 1;
        results[stream] = std::move(outcome);
    }

    // The leader is reaped just here, once no later step needs to stop the group on time or read
    // errors. Leaving the loop also guarantees that both results are set.
    auto status = scope.reap();
    if (!status)
        return std::unexpected(scope.stop(fmt::format("Could not wait for Git: {}", status.error())));
    return GitScopedExit { *status, std::move(*results[0]), std::move(*results[1]) };
}

}
