/*
 * Runs real child processes and checks how RuntimeLineReader turns their standard output into
 * lines, batches and end states. start() spawns a program, takes its output pipe and wraps the
 * child for sharing; each reader test builds a reader over both inside a coroutine that run_task
 * drives to its result. The first tests pass lines on through forward_runtime_lines to a
 * ProviderEventStream, while the others call next_line and compare the kinds and texts it answers.
 * The last test watches a child's exit without a reader.
 */
#include "runtimes/common/runtime_line_reader.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async_support.hpp"

namespace tavrin_vazi_lib {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using tavrin_test::run_task;
using Clock = std::chrono::steady_clock;

const std::string writer = std::string(TAVRIN_FAKES_DIR) + "/fake_line_writer";
const std::string sleeper = std::string(TAVRIN_FAKES_DIR) + "/fake_sleeper";

// Builds an argument vector from string-like items; called with none, it gives the empty vector
// that the sleeper is started with.
template<typename... Words>
std::vector<std::string> words(Words... items)
{
    return std::vector<std::string> { std::string(items)... };
}

// The pipe and the child are kept apart because the reader takes the pipe by move but shares the
// child through the shared_ptr.
struct Started {
    std::shared_ptr<SharedChild> child;
    process::Child::Pipe output;
};

// The parameters are taken by value so that they live in the coroutine frame: the body starts only
// once the awaitable is awaited, when a reference could already dangle.
asio::awaitable<Started> start(std::string program, std::vector<std::string> arguments)
{
    auto child = process::Child::spawn(process::Command(program, std::move(arguments)), co_await asio::this_coro::executor);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    // The pipe has to be taken out before the next line moves the child into its SharedChild.
    auto output = std::move(*child->take_stdout());
    co_return Started { SharedChild::make(std::move(*child)), std::move(output) };
}

// Starts the line writer and collects its lines until anything else comes.
std::vector<std::string> lines_until_the_end(std::vector<std::string> arguments)
{
    // The arguments come in as a parameter, which the coroutine frame owns; a captured value would
    // belong to the closure object instead.
    return run_task([](std::vector<std::string> writer_arguments) -> asio::awaitable<std::vector<std::string>> {
        auto pending = start(writer, std::move(writer_arguments));
        auto started = co_await std::move(pending);
        RuntimeLineReader reader(std::move(started.output), started.child, 8192);
        std::vector<std::string> seen;
        // Any kind but Line ends the loop, so a caller can't tell a failed read from a plain end;
        // it just gets the lines seen up to then.
        for (;;) {
            auto line = co_await reader.next_line(std::nullopt);
            if (line.kind != RuntimeLine::Kind::Line)
                break;
            seen.push_back(line.text);
        }
        co_return seen;
    }(std::move(arguments)));
}

// One call of the stream's callback, stamped with its time so that the gaps between batches can be
// measured.
struct Delivery {
    std::string event;
    nlohmann::json payload;
    Clock::time_point at;
};

TEST(RuntimeLineReader, delivers_every_burst_line_once_in_order_in_bounded_batches)
{
    auto deliveries = run_task([]() -> asio::awaitable<std::vector<Delivery>> {
        auto started = co_await start(writer, words("bursts", "5000", "300", "3"));
        RuntimeLineReader reader(std::move(started.output), started.child, 8192);
        std::vector<Delivery> sent;
        // The callback writes to sent by reference; sent is declared first and therefore outlives
        // the stream.
        ProviderEventStream stream([&](std::string_view event, nlohmann::json payload) {
            sent.push_back({ std::string(event), std::move(payload), Clock::now() });
        }, "codex-events", "codex-event");
        co_await forward_runtime_lines(reader, stream, [](std::string&& line) -> std::optional<nlohmann::json> {
            return nlohmann::json::parse(line);
        });
        co_return sent;
    }());
    // next runs on across batch borders, so a lost, repeated or swapped line shows as a mismatch:
    // after a first batch of 128 records, the second must begin with seq 128.
    int next = 0;
    for (const auto& delivery : deliveries) {
        EXPECT_EQ(delivery.event, "codex-events");
        ASSERT_TRUE(delivery.payload.is_array());
        EXPECT_GE(delivery.payload.size(), 1u);
        EXPECT_LE(delivery.payload.size(), 128u);
        for (const auto& record : delivery.payload)
            EXPECT_EQ(record["seq"], next++);
    }
    EXPECT_EQ(next, 5000); // the final partial batch was flushed at exit
    // A batch goes out short of 128 lines only once its window has passed since its first
    // line, which came after the batch before it went out; only the last, flushed at the
    // end, may be sent sooner. (A slow machine cuts more batches by time, never sooner.)
    for (std::size_t index = 1; index + 1 < deliveries.size(); ++index) {
        // For example, a batch of 44 lines at index 5 must go out at least 25 ms after the one at
        // index 4. Index 0 is left out because it has no earlier delivery to measure from.
        if (deliveries[index].payload.size() < 128) {
            EXPECT_GE(deliveries[index].at - deliveries[index - 1].at, ProviderDeltaBatch::window) << "delivery " << index;
        }
    }
}

TEST(RuntimeLineReader, cuts_batches_by_bytes)
{
    auto sizes = run_task([]() -> asio::awaitable<std::vector<std::size_t>> {
        // head supplies 100,000 zero bytes and tr turns them into x, so the loop echoes a line of
        // 100,000 characters six times. The doubled backslash reaches the shell as a single one.
        auto started = co_await start("/bin/sh", words("-c", "i=0; line=$(head -c 100000 /dev/zero | tr '\\0' x); while [ $i -lt 6 ]; do echo $line; i=$((i+1)); done"));
        RuntimeLineReader reader(std::move(started.output), started.child, 65536);
        std::vector<std::size_t> batch_sizes;
        ProviderEventStream stream([&](std::string_view, nlohmann::json payload) { batch_sizes.push_back(payload.size()); },
            "cursor-events", "cursor-event");
        co_await forward_runtime_lines(reader, stream, [](std::string&& line) -> std::optional<nlohmann::json> {
            // Each record is only the line's length, a few digits, so a cut at three records must
            // go by the size of the source lines and not by that of the converted JSON.
            return line.size();
        });
        co_return batch_sizes;
    }());
    // 100,001-byte lines: the third line crosses 262,144 bytes, so no batch holds more
    // (a slow writer may let the 25 ms window cut a batch earlier).
    std::size_t total = 0;
    // Two lines make 200,002 bytes, still under the limit, and a third makes 300,003. The total
    // then shows that no line was lost at a cut.
    for (auto size : sizes) {
        EXPECT_LE(size, 3u);
        total += size;
    }
    EXPECT_EQ(total, 6u);
}

TEST(RuntimeLineReader, a_silent_runtime_times_out_at_the_callers_deadline)
{
    auto kinds = run_task([]() -> asio::awaitable<std::vector<RuntimeLine::Kind>> {
        auto started = co_await start(sleeper, words());
        RuntimeLineReader reader(std::move(started.output), started.child, 8192);
        std::vector<RuntimeLine::Kind> seen;
        // This wait has no deadline and takes the sleeper's first line, so the time the process
        // needs to start doesn't count against the timed wait below.
        auto first = co_await reader.next_line(std::nullopt);
        EXPECT_EQ(first.text, "ready");
        seen.push_back(first.kind);
        auto before = Clock::now();
        seen.push_back((co_await reader.next_line(Clock::now() + 30ms)).kind);
        // before is read ahead of the deadline's own clock reading, so the measured time covers
        // the full 30 ms; the bound leaves 1 ms of slack.
        EXPECT_GE(Clock::now() - before, 29ms);
        EXPECT_LT(Clock::now() - before, 500ms);
        // A deadline already passed with no line ready.
        seen.push_back((co_await reader.next_line(Clock::now() - 1ms)).kind);
        co_return seen;
    }());
    EXPECT_EQ(kinds, (std::vector { RuntimeLine::Kind::Line, RuntimeLine::Kind::TimedOut, RuntimeLine::Kind::TimedOut }));
}

TEST(RuntimeLineReader, a_runtime_that_exits_delivers_its_buffered_lines_and_the_unterminated_last_one)
{
    // All three lines must come before the first answer of another kind; a reader that dropped its
    // buffer when the child exits would return fewer.
    auto lines = lines_until_the_end(words("exit-after-lines", "3"));
    EXPECT_EQ(lines, (std::vector<std::string> { "line 0", "line 1", "line 2" }));
}

TEST(RuntimeLineReader, stops_reading_after_the_exit_even_while_a_grandchild_holds_the_pipe)
{
    auto result = run_task([]() -> asio::awaitable<std::pair<std::vector<std::string>, Clock::duration>> {
        auto started = co_await start(writer, words("grandchild-holds-pipe"));
        // With the pipe still open in another process, the child's exit brings no end of file. The
        // reader has to notice the exit by looking every 20 ms, and then reads on for 200 ms more
        // in case output is still on its way.
        RuntimeLineReader::Limits limits;
        limits.exit_poll_interval = 20ms;
        limits.drain_after_exit = 200ms;
        RuntimeLineReader reader(std::move(started.output), started.child, 8192, limits);
        std::vector<std::string> seen;
        auto begin = Clock::now();
        for (;;) {
            auto line = co_await reader.next_line(std::nullopt);
            if (line.kind != RuntimeLine::Kind::Line)
                break;
            seen.push_back(line.text);
        }
        co_return std::pair { seen, Clock::now() - begin };
    }());
    EXPECT_EQ(result.first, (std::vector<std::string> { "parent" }));
    // The drain runs its full 200 ms because the pipe doesn't close. begin is read right after the
    // spawn, so the time also covers the child's own run, hence the wide upper bound.
    EXPECT_GE(result.second, 200ms);
    EXPECT_LT(result.second, 5s);
}

TEST(RuntimeLineReader, a_line_without_end_stops_with_a_diagnostic_instead_of_growing)
{
    auto answers = run_task([]() -> asio::awaitable<std::vector<RuntimeLine>> {
        auto started = co_await start(writer, words("endless-no-newline"));
        RuntimeLineReader::Limits limits;
        // The cap is 1,048,576 bytes. As skip_overlong is left at its default, crossing it ends
        // the reading: one Overlong answer with a diagnostic as its text, then Ended.
        limits.max_line_bytes = 1 << 20;
        RuntimeLineReader reader(std::move(started.output), started.child, 65536, limits);
        std::vector<RuntimeLine> seen;
        seen.push_back(co_await reader.next_line(std::nullopt));
        seen.push_back(co_await reader.next_line(std::nullopt));
        co_return seen;
    }());
    EXPECT_EQ(answers[0].kind, RuntimeLine::Kind::Overlong);
    EXPECT_NE(answers[0].text.find("without a line break"), std::string::npos);
    EXPECT_EQ(answers[1].kind, RuntimeLine::Kind::Ended);
}

TEST(RuntimeLineReader, a_reader_that_skips_oversized_lines_answers_their_first_bytes_and_reads_on)
{
    auto answers = run_task([]() -> asio::awaitable<std::vector<RuntimeLine>> {
        // Two whole lines over the cap (one held to its end at once, one met in pieces) and one
        // cut off by the end of the output.
        auto started = co_await start(writer, words("oversized", "1100000"));
        RuntimeLineReader::Limits limits;
        // The cap of 1,048,576 bytes lies just below the 1,100,000 given to the writer.
        limits.max_line_bytes = 1 << 20;
        limits.skip_overlong = true;
        // A skipped line still answers its first 8 bytes, which is enough to tell the three
        // oversized lines apart below.
        limits.overlong_head_bytes = 8;
        RuntimeLineReader reader(std::move(started.output), started.child, 65536, limits);
        std::vector<RuntimeLine> seen;
        for (int i = 0; i < 5; ++i)
            seen.push_back(co_await reader.next_line(std::nullopt));
        co_return seen;
    }());
    ASSERT_EQ(answers.size(), 5u);
    auto kinds = [&] {
        std::vector<RuntimeLine::Kind> found;
        for (const auto& answer : answers)
            found.push_back(answer.kind);
        return found;
    }();
    using Kind = RuntimeLine::Kind;
    // Skipping doesn't end the reading: the short line between oversized ones comes through whole,
    // and the line cut off by the end of the output still gets its own Skipped answer before
    // Ended.
    EXPECT_EQ(kinds, (std::vector<Kind> { Kind::Skipped, Kind::Line, Kind::Skipped, Kind::Skipped, Kind::Ended }));
    EXPECT_EQ(answers[0].text, "head-aaa");
    EXPECT_EQ(answers[1].text, "next");
    EXPECT_EQ(answers[2].text, "cccccccc");
    EXPECT_EQ(answers[3].text, "bbbbbbbb");
}

TEST(RuntimeLineReader, a_line_that_is_not_utf8_fails_the_reading_with_its_reason)
{
    auto answers = run_task([]() -> asio::awaitable<std::vector<RuntimeLine>> {
        auto started = co_await start(writer, words("invalid-utf8"));
        RuntimeLineReader reader(std::move(started.output), started.child, 8192);
        std::vector<RuntimeLine> seen;
        // The failure is reported once. A caller that keeps asking gets Ended, neither the same
        // failure again nor the lines behind the bad one.
        for (int i = 0; i < 3; ++i)
            seen.push_back(co_await reader.next_line(std::nullopt));
        co_return seen;
    }());
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].text, "good");
    EXPECT_EQ(answers[1].kind, RuntimeLine::Kind::ReadFailed);
    EXPECT_NE(answers[1].text.find("UTF-8"), std::string::npos);
    EXPECT_EQ(answers[2].kind, RuntimeLine::Kind::Ended); // "after" is never delivered
}

TEST(RuntimeLineReader, without_the_exit_watch_a_grandchild_keeps_the_reading_open)
{
    auto result = run_task([]() -> asio::awaitable<std::pair<RuntimeLine, RuntimeLine>> {
        auto started = co_await start(writer, words("grandchild-holds-pipe"));
        RuntimeLineReader::Limits limits;
        limits.exit_poll_interval = 20ms;
        limits.drain_after_exit = 50ms;
        // With the watch off, the two limits above have no effect: 400 ms is eight times the drain
        // time, yet the second answer is TimedOut and not Ended.
        limits.watch_exit = false;
        RuntimeLineReader reader(std::move(started.output), started.child, 8192, limits);
        auto first = co_await reader.next_line(std::nullopt);
        // Well past the drain time the stream is still open: the caller's deadline answers.
        auto second = co_await reader.next_line(Clock::now() + 400ms);
        co_return std::pair { first, second };
    }());
    EXPECT_EQ(result.first.text, "parent");
    EXPECT_EQ(result.second.kind, RuntimeLine::Kind::TimedOut);
}

// Collects lines until the reading ends or the wait is cancelled.
asio::awaitable<void> collect_lines(RuntimeLineReader& reader, std::vector<std::string>& seen, bool& ended)
{
    // Results go into the caller's variables and not into a return value: when the timer wins the
    // race, a return value would be lost, while lines already pushed stay.
    for (;;) {
        auto line = co_await reader.next_line(std::nullopt);
        if (line.kind == RuntimeLine::Kind::Line)
            seen.push_back(nlohmann::json::parse(line.text)["seq"].dump());
        else if (line.kind == RuntimeLine::Kind::TimedOut)
            co_return;
        else {
            // A failed or overlong read counts as an end too, so the caller's loop doesn't go on
            // racing against a reader that has finished.
            ended = true;
            co_return;
        }
    }
}

TEST(RuntimeLineReader, a_wait_cancelled_by_a_race_leaves_the_reader_whole)
{
    auto lines = run_task([]() -> asio::awaitable<std::vector<std::string>> {
        auto started = co_await start(writer, words("bursts", "40", "1", "5"));
        RuntimeLineReader reader(std::move(started.output), started.child, 8192);
        std::vector<std::string> seen;
        bool ended = false;
        asio::steady_timer race(co_await asio::this_coro::executor);
        // Short races against a timer cancel many waits in the middle.
        while (!ended) {
            race.expires_after(1ms);
            // The operator waits until one side finishes, cancels the other and waits for that one
            // to finish as well, so reader and timer are both free again before the next round.
            co_await (collect_lines(reader, seen, ended) || race.async_wait(asio::use_awaitable));
        }
        co_return seen;
    }());
    // A line that a cancelled wait had already begun to read must come out of a later wait. The
    // numbers 0 to 39, without gap or repeat, show that.
    ASSERT_EQ(lines.size(), 40u);
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], std::to_string(i));
}

TEST(RuntimeLineReader, waits_that_run_out_one_after_another_lose_and_repeat_no_line)
{
    // Every wait has a limit of its own that often runs out between bursts; a limit that ran
    // out just as a line came must not cut short the next wait or swallow a line.
    auto lines = run_task([]() -> asio::awaitable<std::vector<std::string>> {
        auto started = co_await start(writer, words("bursts", "40", "1", "5"));
        RuntimeLineReader reader(std::move(started.output), started.child, 8192);
        std::vector<std::string> seen;
        int timeouts = 0;
        for (;;) {
            // The deadline is computed anew for each call, so a wait that runs out costs nothing
            // but another turn of the loop.
            auto line = co_await reader.next_line(Clock::now() + 1ms);
            if (line.kind == RuntimeLine::Kind::TimedOut) {
                ++timeouts;
                continue;
            }
            if (line.kind != RuntimeLine::Kind::Line)
                break;
            seen.push_back(line.text);
        }
        // At least one wait must have run out; otherwise the test would pass without having met
        // its case.
        EXPECT_GT(timeouts, 0);
        co_return seen;
    }());
    ASSERT_EQ(lines.size(), 40u);
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(nlohmann::json::parse(lines[i])["seq"], i);
}

TEST(RuntimeLineReader, a_timer_set_for_an_earlier_wait_neither_ends_a_later_wait_nor_outlasts_an_earlier_one)
{
    // Lines at about 0, 1 and 2 s. The second wait ends with a line while its timer (1.5 s) is
    // still set; the third wait's limit is far later, so that timer fires during it and must
    // only make it wait on; the fourth wait's limit comes before anything set and must hold.
    auto outcome = run_task([]() -> asio::awaitable<std::vector<std::string>> {
        auto started = co_await start(writer, words("bursts", "3", "1", "1000"));
        RuntimeLineReader reader(std::move(started.output), started.child, 8192);
        std::vector<std::string> seen;
        auto first = co_await reader.next_line(std::nullopt);
        seen.push_back(first.text);
        auto second = co_await reader.next_line(Clock::now() + 1500ms);
        seen.push_back(second.kind == RuntimeLine::Kind::Line ? second.text : "timed out");
        // The second wait's timer goes off at about 1.5 s, while the third line is due at about 2
        // s. A wait that took the old timer for its own would answer "timed out" here.
        auto third = co_await reader.next_line(Clock::now() + 100s);
        seen.push_back(third.kind == RuntimeLine::Kind::Line ? third.text : "timed out");
        auto before = Clock::now();
        auto fourth = co_await reader.next_line(Clock::now() + 50ms);
        EXPECT_EQ(fourth.kind, RuntimeLine::Kind::TimedOut);
        // The bound lies far below the third wait's 100 s, so an answer held back until that older
        // limit would fail.
        EXPECT_LT(Clock::now() - before, 30s);
        co_return seen;
    }());
    ASSERT_EQ(outcome.size(), 3u);
    for (std::size_t i = 0; i < outcome.size(); ++i) {
        // The marker must be ruled out first, because parsing it as JSON would throw and hide
        // which wait failed.
        ASSERT_NE(outcome[i], "timed out") << "wait " << i;
        EXPECT_EQ(nlohmann::json::parse(outcome[i])["seq"], i);
    }
}

TEST(WatchChildExit, completes_after_the_child_exits_and_waits_while_it_runs)
{
    run_task([]() -> asio::awaitable<void> {
        auto child = process::Child::spawn(process::Command("/bin/sh", words("-c", "sleep 0.2")), co_await asio::this_coro::executor);
        auto shared = SharedChild::make(std::move(*child));
        auto begin = Clock::now();
        co_await watch_child_exit(shared);
        // The child may already be sleeping when begin is read, so the lower bound stays 50 ms
        // under its 0.2 s.
        EXPECT_GE(Clock::now() - begin, 150ms);
        EXPECT_LT(Clock::now() - begin, 2s);
        auto access = co_await shared->lock();
        EXPECT_FALSE((*access).id()); // reaped by the watch
    }());
}

}
}
