/*
 * Starts real programs through Child::spawn() and checks what the handle promises about their
 * streams, environment, lookup on PATH, signals and exit; later tests cover bounded and capped
 * runs, and one covers AsyncMutex. Asynchronous bodies are coroutines that run_task() drives to
 * their end, handing the result back to plain test code. A child goes from running, to exited but
 * unreaped, to reaped: has_exited(), wait_exit_until() and exit_or() only observe the exit, while
 * wait(), try_wait() and wait_blocking() collect it and give up the id. Where the whole output is
 * needed, it is read to its end before the wait.
 */
#include "base/process/child_process.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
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

// Reads until the pipe ends, which happens once the last process holding its write end has closed
// it. The end arrives as an error code, so it is redirected into a local instead of being thrown;
// another read error also just ends the text early. The pipe is taken by reference and must
// outlive the coroutine.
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
        // $$ stays the shell's own pid inside the command substitution, and tr strips the padding
        // ps may add, so that the first space in the output is the one between the two fields. The
        // read holds the shell until the test writes a line.
        command.arg("-c").arg("echo pgid=$(ps -o pgid= -p $$ | tr -d ' ') pid=$$; read line; echo got=$line; exit 7");
        // Output is piped without asking, but take_stdin() below needs this set first.
        command.standard_input = Stdio::Pipe;
        auto child = Child::spawn(command, co_await asio::this_coro::executor);
        // The ASSERT macros expand to a plain return, which a coroutine may not contain, so the
        // checks inside coroutines are EXPECT ones.
        EXPECT_TRUE(child);
        auto in = child->take_stdin();
        auto out = child->take_stdout();
        // The temporary string lives until the end of this full expression, so the buffer stays
        // valid while the write is suspended.
        co_await asio::async_write(*in, asio::buffer(std::string("hello\n")), asio::use_awaitable);
        in.reset();
        // Draining the output before the wait keeps a child from blocking on a full pipe while the
        // test waits for its exit.
        auto text = co_await read_all(*out);
        auto status = co_await child->wait();
        co_return std::pair { text, *status };
    }());
    auto& [text, status] = outcome;
    // The shell leads its own group: its group id is its process id.
    auto pgid = text.substr(text.find("pgid=") + 5, text.find(' ') - 5);
    // For "pgid=42 pid=42" and a newline, the group id starts at 5 and runs 7 - 5 = 2 characters.
    // "pid=" is found at 8, as it does not match inside "pgid=", so the process id starts at 12
    // and runs 14 - 8 - 4 = 2 characters.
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
    // Set after the command was made but before build_environment(), so finding it below shows
    // that the application's environment is read when the list is built, not when the command is
    // constructed.
    tavrin_test::ScopedEnv inherited("TAVRIN_TEST_INHERITED", "yes");
    auto environment = command.build_environment();
    auto has = [&](const std::string& entry) { return std::find(environment.begin(), environment.end(), entry) != environment.end(); };
    EXPECT_TRUE(has("TAVRIN_TEST_B=2"));
    EXPECT_TRUE(has("TAVRIN_TEST_INHERITED=yes"));
    EXPECT_FALSE(std::any_of(environment.begin(), environment.end(), [](auto& e) { return e.starts_with("TAVRIN_TEST_A="); }));
    // Clearing drops the inherited variables and also the earlier changes: TAVRIN_TEST_B is gone
    // too, and the list holds exactly the one entry added afterwards.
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
        // Waiting for the first line makes sure the program is really running before its handle is
        // dropped.
        co_await asio::async_read_until(*out, asio::dynamic_buffer(line), '\n', asio::use_awaitable);
        // Only the number leaves the coroutine; the handle is destroyed with the coroutine's
        // locals.
        co_return *child->id();
    }());
    // The handle went with the task: no process and no zombie remain.
    EXPECT_FALSE(tavrin_test::process_alive(pid));
    // Signal 0 delivers nothing and only asks whether the id exists. A zombie still has its id, so
    // a failure here shows that the child was reaped and not merely killed.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ChildProcess, a_reaped_child_has_no_id_and_is_never_signalled)
{
    run_task([]() -> asio::awaitable<void> {
        auto child = Child::spawn(Command("/bin/true"), co_await asio::this_coro::executor);
        auto status = co_await child->wait();
        EXPECT_TRUE(status && status->success());
        EXPECT_FALSE(child->id());
        // With nothing left to kill, the call reports success, so callers need not check first
        // whether the child was already reaped.
        EXPECT_TRUE(child->start_kill());
        auto again = child->try_wait();
        // The outer check is for an error, the inner one for a status being present: the exit can
        // still be asked for after the reap.
        EXPECT_TRUE(again && *again);
    }());
}

TEST(ChildProcess, an_exit_seen_without_reaping_keeps_the_id_reserved_until_the_reap)
{
    // The context only supplies an executor and is never run, so the polling and blocking calls
    // below have to work without an event loop.
    asio::io_context context;
    auto child = Child::spawn(Command("/bin/sh", { "-c", "exit 3" }), context.get_executor());
    ASSERT_TRUE(child.has_value()) << child.error();
    bool exited = false;
    // At most 1000 rounds of 10 ms, so a child that never exits fails the test after about ten
    // seconds instead of hanging it.
    for (int round = 0; round < 1000 && !exited; ++round) {
        auto checked = child->has_exited();
        ASSERT_TRUE(checked.has_value()) << checked.error();
        exited = *checked;
        if (!exited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(exited);
    // Still a zombie: the id (and the group's id) cannot have been handed to another process.
    int pid = child->spawned_id();
    EXPECT_EQ(child->id(), pid);
    EXPECT_EQ(::kill(pid, 0), 0);
    // Signalling the group of a zombie succeeds but changes nothing: the status collected below is
    // still exit code 3, not a signal.
    EXPECT_TRUE(child->signal_group(SIGKILL).has_value());

    auto status = child->wait_blocking();
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(*status, (ExitStatus { ExitStatus::Kind::Exited, 3 }));
    EXPECT_FALSE(child->id());
    EXPECT_NE(::kill(pid, 0), 0);
    // After the reap the group is never signalled again.
    EXPECT_TRUE(child->signal_group(SIGKILL).has_value());
    // The answer stays true after the reap. Comparing with true, rather than testing the result
    // itself, also fails when the call returned an error.
    EXPECT_EQ(child->has_exited(), true);
}

TEST(ChildProcess, waiting_for_an_exit_with_a_deadline_leaves_the_child_unreaped)
{
    asio::io_context context;
    // This child is never waited for; its handle going out of scope ends it, so the 30 seconds are
    // not spent.
    auto running = Child::spawn(Command("/bin/sleep", { "30" }), context.get_executor());
    ASSERT_TRUE(running.has_value()) << running.error();
    auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    EXPECT_EQ(running->wait_exit_until(soon), false);
    EXPECT_TRUE(running->id());

    auto quick = Child::spawn(Command("/bin/sh", { "-c", "exit 4" }), context.get_executor());
    ASSERT_TRUE(quick.has_value()) << quick.error();
    // The minute is only an upper limit, since the call returns as soon as the child exits.
    auto later = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    EXPECT_EQ(quick->wait_exit_until(later), true);
    EXPECT_EQ(quick->id(), quick->spawned_id());
    auto status = quick->wait_blocking();
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(*status, (ExitStatus { ExitStatus::Kind::Exited, 4 }));
}

TEST(ChildProcess, exit_or_comes_back_at_the_exit_or_the_deadline_and_reaps_nothing)
{
    using Clock = std::chrono::steady_clock;
    run_task([]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto running = Child::spawn(Command("/bin/sleep", { "30" }), executor);
        EXPECT_TRUE(running.has_value());
        auto before = Clock::now();
        co_await running->exit_or(Clock::now() + std::chrono::milliseconds(50));
        // The start time is taken before the deadline is computed, so about 50 ms must have
        // passed; the bound leaves 5 ms of slack for timer precision.
        EXPECT_GE(Clock::now() - before, std::chrono::milliseconds(45));
        EXPECT_EQ(running->has_exited(), false);

        // The short sleep lets the exit happen while exit_or() is already waiting, rather than
        // before the call.
        auto quick = Child::spawn(Command("/bin/sh", { "-c", "sleep 0.1; exit 4" }), executor);
        EXPECT_TRUE(quick.has_value());
        co_await quick->exit_or(Clock::now() + std::chrono::seconds(60));
        EXPECT_EQ(quick->has_exited(), true);
        // Still a zombie: the caller reaps it.
        EXPECT_EQ(quick->id(), quick->spawned_id());
        auto status = quick->try_wait();
        // Three layers are unwrapped: the call did not fail, a status is there, and it is exit
        // code 4. An empty middle layer would mean that the child had not ended.
        EXPECT_TRUE(status && *status && **status == (ExitStatus { ExitStatus::Kind::Exited, 4 }));
        // The wait that the reader keeps is untouched and still works afterwards.
        (void)running->start_kill();
        auto waited = co_await running->wait();
        EXPECT_TRUE(waited.has_value());
    }());
}

TEST(ChildProcess, spawn_failure_is_the_system_error_text)
{
    auto failure = run_task([]() -> asio::awaitable<std::string> {
        // The path has a slash, so no search on PATH is involved. The failure to execute comes
        // back from spawn() itself, not as the exit status of a started child.
        auto child = Child::spawn(Command("/nonexistent/program"), co_await asio::this_coro::executor);
        co_return child ? std::string() : child.error();
    }());
    EXPECT_EQ(failure, "No such file or directory");
}

/// A user's project holding files named like tools, and folders for the search path.
class ToolFolders : public ::testing::Test {
protected:
    // Runs before each test of the fixture. The scripts differ only in what they print, so the
    // output tells which file was started: "planted" for those in the project, "real" for the one
    // in the tools folder.
    void SetUp() override
    {
        write_script(project() / "tavrin-tool", "echo planted");
        write_script(project() / "bin/tavrin-tool", "echo planted");
        write_script(project() / "sh", "echo planted");
        write_script(tools() / "tavrin-tool", "echo real");
        // Named like the tool but not startable: a folder, and a file without execute bits.
        std::filesystem::create_directories(m_dir.path() / "folder/tavrin-tool");
        tavrin_test::write_file(m_dir.path() / "plain/tavrin-tool", "#!/bin/sh\necho plain\n");
    }

    std::filesystem::path project() const { return m_dir.path() / "project"; }
    std::filesystem::path tools() const { return m_dir.path() / "tools"; }
    std::string folder(const char* name) const { return (m_dir.path() / name).string(); }

    /// Starts the command in the project and answers its output, or "start failed: " and
    /// the failure.
    std::string run_in_project(Command command) const
    {
        // Relative names and relative PATH entries resolve against the project here, which is
        // where the planted files lie.
        command.working_directory = project();
        // The command is a parameter and not a capture, so it is moved into the coroutine's frame
        // and lives as long as the task does.
        return run_task([](Command started) -> asio::awaitable<std::string> {
            auto child = Child::spawn(started, co_await asio::this_coro::executor);
            if (!child)
                co_return "start failed: " + child.error();
            auto out = child->take_stdout();
            auto text = co_await read_all(*out);
            co_await child->wait();
            co_return text;
        }(std::move(command)));
    }

private:
    // The execute bit has to be set after writing, or the script could not be started. The
    // interpreter is given by its absolute path, so the script itself runs whatever PATH the child
    // gets.
    static void write_script(const std::filesystem::path& path, const std::string& body)
    {
        tavrin_test::write_file(path, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }

    tavrin_test::TempDir m_dir;
};

TEST_F(ToolFolders, a_bare_name_runs_the_tool_on_the_path_not_the_file_in_the_working_folder)
{
    // By shell convention an empty entry, here before the first colon, and "." both mean the
    // working folder. A search that honoured either would find the project's sh first and print
    // "planted".
    tavrin_test::ScopedEnv path("PATH", ":.:/usr/bin:/bin");
    EXPECT_EQ(run_in_project(Command("sh", { "-c", "echo real" })), "real\n");
}

TEST_F(ToolFolders, only_absolute_folders_of_the_child_path_are_searched)
{
    struct Case {
        std::string path;
        std::string outcome;
    };
    const std::string real = "real\n";
    const std::string missing = "start failed: \"tavrin-tool\" was not found in any absolute folder of PATH";
    // In ".:bin::" followed by the tools folder, ".", "bin" and the empty entry would each lead to
    // a planted script, yet the tools folder wins. The "folder" and "plain" entries are absolute
    // but hold nothing startable, so the search goes on past them, and with nothing after them it
    // reports the tool as missing.
    const Case cases[] = {
        { tools().string(), real },
        { ".:bin::" + tools().string(), real },
        { folder("folder") + ":" + folder("plain") + ":" + tools().string(), real },
        { "", missing },
        { ".", missing },
        { "bin:.:", missing },
        { folder("folder") + ":" + folder("plain"), missing },
    };
    for (const auto& c : cases) {
        Command command("tavrin-tool");
        command.env("PATH", c.path);
        EXPECT_EQ(run_in_project(command), c.outcome) << c.path;
    }
}

TEST_F(ToolFolders, the_path_the_child_gets_decides_and_the_application_path_stands_in_for_none)
{
    tavrin_test::ScopedEnv path;
    // The relative entry comes first, so the "real" answers below also show that such entries are
    // skipped when the application's own PATH is used.
    path.set("PATH", ".:" + tools().string());
    // Inherited by the child.
    EXPECT_EQ(run_in_project(Command("tavrin-tool")), "real\n");
    // The child's own PATH is searched, not the application's.
    EXPECT_TRUE(run_in_project(Command("tavrin-tool").env("PATH", "/usr/bin:.")).starts_with("start failed: "));
    // A child with no PATH at all: the application's is searched.
    EXPECT_EQ(run_in_project(Command("tavrin-tool").env_clear()), "real\n");
    // Removing only PATH leads to the same fallback as clearing the whole environment.
    EXPECT_EQ(run_in_project(Command("tavrin-tool").env_remove("PATH")), "real\n");
}

TEST_F(ToolFolders, a_program_with_a_slash_is_used_as_given)
{
    // The name is resolved against the child's working folder, not the test's, so it reaches the
    // planted script.
    EXPECT_EQ(run_in_project(Command("./tavrin-tool")), "planted\n");
    EXPECT_EQ(run_in_project(Command(tools() / "tavrin-tool")), "real\n");
}

TEST(ChildProcess, a_nul_byte_in_an_argument_or_the_environment_is_refused_before_starting)
{
    using namespace std::string_literals;
    tavrin_test::TempDir dir;
    auto marker = dir.path() / "started";
    // With sh -c, the first argument after the script becomes $0, so the marker file appears
    // exactly when the program has run.
    auto starting = [&] { return Command("/bin/sh", { "-c", "touch \"$0\"", marker.string() }); };
    struct Case {
        Command command;
        std::string refusal;
    };
    // Arguments are counted from one after the program: "-c", the script and the marker path come
    // first, so the added one is number 4. The s suffix keeps the whole literal; a conversion from
    // a plain C string would stop at the NUL. A name with a NUL is refused even when it is only to
    // be removed.
    const Case cases[] = {
        { starting().arg("a\0b"s), "Argument 4 of /bin/sh contains a NUL byte" },
        { starting().env("TAVRIN_TEST", "a\0b"s), "The value of environment variable TAVRIN_TEST contains a NUL byte" },
        { starting().env("TAVRIN\0TEST"s, "ab"), "An environment variable name contains a NUL byte" },
        { starting().env_remove("TAVRIN\0TEST"s), "An environment variable name contains a NUL byte" },
    };
    for (const auto& c : cases) {
        auto failure = run_task([](Command command) -> asio::awaitable<std::string> {
            auto child = Child::spawn(command, co_await asio::this_coro::executor);
            // Should a child start after all, it is waited for, so that the marker check below
            // cannot run before the child has created the file.
            if (child)
                co_await child->wait();
            co_return child ? std::string() : child.error();
        }(c.command));
        EXPECT_EQ(failure, c.refusal);
        EXPECT_FALSE(std::filesystem::exists(marker)) << c.refusal;
        // Keeps a marker left by one case from failing the next ones.
        std::filesystem::remove(marker);
    }
    // The same command without the NUL byte does start.
    auto started = run_task([&]() -> asio::awaitable<bool> {
        auto child = Child::spawn(starting(), co_await asio::this_coro::executor);
        if (!child)
            co_return false;
        auto status = co_await child->wait();
        co_return status && status->success();
    }());
    EXPECT_TRUE(started);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(ChildProcess, killed_child_reports_its_signal)
{
    auto status = run_task([]() -> asio::awaitable<ExitStatus> {
        auto child = Child::spawn(Command(sleeper), co_await asio::this_coro::executor);
        // This only sends the signal; the wait below collects the result. SIGKILL cannot be
        // caught, so it does not matter how far the program has come.
        EXPECT_TRUE(child->start_kill());
        co_return *co_await child->wait();
    }());
    EXPECT_EQ(status.describe(), "signal: 9 (SIGKILL)");
    EXPECT_FALSE(status.success());
}

TEST(RunBounded, collects_both_streams_and_the_status)
{
    // Exit code 3 still gives an output, because a command that fails has nevertheless run to its
    // end.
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
    // The shell records the id of its background sleep and then waits for it, so both are alive
    // when the 300 ms are over. The sleep also inherits the output pipe and would hold it open if
    // only the shell were killed.
    auto output = run_task(run_bounded(
        Command("/bin/sh", { "-c", "sleep 30 & echo $! > " + marker.string() + "; wait" }), std::chrono::milliseconds(300)));
    EXPECT_FALSE(output);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    std::ifstream file(marker);
    int grandchild = 0;
    file >> grandchild;
    // A missing or empty marker leaves the id at 0, which must not reach the liveness check as if
    // it named the grandchild.
    ASSERT_GT(grandchild, 0);
    // The grandchild is not a child of this process, so it cannot be waited for here; it gets up
    // to 100 rounds of 10 ms to disappear.
    for (int i = 0; i < 100 && tavrin_test::process_alive(grandchild); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(tavrin_test::process_alive(grandchild));
}

TEST(RunBounded, the_checked_run_tells_a_start_failure_from_a_deadline)
{
    tavrin_test::TempDir dir;
    auto missing = run_task(run_bounded_checked(Command(dir.path() / "no-such-program"), std::chrono::seconds(5)));
    // An expected value equals std::unexpected only when it holds that very error, so a run that
    // succeeded fails this check too.
    EXPECT_EQ(missing, std::unexpected(BoundedRunFailure::StartFailed));
    auto slow = run_task(run_bounded_checked(Command("/bin/sleep", { "30" }), std::chrono::milliseconds(200)));
    EXPECT_EQ(slow, std::unexpected(BoundedRunFailure::DeadlinePassed));
    auto failing = run_task(run_bounded_checked(Command("/bin/sh", { "-c", "exit 1" }), std::chrono::seconds(5)));
    ASSERT_TRUE(failing) << "a failing exit is an output, not a failure of the run";
    EXPECT_EQ(failing->status.value, 1);
}

TEST(RunCapped, keeps_up_to_the_cap_reads_only_piped_streams_and_gives_the_start_reason)
{
    // Four bytes against a cap of four: reaching the cap is not going over it. The error stream
    // goes to the null device, so its text is not counted against the cap of 0.
    Command exact("/bin/sh", { "-c", "printf 1234; printf oops >&2" });
    exact.standard_error = Stdio::Null;
    auto ran = run_task(run_capped(exact, std::chrono::seconds(5), 4, 0));
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->standard_output, "1234");
    EXPECT_FALSE(ran->output_over_cap);
    EXPECT_FALSE(ran->read_failed) << "a stream not asked for is no read failure";

    // The fifth byte is dropped and flagged, and a single byte is already over the error cap of 0.
    // The child still reaches its own exit code 4, so going over a cap does not cut the run short.
    auto over = run_task(run_capped(Command("/bin/sh", { "-c", "printf 12345; printf e >&2; exit 4" }), std::chrono::seconds(5), 4, 0));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->standard_output, "1234");
    EXPECT_TRUE(over->output_over_cap);
    EXPECT_TRUE(over->error_over_cap);
    EXPECT_EQ(over->status.value, 4);

    tavrin_test::TempDir dir;
    auto missing = run_task(run_capped(Command(dir.path() / "no-such-program"), std::chrono::seconds(5), 4, 4));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, BoundedRunFailure::StartFailed);
    // Unlike run_bounded_checked(), whose error is only the kind, this one also carries the
    // system's text.
    EXPECT_EQ(missing.error().reason, "No such file or directory");
    auto slow = run_task(run_capped(Command("/bin/sleep", { "30" }), std::chrono::milliseconds(200), 4, 4));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, BoundedRunFailure::DeadlinePassed);
}

TEST(AsyncMutex, try_lock_fails_while_held_and_waiters_get_the_lock_on_release)
{
    run_task([]() -> asio::awaitable<void> {
        // Declared before the guards, so it is destroyed after them and outlives a guard that
        // still holds it.
        AsyncMutex mutex;
        auto first = mutex.try_lock();
        EXPECT_TRUE(first);
        EXPECT_FALSE(mutex.try_lock());
        // The guard object stays in scope but no longer owns the lock, so lock() below can take
        // it.
        first->unlock();
        auto second = co_await mutex.lock();
        EXPECT_TRUE(second.owns_lock());
        EXPECT_FALSE(mutex.try_lock());
    }());
}

}
}
