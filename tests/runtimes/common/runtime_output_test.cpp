/*
 * Checks how events are gathered into batches and how raw process output becomes bounded text.
 * Events enter ProviderDeltaBatch with a byte count and a time, and push answers true once the
 * batch is due; the times are plain arguments, so these tests never wait. Output bytes pass
 * through push_runtime_output_bytes, which keeps an unfinished character in a pending string
 * between calls, into a BoundedOutputText. The last test aborts a spawned coroutine that would
 * otherwise wait for an hour.
 */
#include "runtimes/common/runtime_output.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async_support.hpp"

namespace tavrin_vazi_lib {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tavrin_test::run_task;

TEST(ProviderDeltaBatch, cuts_at_128_events)
{
    ProviderDeltaBatch batch;
    auto now = std::chrono::steady_clock::now();
    // 127 events of 10 bytes make only 1,270 bytes and the clock stands still, so the cut at the
    // 128th can come from the count alone.
    for (int i = 0; i < 127; ++i)
        EXPECT_FALSE(batch.push(i, 10, now)) << i;
    EXPECT_TRUE(batch.push(127, 10, now));
}

TEST(ProviderDeltaBatch, cuts_at_262144_bytes_even_on_the_first_event)
{
    ProviderDeltaBatch batch;
    auto now = std::chrono::steady_clock::now();
    EXPECT_FALSE(batch.push(1, 262'143, now));
    // Reaching the limit is enough: 262,143 + 1 = 262,144. The take that follows sets the byte
    // count back to zero.
    EXPECT_TRUE(batch.push(2, 1, now));
    batch.take();
    EXPECT_TRUE(batch.push(3, 262'144, now));
    batch.take();
    EXPECT_FALSE(batch.push(4, 0, now));
    EXPECT_TRUE(batch.push(5, std::numeric_limits<std::size_t>::max(), now)); // saturates
}

TEST(ProviderDeltaBatch, cuts_25ms_after_the_first_event_and_restarts_the_window_after_a_take)
{
    ProviderDeltaBatch batch;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(batch.push(1, 1, start));
    EXPECT_EQ(batch.deadline(), start + 25ms);
    // The window runs from the first event, so this push neither closes nor extends it; the next
    // one, at exactly 25 ms, does close it.
    EXPECT_FALSE(batch.push(2, 1, start + 24ms));
    EXPECT_TRUE(batch.push(3, 1, start + 25ms));
    auto taken = batch.take();
    EXPECT_EQ(taken, (std::vector<nlohmann::json> { 1, 2, 3 }));
    EXPECT_TRUE(batch.empty());
    EXPECT_FALSE(batch.deadline());
    EXPECT_FALSE(batch.push(4, 1, start + 40ms));
    // 40 + 25 = 65: the new window counts from the first event after the take. In between, the
    // empty batch had no deadline at all.
    EXPECT_EQ(batch.deadline(), start + 65ms);
}

TEST(ProviderEventStream, a_single_event_goes_out_after_the_pending_batch)
{
    std::vector<std::pair<std::string, nlohmann::json>> sent;
    ProviderEventStream stream([&](std::string_view event, nlohmann::json payload) { sent.emplace_back(event, std::move(payload)); },
        "claude-events", "claude-event");
    auto now = std::chrono::steady_clock::now();
    stream.push("a", 1, now);
    stream.push("b", 1, now);
    // The pending a and b must leave first, or the receiver would see c ahead of events that came
    // before it.
    stream.emit_single("c");
    stream.flush(); // nothing pending: nothing sent
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, "claude-events");
    EXPECT_EQ(sent[0].second, nlohmann::json::array({ "a", "b" }));
    EXPECT_EQ(sent[1].first, "claude-event");
    EXPECT_EQ(sent[1].second, "c");
}

// Feeds the pieces one by one, as separate reads would. The last call has no bytes but marks the
// end, so that a character still unfinished in pending becomes U+FFFD.
std::string decode(std::vector<std::string> pieces)
{
    BoundedOutputText output;
    output.limit = 1 << 20;
    std::string pending;
    for (const auto& piece : pieces)
        push_runtime_output_bytes(output, pending, piece, false);
    push_runtime_output_bytes(output, pending, {}, true);
    return output.text;
}

TEST(RuntimeOutputBytes, decodes_like_a_lossy_utf8_stream)
{
    struct Case {
        std::vector<std::string> pieces;
        std::string expected;
    };
    // Some literals are split so that a following letter isn't read as part of the hex escape, as
    // the b after \xFF would be.
    const Case cases[] = {
        { { "\xF0\x9F", "\x98\x80 ok" }, "\xF0\x9F\x98\x80 ok" },            // split four-byte character, whole once
        { { "a\xFF" "b" }, "a\xEF\xBF\xBD" "b" },                              // invalid byte: one U+FFFD, then on
        { { "end\xE2\x82" }, "end\xEF\xBF\xBD" },                              // unfinished at the end
        { { "one\r\ntwo\rthree" }, "one\n\ntwo\nthree" },                      // carriage returns become line feeds
        { { "\xE0\x80" "x" }, "\xEF\xBF\xBD\xEF\xBF\xBD" "x" },                // overlong lead then a stray continuation
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode(c.pieces), c.expected);
}

TEST(BoundedOutputText, keeps_the_last_limit_bytes_at_a_character_boundary)
{
    BoundedOutputText output;
    output.limit = 32'768;
    std::string pending;
    std::string big(100'000, 'x');
    push_runtime_output_bytes(output, pending, big, false);
    EXPECT_LE(output.text.size(), 2 * 32'768u);
    // text itself may hold up to twice the limit; tail() narrows it to the last 32,768 bytes.
    EXPECT_EQ(output.tail().size(), 32'768u);

    BoundedOutputText wide;
    wide.limit = 5;
    wide.push_str("\xC3\xA9\xC3\xA9\xC3\xA9"); // six bytes of two-byte characters
    // The last five of six bytes would begin in the middle of the first character, so the tail
    // starts one byte later and holds four.
    EXPECT_EQ(wide.tail(), "\xC3\xA9\xC3\xA9"); // the cut moved forward to a boundary
}

TEST(SpawnedTask, join_briefly_aborts_a_task_that_does_not_end)
{
    bool aborted = run_task([]() -> asio::awaitable<bool> {
        auto executor = co_await asio::this_coro::executor;
        auto stuck = SpawnedTask::spawn(executor, []() -> asio::awaitable<void> {
            // With an hour on the timer, nothing but the abort can end this task during the test.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await timer.async_wait(asio::use_awaitable);
        }());
        co_await join_task_briefly(stuck);
        // The abort ends the task; the bound only keeps a fault from hanging the test.
        co_return co_await stuck.join_for(std::chrono::seconds(30));
    }());
    EXPECT_TRUE(aborted);
}

}
}
