#pragma once

// The one place where the core starts child processes. Every agent runtime, Git run and
// helper goes through here, so the rules hold everywhere: the child leads its own process
// group (one signal stops it and everything it spawned), its pipes are Asio descriptors
// of the asynchronous runtime, a handle dropped before the child was reaped kills and
// reaps it, a reaped process id is never signalled again, and unless asked otherwise the
// child and its group end when the application ends, however it ends.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace tavrin_vazi_lib::process {

/// What a child's standard stream is connected to.
enum class Stdio {
    Null,
    Pipe,
    Inherit,
};

/// Whether the child leads a new process group.
enum class ProcessGroup {
    Own,
    Inherit,
    /// A new session (and so a new group it leads) without a controlling terminal: a child
    /// that would read the terminal (an ssh host-key or passphrase question) fails at once
    /// instead of being stopped unseen.
    Session,
};

/// How to start one child.
struct Command {
    /// The executable: used as given when it holds a "/", otherwise a name looked up in
    /// the absolute folders of the child's PATH (never in the working folder).
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::optional<std::filesystem::path> working_directory;
    /// Start from an empty environment instead of the application's own.
    bool clear_environment = false;
    /// Applied in order over the starting environment; absent values remove the name.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment_changes;
    Stdio standard_input = Stdio::Null;
    Stdio standard_output = Stdio::Pipe;
    Stdio standard_error = Stdio::Pipe;
    ProcessGroup group = ProcessGroup::Own;
    /// The child ends when the application ends, however it ends (a crash or SIGKILL
    /// included), and with a group of its own so does everything in that group. Off only
    /// for runs that must finish what they write even then (Git, an installer).
    bool ends_with_application = true;

    explicit Command(std::filesystem::path program_path, std::vector<std::string> args = {})
        : program(std::move(program_path))
        , arguments(std::move(args))
    {
    }

    Command& arg(std::string argument)
    {
        arguments.push_back(std::move(argument));
        return *this;
    }
    Command& env(std::string name, std::string value)
    {
        environment_changes.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Command& env_remove(std::string name)
    {
        environment_changes.emplace_back(std::move(name), std::nullopt);
        return *this;
    }
    Command& env_clear()
    {
        clear_environment = true;
        environment_changes.clear();
        return *this;
    }

    /// The environment the child gets, as NAME=value strings.
    std::vector<std::string> build_environment() const;
};

/// How a child ended.
struct ExitStatus {
    enum class Kind {
        Exited,
        Signaled,
    };
    Kind kind = Kind::Exited;
    /// The exit code, or the signal number.
    int value = 0;

    bool success() const { return kind == Kind::Exited && value == 0; }
    /// "exit status: 1" or "signal: 9 (SIGKILL)".
    std::string describe() const;
    static ExitStatus from_wait_status(int status);
    bool operator==(const ExitStatus&) const = default;
};

/// A started child process. Move-only; see the file comment for the rules it keeps.
class Child {
public:
    using Pipe = boost::asio::posix::stream_descriptor;

    /// Starts the child. Fails, before anything starts, when the program, an argument, the
    /// working folder or an environment name or value holds a NUL byte, or when a bare
    /// program name is not found on the child's PATH; otherwise with the system's error text.
    static std::expected<Child, std::string> spawn(const Command& command, boost::asio::any_io_executor executor);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    /// Kills (SIGKILL, the child itself) and reaps a child that was not reaped yet.
    ~Child();

    /// The process id while the child has not been reaped.
    std::optional<std::int32_t> id() const;
    /// The process id as spawned, kept after reaping for records and messages only.
    std::int32_t spawned_id() const { return m_pid; }

    std::optional<Pipe> take_stdin() { return std::exchange(m_stdin, std::nullopt); }
    std::optional<Pipe> take_stdout() { return std::exchange(m_stdout, std::nullopt); }
    std::optional<Pipe> take_stderr() { return std::exchange(m_stderr, std::nullopt); }

    /// Whether the child has exited, reaping it if so; never waits.
    std::expected<std::optional<ExitStatus>, std::string> try_wait();
    /// Waits until the child exits and reaps it.
    boost::asio::awaitable<std::expected<ExitStatus, std::string>> wait();
    /// Sends SIGKILL to the child process itself (not its group); nothing once reaped.
    std::expected<void, std::string> start_kill();
    /// Whether the child has exited, without reaping it: an exited child stays a zombie that
    /// keeps its process id (and its group's id) reserved until `try_wait` or
    /// `wait_blocking` reaps it. Never waits.
    std::expected<bool, std::string> has_exited() const;
    /// Waits on this thread until the child exits or `deadline` passes, without reaping it;
    /// answers whether it exited.
    std::expected<bool, std::string> wait_exit_until(std::chrono::steady_clock::time_point deadline) const;
    /// Suspends until the child has exited or `deadline` passes, without reaping it and on
    /// a pidfd of its own (the one `wait` keeps is left alone); ask `try_wait` afterwards.
    /// Without a pidfd it comes back after a millisecond.
    boost::asio::awaitable<void> exit_or(std::chrono::steady_clock::time_point deadline) const;
    /// Sends `signal` to the child's process group (the child's id), only while the child
    /// has not been reaped, so a reused id is never signalled. Errors are the system's text.
    std::expected<void, std::string> signal_group(int signal) const;
    /// Waits on this thread until the child exits and reaps it; retries when interrupted.
    std::expected<ExitStatus, std::string> wait_blocking();
    /// The status once reaped.
    std::optional<ExitStatus> exit_status() const { return m_status; }

private:
    Child() = default;
    void kill_and_reap() noexcept;
    /// Keeps the status of the reaped child and withdraws its group from the application's
    /// end.
    void reaped(int wait_status) noexcept;

    boost::asio::any_io_executor m_executor;
    std::int32_t m_pid = -1;
    std::optional<ExitStatus> m_status;
    /// Its group is killed at the application's end until the child is reaped.
    bool m_kept_group = false;
    std::optional<Pipe> m_stdin;
    std::optional<Pipe> m_stdout;
    std::optional<Pipe> m_stderr;
    /// A pidfd, readable once the child has exited; opened on the first wait.
    std::optional<Pipe> m_exit_notifier;
};

/// What a bounded run collected.
struct RunOutput {
    ExitStatus status;
    std::string standard_output;
    std::string standard_error;
};

/// Why a bounded run collected nothing.
enum class BoundedRunFailure {
    /// The child could not be started.
    StartFailed,
    /// Waiting for the child's exit failed.
    WaitFailed,
    /// The deadline passed first.
    DeadlinePassed,
};

/// Runs a short-lived child to its end with a deadline, collecting at most `output_cap`
/// bytes of each stream (the rest is read and dropped). At the deadline its process group
/// is killed and the child reaped.
boost::asio::awaitable<std::expected<RunOutput, BoundedRunFailure>> run_bounded_checked(
    Command command, std::chrono::milliseconds deadline, std::size_t output_cap = 1 << 20);

/// What a run with a cap per stream collected.
struct CappedRunOutput {
    ExitStatus status;
    std::string standard_output;
    std::string standard_error;
    /// More came than the cap kept.
    bool output_over_cap = false;
    bool error_over_cap = false;
    /// A stream asked for as a pipe was missing or its read failed (an end of file is no
    /// failure).
    bool read_failed = false;
};

/// Why a run with a cap per stream collected nothing, with the system's error text when
/// the child could not be started or waited for.
struct CappedRunFailure {
    BoundedRunFailure kind = BoundedRunFailure::StartFailed;
    std::string reason;
};

/// Like `run_bounded_checked`, keeping at most `output_cap` bytes of standard output and
/// `error_cap` of standard error, and saying which streams went over. Only the streams the
/// command asks for as pipes are read.
boost::asio::awaitable<std::expected<CappedRunOutput, CappedRunFailure>> run_capped(
    Command command, std::chrono::milliseconds deadline, std::size_t output_cap, std::size_t error_cap);

/// `run_bounded_checked` for callers that treat every failure alike: nothing when the
/// child could not be started, its wait failed or the deadline passed.
boost::asio::awaitable<std::optional<RunOutput>> run_bounded(
    Command command, std::chrono::milliseconds deadline, std::size_t output_cap = 1 << 20);

}
