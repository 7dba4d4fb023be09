#include "base/process/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <poll.h>
#include <string_view>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/file_handle.hpp"
#include "base/process/child_lifetime.hpp"
#include "base/process/process_tree.hpp"
#include "base/search_path.hpp"

extern char** environ;

namespace tavrin_vazi_lib::process {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

/// Closes the descriptors it holds unless they were handed over.
struct PipeEnds {
    int read_end = -1;
    int write_end = -1;
    ~PipeEnds()
    {
        if (read_end >= 0)
            ::close(read_end);
        if (write_end >= 0)
            ::close(write_end);
    }
    int take_read() { return std::exchange(read_end, -1); }
    int take_write() { return std::exchange(write_end, -1); }
};

std::expected<void, std::string> make_pipe(PipeEnds& ends)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::unexpected(system_error_text(errno));
    ends.read_end = fds[0];
    ends.write_end = fds[1];
    return {};
}

const char* signal_name(int signal)
{
    switch (signal) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGSEGV: return "SIGSEGV";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    default: return nullptr;
    }
}

int open_pidfd(int pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

bool holds_nul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

/// The system would cut each text at its first NUL byte and start something else than
/// asked; such a command is refused whole.
std::expected<void, std::string> refuse_nul_bytes(const Command& command)
{
    if (holds_nul(command.program.native()))
        return std::unexpected("The program path contains a NUL byte");
    for (std::size_t i = 0; i < command.arguments.size(); ++i) {
        if (holds_nul(command.arguments[i]))
            return std::unexpected(fmt::format("Argument {} of {} contains a NUL byte", i + 1, command.program.native()));
    }
    if (command.working_directory && holds_nul(command.working_directory->native()))
        return std::unexpected("The working folder path contains a NUL byte");
    for (const auto& [name, value] : command.environment_changes) {
        if (holds_nul(name))
            return std::unexpected("An environment variable name contains a NUL byte");
        if (value && holds_nul(*value))
            return std::unexpected(fmt::format("The value of environment variable {} contains a NUL byte", name));
    }
    return {};
}

/// The path to start: a program with a "/" as given; a bare name found in the absolute
/// folders of the PATH the child gets (else the application's own PATH), so that a file of
/// that name in the working folder never runs in place of the tool.
std::expected<std::string, std::string> resolve_program(const Command& command, const std::vector<std::string>& environment)
{
    const std::string& program = command.program.native();
    if (program.find('/') != std::string::npos)
        return program;
    std::optional<std::string_view> search_path;
    for (const auto& entry : environment) {
        if (std::string_view(entry).starts_with("PATH=")) {
            search_path = std::string_view(entry).substr(5);
            break;
        }
    }
    if (!search_path) {
        if (const char* own = std::getenv("PATH"))
            search_path = own;
    }
    if (search_path) {
        if (auto found = find_executable(program, *search_path))
            return found->native();
    }
    return std::unexpected(fmt::format("\"{}\" was not found in any absolute folder of PATH", program));
}

/// One standard stream of the child: a pipe end (`source`) or, with `source` -1,
/// /dev/null opened with `null_flags`.
struct StreamWiring {
    int target = -1;
    int source = -1;
    int null_flags = 0;
};

/// All a child needs between its fork and its exec, made beforehand.
struct StartPlan {
    const char* executable = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    StreamWiring wiring[3];
    int wiring_count = 0;
    const char* working_directory = nullptr;
    bool own_group = true;
    /// A new session rather than only a new group (own_group is then true too).
    bool own_session = false;
    bool end_with_parent = true;
    /// The keeper's end of its pipe, for a child whose group it is to kill (else -1).
    int keeper_records = -1;
    pid_t parent = ::getpid();
    /// Where the child writes its errno when a step before the exec fails (close-on-exec,
    /// so a started program leaves it empty).
    int report = -1;
};

/// The signals a child starts with at their defaults even when the application ignores
/// them (it ignores SIGPIPE), as it would from a shell.
bool reset_in_child(int signal)
{
    return signal == SIGPIPE || signal == SIGINT || signal == SIGTERM || signal == SIGCHLD;
}

/// The child between its fork and its exec: it shares the parent's memory (vfork), so it
/// only makes system calls and writes nothing but its own report.
[[noreturn]] void run_child(const StartPlan& plan) noexcept
{
    bool kept = false;
    auto fail = [&plan, &kept](int error) {
        if (kept)
            withdraw_from_keeper(plan.keeper_records);
        while (::write(plan.report, &error, sizeof error) < 0 && errno == EINTR) { }
        ::_exit(127);
    };
    if (plan.own_session) {
        if (::setsid() < 0)
            fail(errno);
    } else if (plan.own_group && ::setpgid(0, 0) != 0) {
        fail(errno);
    }
    // Before the death signal is set: a stopped child must be one the keeper will kill.
    kept = announce_to_keeper(plan.keeper_records);
    // Every signal is still blocked (see start_child): no handler of the application may
    // run here. Handlers go back to their defaults before the mask is emptied.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0)
            continue;
        bool handled = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
        if (handled || (reset_in_child(signal) && current.sa_handler == SIG_IGN)) {
            struct sigaction defaults {};
            defaults.sa_handler = SIG_DFL;
            ::sigaction(signal, &defaults, nullptr);
        }
    }
    if (plan.end_with_parent) {
        // The kernel signals the child when its parent thread ends; a parent that already
        // ended before this line was set would never send it, so the child checks that its
        // parent is still the one that started it.
        if (::prctl(PR_SET_PDEATHSIG, kept ? SIGSTOP : SIGKILL) != 0)
            fail(errno);
        if (::getppid() != plan.parent) {
            if (kept)
                withdraw_from_keeper(plan.keeper_records);
            ::_exit(127);
        }
    }
    for (int i = 0; i < plan.wiring_count; ++i) {
        const auto& stream = plan.wiring[i];
        if (stream.source < 0) {
            int fd = ::open("/dev/null", stream.null_flags);
            if (fd < 0)
                fail(errno);
            if (fd != stream.target) {
                if (::dup2(fd, stream.target) < 0)
                    fail(errno);
                ::close(fd);
            }
        } else if (stream.source == stream.target) {
            // dup2 onto itself would leave the close-on-exec flag set.
            if (::fcntl(stream.target, F_SETFD, 0) != 0)
                fail(errno);
        } else if (::dup2(stream.source, stream.target) < 0) {
            fail(errno);
        }
    }
    if (plan.working_directory && ::chdir(plan.working_directory) != 0)
        fail(errno);
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::execve(plan.executable, plan.argv, plan.envp);
    fail(errno);
    ::_exit(127);
}

/// Forks the child and runs it to its exec; nothing else happens in this frame after the
/// fork, so no local of the parent can be changed by the child.
pid_t fork_child(const StartPlan& plan)
{
    pid_t pid = ::vfork();
    if (pid == 0)
        run_child(plan);
    return pid;
}

/// Starts the child of `plan` on this thread: the process id, or the errno of the step that
/// failed (the fork, or a step of the child before its exec, which is then reaped).
std::expected<pid_t, int> start_child(StartPlan& plan)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return std::unexpected(errno);
    plan.report = report[1];
    // Blocked for the fork: a signal handled in the child while it shares the parent's
    // memory would run the application's handler there.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = fork_child(plan);
    int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    FileHandle reader(report[0]);
    if (pid < 0)
        return std::unexpected(fork_error);
    int child_error = 0;
    ssize_t got = -1;
    while ((got = ::read(reader.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) { }
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
        return std::unexpected(child_error);
    }
    return pid;
}

}

std::vector<std::string> Command::build_environment() const
{
    std::map<std::string, std::string> variables;
    if (!clear_environment) {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            auto equals = text.find('=');
            if (equals == std::string_view::npos || equals == 0)
                continue;
            variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
        }
    }
    for (const auto& [name, value] : environment_changes) {
        if (value)
            variables[name] = *value;
        else
            variables.erase(name);
    }
    std::vector<std::string> result;
    result.reserve(variables.size());
    for (const auto& [name, value] : variables)
        result.push_back(name + "=" + value);
    return result;
}

std::string ExitStatus::describe() const
{
    if (kind == Kind::Exited)
        return fmt::format("exit status: {}", value);
    if (const char* name = signal_name(value))
        return fmt::format("signal: {} ({})", value, name);
    return fmt::format("signal: {}", value);
}

ExitStatus ExitStatus::from_wait_status(int status)
{
    if (WIFSIGNALED(status))
        return ExitStatus { Kind::Signaled, WTERMSIG(status) };
    return ExitStatus { Kind::Exited, WEXITSTATUS(status) };
}

std::expected<Child, std::string> Child::spawn(const Command& command, asio::any_io_executor executor)
{
    if (auto refused = refuse_nul_bytes(command); !refused)
        return std::unexpected(refused.error());
    auto env_strings = command.build_environment();
    auto executable = resolve_program(command, env_strings);
    if (!executable)
        return std::unexpected(executable.error());

    if (command.group != ProcessGroup::Inherit && command.ends_with_application)
        start_keeper();
    PipeEnds in_pipe;
    PipeEnds out_pipe;
    PipeEnds err_pipe;
    if (command.standard_input == Stdio::Pipe) {
        if (auto made = make_pipe(in_pipe); !made)
            return std::unexpected(made.error());
    }
    if (command.standard_output == Stdio::Pipe) {
        if (auto made = make_pipe(out_pipe); !made)
            return std::unexpected(made.error());
    }
    if (command.standard_error == Stdio::Pipe) {
        if (auto made = make_pipe(err_pipe); !made)
            return std::unexpected(made.error());
    }

    // Everything the child needs is made here, before the fork: the child of a threaded
    // process may only make system calls until its exec.
    StartPlan plan;
    plan.executable = executable->c_str();
    plan.own_group = command.group != ProcessGroup::Inherit;
    plan.own_session = command.group == ProcessGroup::Session;
    plan.end_with_parent = command.ends_with_application;
    auto wire = [&](Stdio mode, int target, int pipe_end, int null_flags) {
        if (mode == Stdio::Null)
            plan.wiring[plan.wiring_count++] = StreamWiring { target, -1, null_flags };
        else if (mode == Stdio::Pipe)
            plan.wiring[plan.wiring_count++] = StreamWiring { target, pipe_end, 0 };
    };
    wire(command.standard_input, STDIN_FILENO, in_pipe.read_end, O_RDONLY);
    wire(command.standard_output, STDOUT_FILENO, out_pipe.write_end, O_WRONLY);
    wire(command.standard_error, STDERR_FILENO, err_pipe.write_end, O_WRONLY);
    std::string working_directory;
    if (command.working_directory) {
        working_directory = command.working_directory->string();
        plan.working_directory = working_directory.c_str();
    }

    std::string program = command.program.string();
    std::vector<std::string> argv_strings;
    argv_strings.reserve(command.arguments.size() + 1);
    argv_strings.push_back(program);
    argv_strings.insert(argv_strings.end(), command.arguments.begin(), command.arguments.end());
    std::vector<char*> argv;
    for (auto& text : argv_strings)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& text : env_strings)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    plan.argv = argv.data();
    plan.envp = envp.data();

    pid_t pid = -1;
    int error = 0;
    auto start = [&] {
        auto started = start_child(plan);
        if (!started) {
            error = started.error();
            return;
        }
        pid = *started;
    };
    // Only a group of its own can be killed whole without touching the application.
    bool kept_group = plan.own_group && plan.end_with_parent;
    if (kept_group) {
        start_kept_child([&](int keeper_records) {
            plan.keeper_records = keeper_records;
            start();
            return pid;
        });
    } else if (plan.end_with_parent) {
        on_starting_thread(start);
    } else {
        start();
    }
    if (error != 0)
        return std::unexpected(system_error_text(error));

    Child child;
    child.m_executor = executor;
    child.m_pid = pid;
    child.m_kept_group = kept_group;
    // The child's ends close here (PipeEnds), ours become descriptors of the runtime.
    if (command.standard_input == Stdio::Pipe)
        child.m_stdin.emplace(executor, in_pipe.take_write());
    if (command.standard_output == Stdio::Pipe)
        child.m_stdout.emplace(executor, out_pipe.take_read());
    if (command.standard_error == Stdio::Pipe)
        child.m_stderr.emplace(executor, err_pipe.take_read());
    return child;
}

Child::Child(Child&& other) noexcept
    : m_executor(std::move(other.m_executor))
    , m_pid(std::exchange(other.m_pid, -1))
    , m_status(std::exchange(other.m_status, std::nullopt))
    , m_kept_group(std::exchange(other.m_kept_group, false))
    , m_stdin(std::exchange(other.m_stdin, std::nullopt))
    , m_stdout(std::exchange(other.m_stdout, std::nullopt))
    , m_stderr(std::exchange(other.m_stderr, std::nullopt))
    , m_exit_notifier(std::exchange(other.m_exit_notifier, std::nullopt))
{
}

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        kill_and_reap();
        m_executor = std::move(other.m_executor);
        m_pid = std::exchange(other.m_pid, -1);
        m_status = std::exchange(other.m_status, std::nullopt);
        m_kept_group = std::exchange(other.m_kept_group, false);
        m_stdin = std::exchange(other.m_stdin, std::nullopt);
        m_stdout = std::exchange(other.m_stdout, std::nullopt);
        m_stderr = std::exchange(other.m_stderr, std::nullopt);
        m_exit_notifier = std::exchange(other.m_exit_notifier, std::nullopt);
    }
    return *this;
}

Child::~Child()
{
    kill_and_reap();
}

void Child::kill_and_reap() noexcept
{
    if (m_pid <= 0 || m_status)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    reaped(status);
}

void Child::reaped(int wait_status) noexcept
{
    m_status = ExitStatus::from_wait_status(wait_status);
    if (std::exchange(m_kept_group, false))
        release_group(m_pid);
}

std::optional<std::int32_t> Child::id() const
{
    if (m_pid <= 0 || m_status)
        return std::nullopt;
    return m_pid;
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait()
{
    if (m_status)
        return m_status;
    if (m_pid <= 0)
        return std::unexpected("no child process");
    int status = 0;
    pid_t found = -1;
    while ((found = ::waitpid(m_pid, &status, WNOHANG)) < 0 && errno == EINTR) { }
    if (found < 0)
        return std::unexpected(system_error_text(errno));
    if (found == 0)
        return std::optional<ExitStatus> {};
    reaped(status);
    m_exit_notifier.reset();
    return m_status;
}

asio::awaitable<std::expected<ExitStatus, std::string>> Child::wait()
{
    for (;;) {
        auto polled = try_wait();
        if (!polled)
            co_return std::unexpected(polled.error());
        if (*polled)
            co_return **polled;
        if (!m_exit_notifier) {
            int fd = open_pidfd(m_pid);
            if (fd >= 0) {
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
                m_exit_notifier.emplace(m_executor, fd);
            }
        }
        if (m_exit_notifier) {
            boost::system::error_code ignored;
            co_await m_exit_notifier->async_wait(
                asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ignored));
        } else {
            // NOTE: kernels before 5.3 have no pidfd; a short poll keeps waiting correct there.
            asio::steady_timer timer(m_executor, std::chrono::milliseconds(10));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
}

std::expected<void, std::string> Child::start_kill()
{
    if (m_pid <= 0 || m_status)
        return {};
    if (::kill(m_pid, SIGKILL) != 0)
        return std::unexpected(system_error_text(errno));
    return {};
}

std::expected<bool, std::string> Child::has_exited() const
{
    if (m_status)
        return true;
    if (m_pid <= 0)
        return std::unexpected("no child process");
    siginfo_t info {};
    int result = -1;
    while ((result = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) { }
    if (result < 0)
        return std::unexpected(system_error_text(errno));
    // NOTE: with WNOHANG a child that has not changed state leaves si_pid at zero.
    return info.si_pid != 0;
}

std::expected<bool, std::string> Child::wait_exit_until(std::chrono::steady_clock::time_point deadline) const
{
    auto exited = has_exited();
    if (!exited || *exited)
        return exited;
    FileHandle notifier(open_pidfd(m_pid));
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return has_exited();
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        // NOTE: without a pidfd (kernels before 5.3) a millisecond poll keeps this correct.
        int timeout = notifier.get() >= 0 ? static_cast<int>(std::min<long long>(left, 60'000)) : 1;
        if (notifier.get() >= 0) {
            pollfd watch { notifier.get(), POLLIN, 0 };
            if (::poll(&watch, 1, timeout) < 0 && errno != EINTR)
                return std::unexpected(system_error_text(errno));
        } else {
            ::poll(nullptr, 0, timeout);
        }
        exited = has_exited();
        if (!exited || *exited)
            return exited;
    }
}

asio::awaitable<void> Child::exit_or(std::chrono::steady_clock::time_point deadline) const
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer limit(executor);
    int fd = (m_pid > 0 && !m_status) ? open_pidfd(m_pid) : -1;
    if (fd < 0) {
        // NOTE: kernels before 5.3 have no pidfd; the caller looks again after a short pause.
        limit.expires_at(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(1)));
        boost::system::error_code ignored;
        co_await limit.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_return;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    auto notifier = std::make_shared<Pipe>(executor, fd);
    // The limit cancels the wait rather than racing it in a parallel group, which would start
    // two tasks and hand the waiter between threads on the way to a stop's answer.
    limit.expires_at(deadline);
    limit.async_wait(asio::bind_executor(executor, [watched = std::weak_ptr<Pipe>(notifier)](boost::system::error_code fired) {
        if (fired)
            return;
        if (auto still = watched.lock()) {
            boost::system::error_code ignored;
            still->cancel(ignored);
        }
    }));
    boost::system::error_code exit_error;
    co_await notifier->async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, exit_error));
    limit.cancel();
}

std::expected<void, std::string> Child::signal_group(int signal) const
{
    if (m_pid <= 0 || m_status)
        return {};
    if (::kill(-m_pid, signal) != 0)
        return std::unexpected(system_error_text(errno));
    return {};
}

std::expected<ExitStatus, std::string> Child::wait_blocking()
{
    if (m_status)
        return *m_status;
    if (m_pid <= 0)
        return std::unexpected("no child process");
    int status = 0;
    pid_t found = -1;
    while ((found = ::waitpid(m_pid, &status, 0)) < 0 && errno == EINTR) { }
    if (found < 0)
        return std::unexpected(system_error_text(errno));
    reaped(status);
    m_exit_notifier.reset();
    return *m_status;
}

namespace {

asio::awaitable<void> collect_stream(Child::Pipe& pipe, std::string& into, std::size_t cap)
{
    char buffer[8192];
    for (;;) {
        boost::system::error_code error;
        std::size_t got = co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        if (got > 0 && into.size() < cap)
            into.append(buffer, std::min(got, cap - into.size()));
        if (error)
            co_return;
    }
}

asio::awaitable<void> collect_optional(std::optional<Child::Pipe>& pipe, std::string& into, std::size_t cap)
{
    if (pipe)
        co_await collect_stream(*pipe, into, cap);
}

// Reads a pipe to its end, keeping `cap` bytes and noting whether more came or the read
// failed.
asio::awaitable<void> collect_capped(
    std::optional<Child::Pipe>& pipe, std::string& into, std::size_t cap, bool& over_cap, bool& failed)
{
    if (!pipe) {
        failed = true;
        co_return;
    }
    char buffer[8192];
    for (;;) {
        boost::system::error_code error;
        std::size_t got = co_await pipe->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        std::size_t kept = std::min(got, cap - std::min(cap, into.size()));
        into.append(buffer, kept);
        if (kept < got)
            over_cap = true;
        if (error) {
            if (error != asio::error::eof)
                failed = true;
            co_return;
        }
    }
}

}

asio::awaitable<std::expected<RunOutput, BoundedRunFailure>> run_bounded_checked(
    Command command, std::chrono::milliseconds deadline, std::size_t output_cap)
{
    auto executor = co_await asio::this_coro::executor;
    auto spawned = Child::spawn(command, executor);
    if (!spawned)
        co_return std::unexpected(BoundedRunFailure::StartFailed);
    Child child = std::move(*spawned);
    auto out = child.take_stdout();
    auto err = child.take_stderr();
    RunOutput output;
    std::optional<std::expected<ExitStatus, std::string>> exit;

    auto run = [&]() -> asio::awaitable<void> {
        co_await (collect_optional(out, output.standard_output, output_cap)
            && collect_optional(err, output.standard_error, output_cap));
        exit = co_await child.wait();
    };
    asio::steady_timer timer(executor, deadline);
    auto finished = co_await (run() || timer.async_wait(asio::use_awaitable));
    if (finished.index() != 0 || !exit) {
        // The deadline passed: stop whatever the child started as well.
        if (auto pid = child.id())
            (void)kill_process_tree(*pid);
        co_return std::unexpected(BoundedRunFailure::DeadlinePassed);
    }
    if (!*exit)
        co_return std::unexpected(BoundedRunFailure::WaitFailed);
    output.status = **exit;
    co_return output;
}

asio::awaitable<std::expected<CappedRunOutput, CappedRunFailure>> run_capped(
    Command command, std::chrono::milliseconds deadline, std::size_t output_cap, std::size_t error_cap)
{
    auto executor = co_await asio::this_coro::executor;
    auto spawned = Child::spawn(command, executor);
    if (!spawned)
        co_return std::unexpected(CappedRunFailure { BoundedRunFailure::StartFailed, std::move(spawned).error() });
    Child child = std::move(*spawned);
    auto out = child.take_stdout();
    auto err = child.take_stderr();
    CappedRunOutput output;
    bool output_failed = false;
    bool error_failed = false;
    std::optional<std::expected<ExitStatus, std::string>> exit;

    // A stream not asked for as a pipe has nothing to read and is no failure.
    bool read_output = command.standard_output == Stdio::Pipe;
    bool read_error = command.standard_error == Stdio::Pipe;
    auto collect = [&](std::optional<Child::Pipe>& pipe, bool wanted, std::string& into, std::size_t cap, bool& over_cap,
                       bool& failed) -> asio::awaitable<void> {
        if (wanted)
            co_await collect_capped(pipe, into, cap, over_cap, failed);
    };
    auto run = [&]() -> asio::awaitable<void> {
        co_await (collect(out, read_output, output.standard_output, output_cap, output.output_over_cap, output_failed)
            && collect(err, read_error, output.standard_error, error_cap, output.error_over_cap, error_failed));
        exit = co_await child.wait();
    };
    asio::steady_timer timer(executor, deadline);
    auto finished = co_await (run() || timer.async_wait(asio::use_awaitable));
    if (finished.index() != 0 || !exit) {
        if (auto pid = child.id())
            (void)kill_process_tree(*pid);
        co_return std::unexpected(CappedRunFailure { BoundedRunFailure::DeadlinePassed, {} });
    }
    output.read_failed = output_failed || error_failed;
    if (!*exit)
        co_return std::unexpected(CappedRunFailure { BoundedRunFailure::WaitFailed, std::move(*exit).error() });
    output.status = **exit;
    co_return output;
}

asio::awaitable<std::optional<RunOutput>> run_bounded(
    Command command, std::chrono::milliseconds deadline, std::size_t output_cap)
{
    auto running = run_bounded_checked(std::move(command), deadline, output_cap);
    auto outcome = co_await std::move(running);
    if (!outcome)
        co_return std::nullopt;
    co_return std::move(*outcome);
}

}
