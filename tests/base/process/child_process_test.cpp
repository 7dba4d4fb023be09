#include "base/process/child_process.hpp"

#include <csignal>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/async_mutex.hpp"
#include "support/async_support.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib::process {
namespace {

namespace asio = boost::asio;
using tavrin_test::run_task;

const std::string sleeper = std::string(TAVRIN_FAKES_DIR) + "/fake_sleeper";

asio::awaitable<std::string> read_all(Child::Pipe& pipe)
{
    std::string text;
    boost::system::error_code error;
    co_await asio::async_read(pipe, asio::dynamic_buffer(text), asio::redirect_error(asio::use_awaitable, error));
    co_return text;
}

TEST(ChildProcess, runs_in_its_own_group_with_piped_streams_and_reports_the_exit)
{
    auto outcome = run_task([]() -> asio::awaitable<std::pair<std::string, ExitStatus>> {
        Command command("/bin/sh");
        command.arg("-c").arg("echo pgid=$(ps -o pgid= -p $$ | tr -d ' ') pid=$$; read line; echo got=$line; exit 7");
        command.standard_input = Stdio::Pipe;
        auto child = Child::spawn(command, co_await asio::this_coro::executor);
        EXPECT_TRUE(child);
        auto in = child->take_stdin();
        auto out = child->take_stdout();
        co_await asio::async_write(*in, asio::buffer(std::string("hello\n")), asio::use_awaitable);
        in.reset();
        auto text = co_await read_all(*out);
        auto status = co_await child->wait();
        co_return std::pair { text, *status };
    }());
    auto& [text, status] = outcome;
    // The shell leads its own group: its group id is its process id.
    auto pgid = text.substr(text.find("pgid=") + 5, text.find(' ') - 5);
    auto pid = text.substr(text.find("pid=") + 4, text.find('\n') - text.find("pid=") - 4);
    EXPECT_EQ(pgid, pid);
    EXPECT_NE(text.find("got=hello"), std::string::npos);
    EXPECT_EQ(status, (ExitStatus { ExitStatus::Kind::Exited, 7 }));
    EXPECT_EQ(status.describe(), "exit status: 7");
}

TEST(ChildProcess, environment_changes_apply_in_order_over_the_application_environment)
{
    Command command("/bin/true");
    command.env("TAVRIN_TEST_A", "1").env("TAVRIN_TEST_B", "2").env_remove("TAVRIN_TEST_A");
    tavrin_test::ScopedEnv inherited("TAVRIN_TEST_INHERITED", "yes");
    auto environment = command.build_environment();
    auto has = [&](const std::string& entry) { return std::find(environment.begin(), environment.end(), entry) != environment.end(); };
    EXPECT_TRUE(has("TAVRIN_TEST_B=2"));
    EXPECT_TRUE(has("TAVRIN_TEST_INHERITED=yes"));
    EXPECT_FALSE(std::any_of(environment.begin(), environment.end(), [](auto& e) { return e.starts_with("TAVRIN_TEST_A="); }));
    command.env_clear();
    command.env("ONLY", "this");
    EXPECT_EQ(command.build_environment(), std::vector<std::string> { "ONLY=this" });
}

TEST(ChildProcess, a_dropped_handle_kills_and_reaps_the_child)
{
    int pid = run_task([]() -> asio::awaitable<int> {
        Command command(sleeper);
        auto child = Child::spawn(command, co_await asio::this_coro::executor);
        auto out = child->take_stdout();
        std::string line;
        co_await asio::async_read_until(*out, asio::dynamic_buffer(line), '\n', asio::use_awaitable);
        co_return *child->id();
    }());
    // The handle went with the task: no process and no zombie remain.
    EXPECT_FALSE(tavrin_test::process_alive(pid));
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ChildProcess, a_reaped_child_has_no_id_and_is_never_signalled)
{
    run_task([]() -> asio::awaitable<void> {
        auto child = Child::spawn(Command("/bin/true"), co_await asio::this_coro::executor);
        auto status = co_await child->wait();
        EXPECT_TRUE(status && status->success());
        EXPECT_FALSE(child->id());
        EXPECT_TRUE(child->start_kill());
        auto again = child->try_wait();
        EXPECT_TRUE(again && *again);
    }());
}

TEST(ChildProcess, spawn_failure_is_the_system_error_text)
{
    auto failure = run_task([]() -> asio::awaitable<std::string> {
        auto child = Child::spawn(Command("/nonexistent/program"), co_await asio::this_coro::executor);
        co_return child ? std::string() : child.error();
    }());
    EXPECT_EQ(failure, "No such file or directory");
}

TEST(ChildProcess, killed_child_reports_its_signal)
{
    auto status = run_task([]() -> asio::awaitable<ExitStatus> {
        auto child = Child::spawn(Command(sleeper), co_await asio::this_coro::executor);
        EXPECT_TRUE(child->start_kill());
        co_return *co_await child->wait();
    }());
    EXPECT_EQ(status.describe(), "signal: 9 (SIGKILL)");
    EXPECT_FALSE(status.success());
}

TEST(RunBounded, collects_both_streams_and_the_status)
{
    auto output = run_task(run_bounded(Command("/bin/sh", { "-c", "echo out; echo err >&2; exit 3" }), std::chrono::seconds(5)));
    ASSERT_TRUE(output);
    EXPECT_EQ(output->standard_output, "out\n");
    EXPECT_EQ(output->standard_error, "err\n");
    EXPECT_EQ(output->status.value, 3);
}

TEST(RunBounded, the_deadline_kills_the_whole_group_and_answers_nothing)
{
    tavrin_test::TempDir dir;
    auto marker = dir.path() / "grandchild.pid";
    auto started = std::chrono::steady_clock::now();
    auto output = run_task(run_bounded(
        Command("/bin/sh", { "-c", "sleep 30 & echo $! > " + marker.string() + "; wait" }), std::chrono::milliseconds(300)));
    EXPECT_FALSE(output);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    std::ifstream file(marker);
    int grandchild = 0;
    file >> grandchild;
    ASSERT_GT(grandchild, 0);
    for (int i = 0; i < 100 && tavrin_test::process_alive(grandchild); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(tavrin_test::process_alive(grandchild));
}

TEST(AsyncMutex, try_lock_fails_while_held_and_waiters_get_the_lock_on_release)
{
    run_task([]() -> asio::awaitable<void> {
        AsyncMutex mutex;
        auto first = mutex.try_lock();
        EXPECT_TRUE(first);
        EXPECT_FALSE(mutex.try_lock());
        first->unlock();
        auto second = co_await mutex.lock();
        EXPECT_TRUE(second.owns_lock());
        EXPECT_FALSE(mutex.try_lock());
    }());
}

}
}
