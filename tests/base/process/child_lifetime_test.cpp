#include "base/process/child_process.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/process/child_lifetime.hpp"

namespace tavrin_vazi_lib::process::lifetime_test {
namespace {

using namespace std::chrono_literals;

const std::string sleeper_program = std::string(TAVRIN_FAKES_DIR) + "/fake_sleeper";

/// A sleeper the stand-in application started, the grandchild it started, and the
/// grandchild's own child when it has one.
struct Started {
    pid_t child = -1;
    pid_t grandchild = -1;
    pid_t below = -1;
};

bool read_exactly(int fd, void* into, std::size_t size)
{
    auto* bytes = static_cast<char*>(into);
    while (size > 0) {
        ssize_t got = ::read(fd, bytes, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

/// The application, as a fork of the test: it starts one sleeper with a grandchild per
/// entry of `ends_with_application` through the process layer, reports their ids and
/// sleeps until it is killed. The test process becomes the subreaper of what the
/// application leaves, so it can tell a dead process from a live one by reaping it.
class StandInApplication : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

    void TearDown() override
    {
        for (const auto& started : m_started) {
            for (pid_t pid : { started.child, started.grandchild, started.below }) {
                if (pid > 0 && ::kill(pid, SIGKILL) == 0)
                    ::waitpid(pid, nullptr, 0);
            }
        }
        if (m_application > 0 && ::kill(m_application, SIGKILL) == 0)
            ::waitpid(m_application, nullptr, 0);
        // The keeper, if one was left.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) { }
        // Other tests of this process expect orphans to leave it.
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    /// With `ordered_exit`, the application begins its ordered exit (it ends the children
    /// meant to end with it) once it has reported them, and lives on.
    std::vector<Started> start(const std::vector<bool>& ends_with_application, const char* mode = "with-grandchild",
        bool ordered_exit = false)
    {
        int report[2];
        EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
        m_application = ::fork();
        if (m_application == 0) {
            ::close(report[0]);
            boost::asio::io_context io;
            std::vector<Child> children;
            for (bool ends : ends_with_application) {
                Command command(sleeper_program, { mode });
                command.ends_with_application = ends;
                auto child = Child::spawn(command, io.get_executor());
                if (!child)
                    ::_exit(3);
                auto out = child->take_stdout();
                int fd = out->release();
                std::string line;
                char next = 0;
                while (::read(fd, &next, 1) == 1 && next != '\n')
                    line.push_back(next);
                char* rest = nullptr;
                pid_t grandchild = static_cast<pid_t>(std::strtol(line.c_str(), &rest, 10));
                pid_t ids[3] = { *child->id(), grandchild, static_cast<pid_t>(std::strtol(rest, nullptr, 10)) };
                if (::write(report[1], ids, sizeof ids) != static_cast<ssize_t>(sizeof ids))
                    ::_exit(4);
                children.push_back(std::move(*child));
            }
            if (ordered_exit)
                end_kept_children(1s);
            for (;;)
                ::pause();
        }
        ::close(report[1]);
        for (std::size_t i = 0; i < ends_with_application.size(); ++i) {
            pid_t ids[3] = { -1, -1, -1 };
            EXPECT_TRUE(read_exactly(report[0], ids, sizeof ids)) << "the application reported its children";
            m_started.push_back(Started { ids[0], ids[1], ids[2] > 0 ? ids[2] : -1 });
        }
        ::close(report[0]);
        return m_started;
    }

    /// Whether `pid`, a child of the application, has ended (a zombie it did not reap yet
    /// counts) before `limit`.
    static bool child_ends_within(pid_t pid, std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            auto close = text.rfind(')');
            if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z')
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
    }

    void kill_application()
    {
        ASSERT_EQ(::kill(m_application, SIGKILL), 0);
        ASSERT_EQ(::waitpid(m_application, nullptr, 0), m_application);
        m_application = -1;
    }

    /// Whether `pid`, left to this process, ended (and was reaped here) before `limit`;
    /// the limit is generous, an ended process is reaped within milliseconds.
    static bool ends_within(pid_t pid, std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            pid_t found = ::waitpid(pid, nullptr, WNOHANG);
            if (found == pid)
                return true;
            // Not (yet) handed to this process: gone, or still under its own parent.
            if (found < 0 && errno == ECHILD && ::kill(pid, 0) != 0)
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
    }

    std::vector<Started> m_started;
    pid_t m_application = -1;
};

TEST_F(StandInApplication, a_killed_application_takes_its_child_and_the_child_group_with_it)
{
    auto started = start({ true });
    ASSERT_EQ(started.size(), 1u);
    kill_application();
    EXPECT_TRUE(ends_within(started[0].child, 10s)) << "the child outlived the application";
    EXPECT_TRUE(ends_within(started[0].grandchild, 10s)) << "the child's group outlived the application";
}

TEST_F(StandInApplication, a_killed_application_takes_what_its_child_started_in_a_session_of_its_own)
{
    auto started = start({ true }, "with-session-grandchild");
    ASSERT_EQ(started.size(), 1u);
    ASSERT_GT(started[0].below, 0);
    kill_application();
    EXPECT_TRUE(ends_within(started[0].child, 10s)) << "the child outlived the application";
    EXPECT_TRUE(ends_within(started[0].grandchild, 10s)) << "the child's own session outlived the application";
    EXPECT_TRUE(ends_within(started[0].below, 10s)) << "a process in that session outlived the application";
}

TEST_F(StandInApplication, an_ordered_exit_first_takes_what_its_child_started_in_a_session_of_its_own)
{
    auto started = start({ true }, "with-session-grandchild", true);
    ASSERT_EQ(started.size(), 1u);
    ASSERT_GT(started[0].below, 0);
    EXPECT_TRUE(child_ends_within(started[0].child, 10s)) << "the child outlived the ordered exit";
    EXPECT_TRUE(ends_within(started[0].grandchild, 10s)) << "the child's own session outlived the ordered exit";
    EXPECT_TRUE(ends_within(started[0].below, 10s)) << "a process in that session outlived the ordered exit";
}

TEST_F(StandInApplication, a_run_that_may_outlive_the_application_goes_on_after_its_death)
{
    auto started = start({ true, false });
    ASSERT_EQ(started.size(), 2u);
    kill_application();
    ASSERT_TRUE(ends_within(started[0].child, 10s));
    ASSERT_TRUE(ends_within(started[0].grandchild, 10s));
    // By now the keeper has read the application's end and done its work.
    EXPECT_FALSE(ends_within(started[1].child, 0ms));
    EXPECT_FALSE(ends_within(started[1].grandchild, 0ms));
}

TEST(ChildLifetime, a_child_started_from_a_thread_that_ended_lives_on)
{
    boost::asio::io_context io;
    std::optional<Child> child;
    pid_t thread_id = -1;
    std::thread([&] {
        thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
        auto spawned = Child::spawn(Command(sleeper_program), io.get_executor());
        ASSERT_TRUE(spawned);
        child.emplace(std::move(*spawned));
    }).join();
    ASSERT_TRUE(child);
    // The thread has ended for the kernel too once its task is gone from the table; a
    // child tied to that thread would have been killed by then.
    auto task = std::filesystem::path("/proc/self/task") / std::to_string(thread_id);
    while (std::filesystem::exists(task))
        std::this_thread::sleep_for(10ms);
    auto exited = child->wait_exit_until(std::chrono::steady_clock::now() + 500ms);
    ASSERT_TRUE(exited);
    EXPECT_FALSE(*exited);
}

}
}
