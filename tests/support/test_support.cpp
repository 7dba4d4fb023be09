/*
 * Supplies tests with files, temporary folders, child processes and readings of /proc. Programs
 * start through posix_spawn with close-on-exec pipes, so a child keeps just the ends duplicated
 * onto its standard streams. run_program collects a whole run, while ChildProcess hands back a
 * live child and owns its pid and pipe. in_own_process builds on run_program: it starts this
 * executable again with a filter for the current test and a marker variable, and the marker tells
 * the new process to go on into the test body.
 */
#include "support/test_support.hpp"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sodium.h>
#include "base/file_handle.hpp"

namespace tavrin_test {

namespace {

// The pointers lead into the given strings, so that vector must stay alive and unchanged until the
// spawn call returns. The closing null ends the list, as argv and envp require.
std::vector<char*> c_strings(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}

void write_file(const std::filesystem::path& path, std::string_view bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("could not write " + path.string());
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string base64(std::string_view bytes)
{
    // The encoded length counts the terminating zero that sodium writes: 3 bytes give 5, of which
    // 4 are text. The resize below drops that zero.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

ProcessOutcome run_program(const std::string& program, const std::vector<std::string>& arguments,
    const std::map<std::string, std::string>& environment, int timeout_seconds)
{
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

    std::vector<std::string> argv_strings { program };
    argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env_strings;
    for (const auto& [key, value] : environment)
        env_strings.push_back(key + "=" + value);
    auto argv = c_strings(argv_strings);
    auto envp = c_strings(env_strings);

    pid_t pid = -1;
    // posix_spawn returns the error number rather than setting errno, and takes the program as a
    // path without searching PATH.
    int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write ends, or the reads below would not see end of file when
    // the child exits.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (error != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        throw std::runtime_error(std::string("spawn failed: ") + std::strerror(error));
    }

    ProcessOutcome outcome;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    pollfd fds[2] = { { out_pipe[0], POLLIN, 0 }, { err_pipe[0], POLLIN, 0 } };
    int open_streams = 2;
    // Both pipes are polled together. Reading one to its end first could leave the child blocked
    // on the other once that pipe is full.
    while (open_streams > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            // A timeout throws nothing: for a child still running it shows as signal 9 with exit
            // status -1, beside the output read so far.
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up without data still needs a read, because its result of 0 is what closes
            // the stream and counts it down. A closed stream has fd -1, which poll skips.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
                continue;
            }
            (i == 0 ? outcome.standard_output : outcome.standard_error).append(buffer, static_cast<std::size_t>(got));
        }
    }
    for (auto& fd : fds) {
        if (fd.fd >= 0)
            close(fd.fd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (WIFEXITED(status))
        outcome.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        outcome.signal = WTERMSIG(status);
    return outcome;
}

// The child inherits this process's environment and standard error; its standard output alone is
// piped back.
ChildProcess ChildProcess::start(const std::string& program, const std::vector<std::string>& arguments, Group group)
{
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (group == Group::OwnGroup) {
        // Group 0 makes the child leader of a new process group whose id is its own pid, so a
        // signal sent to the test's group does not reach it.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    std::vector<std::string> argv_strings { program };
    argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
    auto argv = c_strings(argv_strings);
    ChildProcess child;
    int error = posix_spawn(&child.m_pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(out_pipe[1]);
    if (error != 0) {
        close(out_pipe[0]);
        throw std::runtime_error(std::string("spawn failed: ") + std::strerror(error));
    }
    child.m_stdout = out_pipe[0];
    return child;
}

// The source is left with -1 in both members, so its destructor neither kills the child nor closes
// the pipe that moved here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_stdout(std::exchange(other.m_stdout, -1))
{
}

ChildProcess::~ChildProcess()
{
    if (m_pid > 0) {
        // The kill comes first so that the wait can end even for a child that would run on; the
        // wait then removes the zombie.
        kill(m_pid, SIGKILL);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    }
    if (m_stdout >= 0)
        close(m_stdout);
}

std::string ChildProcess::read_line()
{
    std::string line;
    char c;
    // Reads one byte at a time, so nothing after the line break is taken from the pipe and lost to
    // the next call. End of file ends the line too, so an empty answer can mean an empty line or a
    // closed stream.
    while (read(m_stdout, &c, 1) == 1) {
        if (c == '\n')
            break;
        line.push_back(c);
    }
    return line;
}

int ChildProcess::wait_for_signal()
{
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    // A reaped pid can be given to another process; -1 keeps the destructor from killing that one.
    m_pid = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TempDir::TempDir()
    : TempDir(std::filesystem::temp_directory_path())
{
}

TempDir::TempDir(const std::filesystem::path& parent)
{
    // mkdtemp replaces the six X's in place, so the pattern must be a writable string and holds
    // the real path afterwards.
    std::string pattern = (parent / "tavrin-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    // With an error code the removal reports failures here instead of throwing, which would end
    // the program if it left a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::optional<std::string> process_stat(int pid)
{
    // Read with plain calls: a stream's buffer throws when a read fails, as it does once the
    // process is gone.
    tavrin_vazi_lib::FileHandle file(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return std::nullopt;
    auto bytes = tavrin_vazi_lib::read_at_most(file.get(), 64 * 1024);
    if (!bytes)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

bool process_alive(int pid)
{
    auto stat = process_stat(pid);
    if (!stat)
        return false;
    const std::string& content = *stat;
    // The program name stands in parentheses and may itself contain spaces or ")", so the last ")"
    // is the one that ends it. In "12 (a) b) S 1" the state letter S stands two places after it.
    auto close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z';
}

bool in_own_process()
{
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!test) {
        ADD_FAILURE() << "in_own_process() works only inside a test";
        return false;
    }
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    constexpr const char* marker = "TAVRIN_TEST_OWN_PROCESS";
    // The marker holds the test's full name, so it counts for this one test and not for another
    // that happens to inherit it.
    if (const char* running = std::getenv(marker); running && name == running)
        return true;

    // Everything of this process's environment but Google Test's own settings: a shard, an
    // output file, a repeat or a filter of the whole run must not keep the one test from
    // running once, alone.
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals == std::string_view::npos || text.starts_with("GTEST_"))
            continue;
        environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    environment[marker] = name;
    // /proc/self/exe names the running executable whatever the working directory is. Colour is
    // turned off so that no escape codes break up the summary line searched for below.
    auto outcome = run_program("/proc/self/exe", { "--gtest_filter=" + name, "--gtest_color=no" }, environment, 300);
    EXPECT_EQ(outcome.exit_status, 0) << "the test in a process of its own ended with status " << outcome.exit_status
                                      << " (signal " << outcome.signal << "):\n"
                                      << outcome.standard_output << outcome.standard_error;
    // A filter that matched nothing would pass as well.
    EXPECT_NE(outcome.standard_output.find("[  PASSED  ] 1 test."), std::string::npos) << outcome.standard_output;
    return false;
}

std::string asset_request_path(const std::filesystem::path& path)
{
    std::string encoded = "/";
    // The bytes are taken as unsigned because isalnum is undefined for negative values, which a
    // signed char gives for bytes from 0x80 up. The path's own slashes are encoded too: "/tmp/a b"
    // becomes "/%2Ftmp%2Fa%20b".
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.')
            encoded.push_back(static_cast<char>(c));
        else
            encoded += fmt::format("%{:02X}", c);
    }
    return encoded;
}

}
