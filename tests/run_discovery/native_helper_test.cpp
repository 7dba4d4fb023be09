/*
 * Runs real shell children, threads and timers against the helper machinery: capped reading of
 * output, stopping and reaping, cancelling, and the title requests that build on them. A request
 * holds a place in a RunDiscoveryState through a reservation, whose shared ActiveDiscovery entry
 * carries the cancel flag, the process record and the release flags the tests watch. Dropping the
 * reservation gives the place back, unless an unconfirmed helper must be retired first. Time
 * limits are short where a test expects them to run out and generous where a slow machine must not
 * fail it.
 */
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process/child_process.hpp"
#include "base/process/process_tree.hpp"
#include "ipc/shared_state.hpp"
#include "run_discovery/native_helper.hpp"
#include "run_discovery/thread_titles.hpp"
#include "support/async_support.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

using namespace tavrin_vazi_lib;
using namespace tavrin_vazi_lib::run_discovery;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tavrin_test::run_task;

namespace {

process::Command shell(std::string script)
{
    process::Command command("/bin/sh", { "-c", std::move(script) });
    // With no input attached, a script cannot wait on, or eat, the input of the test run itself.
    command.standard_input = process::Stdio::Null;
    return command;
}

/// Runs `script`, waits for its exit, then collects its standard output within `limit`.
asio::awaitable<std::expected<ReaderOutput, std::string>> collect_after_exit(std::string script, std::chrono::milliseconds limit)
{
    auto executor = co_await asio::this_coro::executor;
    auto child = process::Child::spawn(shell(std::move(script)), executor);
    if (!child)
        co_return std::unexpected(child.error());
    // The reader takes the pipe before the wait for the exit. A child writing 300,000 bytes can
    // fill the pipe, and would then not exit while nobody drained it.
    auto output = ReaderTask::raw_output(std::move(*child->take_stdout()), executor);
    auto waiting = child->wait();
    co_await std::move(waiting);
    // The limit starts counting after the exit, so it measures how long the output takes to close
    // and not how long the script ran.
    auto collecting = output.collect("output", std::chrono::steady_clock::now() + limit);
    // The result is taken before the process tree is killed. Killing first would end a grandchild
    // that holds the pipe open, and the late close would go unseen.
    auto collected = co_await std::move(collecting);
    (void)kill_process_tree(child->spawned_id());
    co_return collected;
}

/// Starts `script`, stops it as a helper run does, and answers the stop and whether the child was reaped.
asio::awaitable<std::pair<std::expected<void, std::string>, bool>> stop_script(std::string script, bool record_start)
{
    auto executor = co_await asio::this_coro::executor;
    auto child = process::Child::spawn(shell(std::move(script)), executor);
    if (!child)
        co_return std::pair { std::expected<void, std::string>(std::unexpected(child.error())), false };
    std::optional<HelperProcessRecord> identity;
    auto pid = static_cast<std::uint32_t>(*child->id());
    auto seen = process_identity(pid);
    // A start time of 0 stands for one that is not known, either because the caller asked for that
    // or because the process could not be looked up.
    identity = HelperProcessRecord { pid, record_start && seen ? seen->start_time : 0 };
    auto stopping = stop_native_child(identity, *child, 5s);
    auto stopped = co_await std::move(stopping);
    // An exit status is there once the child has been waited for, so its presence is the proof of
    // reaping.
    co_return std::pair { stopped, child->exit_status().has_value() };
}

}

namespace {

/// A step that answers `value` after `delay`.
asio::awaitable<int> answer_after(int value, std::chrono::milliseconds delay)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return value;
}

}

TEST(HelperSteps, a_step_gives_its_answer_unless_the_request_is_cancelled_meanwhile)
{
    auto entry = std::make_shared<ActiveDiscovery>();
    // Answered long before the cancel watch would look again; repeated, as each step of a
    // discovery is.
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(run_task(until_cancelled(entry, answer_after(7, 1ms))), std::optional<int>(7));

    auto cancelled = std::make_shared<ActiveDiscovery>();
    // The flag is set from another thread about 50 ms into a step of 30 s, so an empty answer can
    // come from the cancel alone. The join below keeps the captured pointer alive for as long as
    // the thread uses it.
    std::thread cancelling([&] {
        std::this_thread::sleep_for(50ms);
        cancelled->cancelled = true;
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run_task(until_cancelled(cancelled, answer_after(7, 30s))), std::nullopt);
    cancelling.join();
    // The bound lies well under the 30 s of the step yet far above the 50 ms of the cancel, which
    // leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the step was waited for";
    // Cancelled before it starts: the step is not run.
    EXPECT_EQ(run_task(until_cancelled(cancelled, answer_after(7, 30s))), std::nullopt);
}

TEST(HelperReaders, keep_the_first_262144_bytes_and_report_the_rest)
{
    struct Case {
        std::size_t bytes;
        bool exceeded;
    };
    // The cases sit on both sides of the cap: 262,144 bytes are kept whole without the flag, while
    // 262,145 give the same kept size with the flag set. Going over the cap is reported beside the
    // text and is not an error.
    for (auto [bytes, exceeded] : { Case { 0, false }, Case { 262'144, false }, Case { 262'145, true }, Case { 300'000, true } }) {
        auto collected = run_task(collect_after_exit("head -c " + std::to_string(bytes) + " /dev/zero", 5s));
        ASSERT_TRUE(collected) << collected.error();
        EXPECT_EQ(collected->text.size(), std::min<std::size_t>(bytes, reader_keep_limit)) << bytes;
        EXPECT_EQ(collected->limit_exceeded, exceeded) << bytes;
    }
}

TEST(HelperReaders, an_output_held_open_by_a_grandchild_does_not_close_in_time)
{
    // The shell exits right after the echo, but the sleep in the background has inherited its
    // standard output. The reader therefore sees no end of file within 300 ms, and the "answer"
    // already written is given up for the error.
    auto collected = run_task(collect_after_exit("sleep 30 & echo answer", 300ms));
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error(), "Run command discovery output did not close.");
}

TEST(HelperStop, kills_and_reaps_a_running_child_with_or_without_its_start_time)
{
    for (bool record_start : { true, false }) {
        auto [stopped, reaped] = run_task(stop_script("sleep 30", record_start));
        EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error());
        EXPECT_TRUE(reaped) << record_start;
    }
}

TEST(HelperStop, a_child_that_already_exited_is_reaped_at_once)
{
    // The exit status 3 belongs to the script; the stop still counts as a success because the
    // child is gone and reaped.
    auto [stopped, reaped] = run_task(stop_script("exit 3", true));
    EXPECT_TRUE(stopped) << (stopped ? "" : stopped.error());
    EXPECT_TRUE(reaped);
}

TEST(HelperInput, claude_gets_one_compact_user_message_with_sorted_keys)
{
    // Quotes and line breaks inside the prompt are escaped, so the single real newline is the one
    // that ends the message. A reader that works line by line gets it in one piece.
    EXPECT_EQ(claude_helper_input("Name \"this\"\nplease"),
        R"({"message":{"content":[{"text":"Name \"this\"\nplease","type":"text"}],"role":"user"},"parent_tool_use_id":null,"session_id":"","type":"user"})"
        "\n");
}

namespace {

/// A helper whose stop never came: dropped unconfirmed, it goes to the registry's retirement.
asio::awaitable<std::optional<HelperProcessRecord>> abandon_helper(const DiscoveryReservation& reservation)
{
    auto executor = co_await asio::this_coro::executor;
    auto child = process::Child::spawn(shell("sleep 30"), executor);
    if (!child)
        co_return std::nullopt;
    auto pid = static_cast<std::uint32_t>(*child->id());
    auto seen = process_identity(pid);
    HelperProcessRecord record { pid, seen ? seen->start_time : 0 };
    {
        // The entry has to name the process before the helper is dropped, and process_lock guards
        // that field, as the retirement works on the same entry.
        std::lock_guard lock(reservation.entry()->process_lock);
        reservation.entry()->process = record;
    }
    // Nothing calls a stop on this object. It is destroyed when the coroutine ends, and that is
    // the event under test.
    NativeHelperProcess helper(record, std::move(*child), std::nullopt, reservation, executor, 5s);
    co_return record;
}

/// Waits for the retirement to let the place go and end (it releases the place first and drops
/// its flag after); the bound is generous, as a loaded machine may take a while to stop and
/// reap the helper.
bool wait_released(ActiveDiscovery& entry)
{
    // Both flags are needed: the place is released first, so a look at that flag alone could
    // return while the retirement is still finishing.
    auto done = [&] { return entry.released.load() && !entry.retirement_pending.load(); };
    // 3,000 rounds of 10 ms allow about 30 s before giving up.
    for (int i = 0; i < 3000 && !done(); ++i)
        std::this_thread::sleep_for(10ms);
    return entry.released.load();
}

}

TEST(HelperRetirement, an_unconfirmed_helper_keeps_its_place_until_the_retirement_stops_it)
{
    auto state = std::make_shared<RunDiscoveryState>();
    std::shared_ptr<ActiveDiscovery> entry;
    std::optional<HelperProcessRecord> record;
    {
        auto reserved = state->reserve("retire-1");
        ASSERT_TRUE(reserved);
        // The entry is shared, so it can still be examined after the reservation has gone at the
        // end of this block.
        entry = reserved->entry();
        record = run_task(abandon_helper(*reserved));
        ASSERT_TRUE(record);
        // Handed over: the place is kept while the retirement runs, with the sentence a cancel answers.
        EXPECT_TRUE(entry->retirement_pending.load() || entry->released.load());
    }
    ASSERT_TRUE(wait_released(*entry));
    EXPECT_FALSE(entry->retirement_pending.load());
    EXPECT_EQ(state->active_count(), 0u);
    EXPECT_FALSE(request_completion_result(*entry).has_value());
    {
        // The process record and the retirement handle are read under the lock that guards them,
        // and both must have been cleared.
        std::lock_guard lock(entry->process_lock);
        EXPECT_FALSE(entry->process.has_value());
        EXPECT_EQ(entry->retirement, nullptr);
    }
    // A process id may be reused once the child is reaped. An id that is in use again counts as a
    // leftover helper only if this test process is its parent.
    EXPECT_FALSE(process_identity(record->pid).has_value() && process_identity(record->pid)->parent == static_cast<std::uint32_t>(::getpid()));
}

TEST(HelperCancel, checks_the_id_and_leaves_a_tombstone_for_a_request_not_yet_started)
{
    auto state = std::make_shared<RunDiscoveryState>();
    auto refused = run_task(cancel_helper_request(state, "-bad"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The discovery request identity is invalid.");
    // A refused id must not leave a tombstone behind, as no request could ever match it.
    EXPECT_EQ(state->tombstone_count(), 0u);

    // Cancelling an unknown id succeeds and is remembered under the trimmed id, which is why the
    // reservation of "later-1" below meets it.
    auto early = run_task(cancel_helper_request(state, "  later-1  "));
    EXPECT_TRUE(early);
    EXPECT_EQ(state->tombstone_count(), 1u);
    auto reserved = state->reserve("later-1");
    ASSERT_FALSE(reserved);
    EXPECT_EQ(reserved.error(), "Run command discovery was cancelled.");
}

TEST(HelperCancel, a_running_request_is_cancelled_and_answers_once_it_is_released)
{
    auto state = std::make_shared<RunDiscoveryState>();
    auto reserved = state->reserve("running-1");
    ASSERT_TRUE(reserved);
    // The entry is held separately because the releasing thread replaces the reservation that
    // leads to it.
    auto entry = reserved->entry();
    std::thread releaser([&reserved] {
        std::this_thread::sleep_for(200ms);
        // Assigning an error destroys the reservation held until now, and that gives the place
        // back while the cancel is waiting for it.
        reserved = std::unexpected(std::string("released"));
    });
    auto cancelled = run_task(cancel_helper_request(state, "running-1", 5s));
    // The thread writes to a local variable, so it has to end before the test returns.
    releaser.join();
    EXPECT_TRUE(cancelled) << (cancelled ? "" : cancelled.error());
    EXPECT_TRUE(entry->cancelled.load());
    EXPECT_EQ(state->tombstone_count(), 0u);
}

TEST(HelperCancel, a_request_never_released_answers_that_cleanup_was_not_confirmed)
{
    auto state = std::make_shared<RunDiscoveryState>();
    auto reserved = state->reserve("stuck-1");
    ASSERT_TRUE(reserved);
    // The reservation stays in scope for the whole test, so the wait of 200 ms is bound to run
    // out.
    auto cancelled = run_task(cancel_helper_request(state, "stuck-1", 200ms));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Run command discovery cancellation could not confirm process cleanup.");
}

// Title requests run from start to end against a fresh registry, with the temporary folder moved
// to one owned by the test. An empty folder afterwards then proves that no workspace was left
// behind.
class ThreadTitleRequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_env.set("TMPDIR", m_temporary.path().string());
        m_state = std::make_shared<RunDiscoveryState>();
    }

    std::expected<std::string, std::string> title(RunDiscoveryOptions options, std::string request)
    {
        return run_task(run_thread_title(m_app, m_state, std::move(options), std::move(request)));
    }

    static RunDiscoveryOptions options(std::string provider = "claude")
    {
        RunDiscoveryOptions chosen;
        chosen.request_id = "title-1";
        chosen.provider = std::move(provider);
        chosen.model = "some-model";
        chosen.effort = "low";
        return chosen;
    }

    bool no_workspace_left() const
    {
        return std::filesystem::is_empty(m_temporary.path());
    }

    // Members are destroyed in reverse order, so the folder outlives the environment setting that
    // points at it.
    tavrin_test::TempDir m_temporary;
    tavrin_test::ScopedEnv m_env;
    SharedState m_app;
    std::shared_ptr<RunDiscoveryState> m_state;
};

TEST_F(ThreadTitleRequestTest, the_request_text_is_checked_before_anything_is_reserved)
{
    struct Case {
        std::string request;
        bool accepted;
    };
    // The limit of 16,000 applies to the text before trimming: 15,999 letters with a space at each
    // end make 16,001 and are refused, although trimming would bring them under it.
    for (const auto& [request, accepted] : { Case { "", false }, Case { " \n\t ", false }, Case { std::string(16'001, 'a'), false },
             Case { " " + std::string(15'999, 'a') + " ", false }, Case { std::string(16'000, 'a'), true } }) {
        auto answer = title(options("lmstudio"), request);
        ASSERT_FALSE(answer);
        // Every case ends in an error, and which one it is tells how far the request came: the
        // missing server URL is reported after the text has passed.
        if (accepted)
            EXPECT_EQ(answer.error(), "Enter the LM Studio server URL before discovering a run command.") << request.size();
        else
            EXPECT_EQ(answer.error(), "Invalid thread title request.") << request.size();
        EXPECT_EQ(m_state->active_count(), 0u);
        EXPECT_TRUE(no_workspace_left());
    }
}

TEST_F(ThreadTitleRequestTest, the_request_id_is_trimmed_and_checked_before_it_is_reserved)
{
    // The control character makes the id invalid, where surrounding spaces, as below, are merely
    // trimmed.
    auto refused = title([] { auto chosen = options(); chosen.request_id = "\x01id"; return chosen; }(), "Name this");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The discovery request identity is invalid.");

    // A cancel names the trimmed id: it must find the request the page started with spaces.
    EXPECT_TRUE(run_task(cancel_helper_request(m_state, "title-2")));
    auto cancelled = title([] { auto chosen = options(); chosen.request_id = "  title-2 "; return chosen; }(), "Name this");
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Run command discovery was cancelled.");
    // The refused request has used up the tombstone, so the id is not blocked for good.
    EXPECT_EQ(m_state->tombstone_count(), 0u);
}

TEST_F(ThreadTitleRequestTest, a_failed_provider_run_keeps_the_title_and_leaves_no_workspace)
{
    auto answer = title(options("openrouter"), "Name this conversation");
    ASSERT_FALSE(answer);
    // This failure is answered with one general sentence, whereas the missing server URL above
    // reaches the caller in its own words.
    EXPECT_EQ(answer.error(), title_failure_sentence);
    EXPECT_EQ(m_state->active_count(), 0u);
    EXPECT_TRUE(no_workspace_left());
}
