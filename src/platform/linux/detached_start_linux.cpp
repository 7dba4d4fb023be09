/*
 * Starts a program that outlives the application, using two forks so that it is no child of the
 * caller and leaves it no zombie. start_detached first settles the path, looking a bare name up on
 * PATH, then prepares argv and a close-on-exec pipe. The grandchild detaches itself and calls
 * execve; a failure it reports sends errno through the pipe, while a successful exec closes it, so
 * the caller's blocking read tells the two apart.
 */
#include "platform/detached_start.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/file_handle.hpp"

extern char** environ;

namespace tavrin_vazi_lib::platform {

namespace {

namespace fs = std::filesystem;

// Runs in the forked child, so only async-signal-safe calls: reports errno through the
// pipe and ends.
[[noreturn]] void fail_child(int report, int error)
{
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

}

std::optional<fs::path> find_program_on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string_view folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!folders.empty()) {
        auto colon = folders.find(':');
        std::string_view folder = folders.substr(0, colon);
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
        // Skips entries that would search relative to the working directory: of "/usr/bin::bin"
        // only "/usr/bin" is tried.
        if (folder.empty() || folder.front() != '/')
            continue;
        fs::path candidate = fs::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

std::expected<void, std::string> start_detached(const fs::path& program, const std::vector<std::string>& arguments)
{
    fs::path executable = program;
    if (program.native().find('/') == std::string::npos) {
        auto found = find_program_on_path(program.native());
        if (!found)
            return std::unexpected(system_error_text(ENOENT));
        executable = *found;
    }

    // Everything the child needs is built before fork: after it, only the calling thread
    // exists in the child and it may not allocate.
    std::vector<std::string> argument_texts { executable.native() };
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into argument_texts, so those strings must stay unchanged until execve.
    for (auto& argument : argument_texts)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::unexpected(system_error_text(errno));
    FileHandle report_read(pipe_fds[0]);
    FileHandle report_write(pipe_fds[1]);

    pid_t intermediate = ::fork();
    if (intermediate < 0)
        return std::unexpected(system_error_text(errno));
    if (intermediate == 0) {
        pid_t started = ::fork();
        if (started < 0)
            fail_child(report_write.get(), errno);
        // The intermediate ends at once, which keeps the caller's waitpid short and hands the
        // grandchild to init or a subreaper.
        if (started > 0)
            ::_exit(0);
        // setsid fails for a process group leader, which a freshly forked process is not.
        if (::setsid() < 0)
            fail_child(report_write.get(), errno);
        int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd < 0)
            fail_child(report_write.get(), errno);
        for (int fd = 0; fd <= 2; ++fd) {
            if (::dup2(null_fd, fd) < 0)
                fail_child(report_write.get(), errno);
        }
        if (null_fd > 2)
            ::close(null_fd);
        // The program outlives the application: it must not keep its other files open.
        ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
        // The signal mask and an ignored SIGPIPE survive exec, so both are reset for the new
        // program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &default_action, nullptr);
        ::execve(argv[0], argv.data(), environ);
        // Reached only when execve has failed; the pipe still works because close_range merely
        // marked it for closing at exec.
        fail_child(report_write.get(), errno);
    }

    (void)report_write.close();
    int status = 0;
    while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) { }
    // The pipe closes on a successful exec; an error number arrives otherwise.
    int child_error = 0;
    ssize_t got;
    // Yields 0 bytes once exec has closed the last write end, so the caller's own copy must be
    // closed first or this would wait forever.
    do {
        got = ::read(report_read.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_error))
        return std::unexpected(system_error_text(child_error));
    return {};
}

}
