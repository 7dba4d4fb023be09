/*
 * Tests the path from Claude's output lines to the events a page receives. A fake Claude plays a
 * scripted scenario, read_claude_output_lines reads it, and the sinks collect what is relayed;
 * read_all wraps these steps for most tests. Deltas travel in batches as "claude-events", other
 * messages singly as "claude-event", and the order of the lines must survive both. Further tests
 * cover how the reading ends, how text deltas are joined, how a slow page holds the reader back,
 * and how the error stream is kept.
 */
#include "runtimes/claude/claude_output_reader.hpp"

#include <condition_variable>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "fake_claude_fixture.hpp"
#include "ipc/event_hub.hpp"
#include "support/async_support.hpp"

namespace tavrin_vazi_lib {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tavrin_test::run_task;

// One delivery as the sink saw it. For "claude-events" the payload is an array of records, for
// "claude-event" a single record.
struct Sent {
    std::string event;
    json payload;
};

// All that a test inspects after a run, copied out so that it stays valid when the fake and its
// turn are gone.
struct ReaderRun {
    std::vector<Sent> sent;
    ClaudeReadingEnd end;
    std::string stderr_tail;
    bool context_summary_supported = false;
    std::vector<std::string> relayed_messages; // compact text of each message, in order
};

// Has no "index" or "delta" member, so it is batched but not joined with its neighbours. Tests
// that count records rely on this.
json stream_delta(int n)
{
    return { { "type", "stream_event" }, { "event", { { "type", "content_block_delta" }, { "n", n } } } };
}

// Plays one scenario to its end and returns what was relayed. The default line cap is 64 MiB, and
// tests of the cap pass a small one.
ReaderRun read_all(std::vector<json> scenario, std::size_t max_line_bytes = 64u << 20)
{
    // The folder is declared outside the coroutine, which refers to it. That holds because
    // run_task does not return before the coroutine is done.
    tavrin_test::TempDir folder;
    return run_task([&]() -> asio::awaitable<ReaderRun> {
        auto fake = co_await tavrin_test::start_fake_claude(folder.path(), scenario, 2000ms, max_line_bytes);
        ReaderRun run;
        std::mutex sent_mutex;
        ClaudeOutputReaderInput input;
        input.sink = [&](std::string_view event, json payload) {
            // The lock lets deliveries arrive from more than one thread. The list is read without
            // it once the reading has ended.
            std::lock_guard lock(sent_mutex);
            run.sent.push_back({ std::string(event), std::move(payload) });
        };
        input.thread_id = "thread";
        input.turn_id = fake.turn->turn_id;
        input.turn = fake.turn;
        input.stderr_tail = make_claude_stderr_tail();
        input.idle_check = 200ms;
        // The reader is moved into the input, so the fake can't be read through it a second time.
        input.reader = std::move(fake.reader);
        run.end = co_await read_claude_output_lines(input);
        run.context_summary_supported = fake.turn->context_summary_supported.load();
        auto tail = co_await input.stderr_tail->lock();
        run.stderr_tail = tail->text;
        // Releases the lock before the next await, so stopping the turn can't be held up by code
        // that also wants the tail.
        tail.unlock();
        auto stopped = co_await fake.turn->cut_off();
        EXPECT_TRUE(stopped);
        // Flattens both event kinds into one list in delivery order. The order can then be checked
        // without depending on how lines were grouped into batches.
        for (const auto& sent : run.sent) {
            if (sent.event == "claude-event")
                run.relayed_messages.push_back(sent.payload["message"].dump());
            else
                for (const auto& record : sent.payload)
                    run.relayed_messages.push_back(record["message"].dump());
        }
        co_return run;
    }());
}

TEST(ClaudeOutputReader, relays_in_claude_order_with_deltas_batched_before_each_single_event)
{
    json assistant = { { "type", "assistant" }, { "message", { { "id", "m1" } } } };
    json cancel = { { "type", "control_cancel_request" }, { "request_id", "r1" } };
    // The single assistant message forces out the two deltas before it, giving a batch of two and
    // then a single event. The third delta is likewise sent before the diagnostic that follows it.
    auto run = read_all({ { { "print", stream_delta(1) } }, { { "print", stream_delta(2) } }, { { "print", assistant } },
        { { "print", stream_delta(3) } }, { { "raw", "not json" } }, { { "raw", "" } }, { { "print", cancel } }, { { "exit", 0 } } });

    EXPECT_EQ(run.end.cause, ClaudeReadingEnd::Cause::OutputEnded);
    EXPECT_FALSE(run.end.output_failed);
    // A line that is not JSON is reported at its place in the order instead of being dropped. An
    // empty line is reported too, with nothing after the colon.
    std::vector<std::string> expected { stream_delta(1).dump(), stream_delta(2).dump(), assistant.dump(), stream_delta(3).dump(),
        R"({"message":"Claude Zedi sent output Tavrin Zedi could not parse: not json","type":"brenvolt_diagnostic"})",
        R"({"message":"Claude Zedi sent output Tavrin Zedi could not parse: ","type":"brenvolt_diagnostic"})", cancel.dump() };
    EXPECT_EQ(run.relayed_messages, expected);
    ASSERT_GE(run.sent.size(), 2u);
    EXPECT_EQ(run.sent[0].event, "claude-events");
    EXPECT_EQ(run.sent[0].payload.size(), 2u);
    EXPECT_EQ(run.sent[0].payload[0]["threadId"], "thread");
    EXPECT_EQ(run.sent[0].payload[0]["turnId"], "turn-1");
    EXPECT_EQ(run.sent[1].event, "claude-event");
    // The error tail trims its lines, so the entry for the empty line ends at the colon, while the
    // relayed diagnostic keeps its trailing space.
    EXPECT_EQ(run.stderr_tail, "Unparseable Claude Zedi output: not json\nUnparseable Claude Zedi output:");
}

TEST(ClaudeOutputReader, a_burst_of_deltas_goes_out_in_batches_of_128)
{
    // The 300 deltas need at least three batches under the cap, for instance 128, 128 and 44. The
    // pause lets a last, partly filled batch go out before the exit.
    auto run = read_all({ { { "burst", { { "count", 300 }, { "line", stream_delta(0) } } } }, { { "sleep_ms", 300 } }, { { "exit", 0 } } });
    std::size_t total = 0;
    for (const auto& sent : run.sent) {
        EXPECT_EQ(sent.event, "claude-events");
        EXPECT_LE(sent.payload.size(), 128u);
        total += sent.payload.size();
    }
    // How the lines fall into batches below the cap depends on the 25 ms batch timer, so
    // only the cap and the count are fixed.
    EXPECT_EQ(total, 300u);
}

struct FailureCase {
    const char* name;
    std::vector<json> scenario;
    // A fragment the diagnostic must contain, so the rest of its wording may change without
    // failing the test.
    const char* diagnostic_part;
};

TEST(ClaudeOutputReader, unreadable_output_ends_the_reading_with_a_diagnostic)
{
    const std::vector<FailureCase> cases = {
        { "invalid UTF-8", { { { "print", stream_delta(1) } }, { { "raw_hex", "fffe0a" } }, { { "print", stream_delta(2) } } }, "UTF-8" },
        { "over the line cap", { { { "print", stream_delta(1) } }, { { "bytes", 300000 } }, { { "raw", "" } } }, "without a line break" },
    };
    for (const auto& test : cases) {
        auto run = read_all(test.scenario, 65536);
        EXPECT_EQ(run.end.cause, ClaudeReadingEnd::Cause::ReadFailed) << test.name;
        EXPECT_TRUE(run.end.output_failed) << test.name;
        ASSERT_EQ(run.relayed_messages.size(), 2u) << test.name; // the first delta, then the diagnostic
        auto last = json::parse(run.relayed_messages.back());
        EXPECT_EQ(last["type"], "brenvolt_diagnostic");
        auto message = last["message"].get<std::string>();
        EXPECT_TRUE(message.starts_with("Could not read Claude Zedi output: ")) << message;
        EXPECT_NE(message.find(test.diagnostic_part), std::string::npos) << message;
    }
}

// The forked child keeps the output pipe open for 20 seconds, so end-of-file would come far too
// late. The reader has to notice the exit of the process itself, and this end carries the exit
// status.
TEST(ClaudeOutputReader, notices_the_exit_while_a_descendant_holds_the_output)
{
    auto run = read_all({ { { "fork_holding_stdout_ms", 20000 } }, { { "print", stream_delta(1) } }, { { "exit", 7 } } });
    EXPECT_EQ(run.end.cause, ClaudeReadingEnd::Cause::ProcessExited);
    ASSERT_TRUE(run.end.exit_status);
    EXPECT_EQ(*run.end.exit_status, (process::ExitStatus { process::ExitStatus::Kind::Exited, 7 }));
    EXPECT_EQ(run.relayed_messages.size(), 1u);
}

// Nobody else holds the pipe here, so a kill closes it and looks to the reader like an ordinary
// end of output, not a read failure.
TEST(ClaudeOutputReader, a_killed_claude_ends_the_output)
{
    auto run = read_all({ { { "print", stream_delta(1) } }, { { "signal", 9 } } });
    EXPECT_EQ(run.end.cause, ClaudeReadingEnd::Cause::OutputEnded);
    EXPECT_EQ(run.relayed_messages.size(), 1u);
}

TEST(ClaudeOutputReader, the_init_version_decides_context_summaries)
{
    // Support starts at 2.1.257, and 2.2.0 shows that the parts are compared in order of weight. A
    // suffix, a number instead of text and a missing version all count as unsupported.
    for (auto [version, supported] : std::vector<std::pair<json, bool>> {
             { "2.1.256", false }, { "2.1.257", true }, { "2.2.0", true }, { "2.1.257-beta", false }, { 2, false }, { nullptr, false } }) {
        json init = { { "type", "system" }, { "subtype", "init" } };
        // The null case leaves the member out altogether instead of sending a null.
        if (!version.is_null())
            init["claude_code_version"] = version;
        EXPECT_EQ(claude_init_supports_context_summary(init), supported) << version.dump();
    }
    // Sends the message through the reader as well, to show that the result reaches the flag on
    // the turn and not just the helper's return value.
    json init = { { "type", "system" }, { "subtype", "init" }, { "claude_code_version", "2.1.328" } };
    auto run = read_all({ { { "print", init } }, { { "exit", 0 } } });
    EXPECT_TRUE(run.context_summary_supported);
}


// Builds a full delta line. The uuid is made from the text, so a test can tell which original line
// a joined record was taken from.
json text_delta(const std::string& kind, int index, const std::string& text, json parent = nullptr)
{
    std::string member = kind == "text_delta" ? "text" : "thinking";
    return { { "type", "stream_event" },
        { "event", { { "type", "content_block_delta" }, { "index", index }, { "delta", { { "type", kind }, { member, text } } } } },
        { "parent_tool_use_id", std::move(parent) }, { "session_id", "s-1" }, { "uuid", "u-" + text } };
}

/// Whose stream a relayed delta belongs to, and its text; nothing for other messages.
std::optional<std::pair<std::string, std::string>> delta_key_and_text(const json& message)
{
    const auto& event = message.value("event", json::object());
    // The event must have exactly three members. With one more, joining could lose data, and with
    // fewer, as in stream_delta, it is not a text delta.
    if (message.value("type", "") != "stream_event" || event.value("type", "") != "content_block_delta" || event.size() != 3)
        return std::nullopt;
    const auto& delta = event["delta"];
    std::string member = delta.value("type", "") == "text_delta" ? "text" : "thinking";
    // The same strictness one level down: an extra member such as the one in odd_delta takes the
    // line out of joining.
    if (delta.size() != 2 || !delta.contains(member))
        return std::nullopt;
    // Kind, block index and parent together name a run, for example text_delta/0/null. A parent id
    // is dumped with its quotes, so it can't be confused with a null parent.
    std::string key = delta["type"].get<std::string>() + "/" + event["index"].dump() + "/" + message["parent_tool_use_id"].dump();
    return std::pair { key, delta[member].get<std::string>() };
}

TEST(ClaudeOutputReader, runs_of_text_deltas_of_one_block_travel_as_one_record)
{
    // Looks like a text delta of the same block but has one member more, so it must arrive
    // unchanged and split the run around it.
    json odd_delta = text_delta("text_delta", 0, "as it stands");
    odd_delta["event"]["delta"]["extra"] = true;
    json assistant = { { "type", "assistant" }, { "message", { { "id", "m1" } } } };
    std::vector<json> lines { text_delta("text_delta", 0, "Hel"), text_delta("text_delta", 0, "lo \"you\"\n"),
        text_delta("thinking_delta", 1, "a"), text_delta("thinking_delta", 1, "b"), text_delta("text_delta", 0, "!"),
        text_delta("text_delta", 0, "x", "tool-1"), text_delta("text_delta", 0, "y", "tool-1"), odd_delta,
        text_delta("text_delta", 0, "z"), text_delta("text_delta", 0, "é"), assistant };
    // One write, so that the lines reach the reader together.
    std::string block;
    for (const auto& line : lines)
        block += line.dump() + "\n";
    // The scenario's "raw" step ends its text with a line break of its own. Keeping the last one
    // here would add an empty line and with it a diagnostic.
    block.pop_back();
    auto run = read_all({ { { "raw", block } }, { { "exit", 0 } } });

    // What the page makes of it: each run's text joined, in order, and everything else as it was.
    std::vector<std::string> folded;
    // Empty after anything that is not a plain delta, so the "y" before odd_delta and the "z"
    // after it can't run together.
    std::optional<std::string> last_key;
    for (const auto& relayed : run.relayed_messages) {
        auto message = json::parse(relayed);
        auto delta = delta_key_and_text(message);
        // Joins across batch borders as well, which makes the expected list independent of where
        // the batch timer happened to cut.
        if (delta && delta->first == last_key)
            folded.back() += delta->second;
        else
            folded.push_back(delta ? delta->first + ":" + delta->second : relayed);
        last_key = delta ? std::optional(delta->first) : std::nullopt;
    }
    // The first two deltas give Hello "you" with its line break. The "!" starts a new entry,
    // although its block is the same, because thinking deltas came between.
    std::vector<std::string> expected { "text_delta/0/null:Hello \"you\"\n", "thinking_delta/1/null:ab", "text_delta/0/null:!",
        "text_delta/0/\"tool-1\":xy", odd_delta.dump(), "text_delta/0/null:zé", assistant.dump() };
    EXPECT_EQ(folded, expected);

    // Within one batch, neighbours of the same run were joined; a joined record is its first
    // line with the run's text.
    for (const auto& sent : run.sent) {
        if (sent.event != "claude-events")
            continue;
        // Starts at 1 to compare each record with the one before it. Two neighbours with the same
        // key in one batch would mean that a join was missed.
        for (std::size_t i = 1; i < sent.payload.size(); ++i) {
            auto before = delta_key_and_text(sent.payload[i - 1]["message"]);
            auto after = delta_key_and_text(sent.payload[i]["message"]);
            EXPECT_FALSE(before && after && before->first == after->first) << sent.payload.dump();
        }
        for (const auto& record : sent.payload) {
            // The joined text exists only if both halves fell into the same batch, so the check is
            // conditional. When they did, the record keeps the uuid of the "Hel" line.
            if (record["message"]["event"]["delta"].value("text", "") == "Hello \"you\"\n") {
                EXPECT_EQ(record["message"]["uuid"], "u-Hel");
                EXPECT_EQ(record["message"]["session_id"], "s-1");
            }
        }
    }
}

/// A page that takes one delivery in at a time, slowly, as a busy web view would.
struct SlowPage {
    // Guards the queue, the largest size and the closed flag. The taken_in list needs no lock, as
    // the page thread alone fills it and the test reads it after joining.
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::pair<std::string, std::function<void()>>> queue;
    std::vector<std::string> taken_in;
    // The biggest single delivery in bytes. The test uses it as the allowed overshoot, since a
    // limit is noticed only once a delivery has crossed it.
    std::size_t largest = 0;
    bool closed = false;

    void deliver(std::string item, std::function<void()> taken)
    {
        std::lock_guard lock(mutex);
        largest = std::max(largest, item.size());
        queue.emplace_back(std::move(item), std::move(taken));
        arrived.notify_one();
    }

    void run()
    {
        for (;;) {
            std::unique_lock lock(mutex);
            arrived.wait(lock, [&] { return closed || !queue.empty(); });
            // The wait ends with an empty queue only after close(), so everything already
            // delivered is still taken in before the thread leaves.
            if (queue.empty())
                return;
            auto [item, taken] = std::move(queue.front());
            queue.pop_front();
            // Unlocks before the sleep and the callback. Deliveries can go on meanwhile, and a
            // callback that led straight to deliver() would not deadlock on this mutex.
            lock.unlock();
            std::this_thread::sleep_for(20ms);
            taken_in.push_back(std::move(item));
            // Tells the hub that this delivery is done, after the delay, so that the backlog
            // shrinks at the page's pace.
            taken();
        }
    }

    void close()
    {
        std::lock_guard lock(mutex);
        closed = true;
        arrived.notify_one();
    }
};

TEST(ClaudeOutputReader, a_page_that_falls_behind_holds_the_reading_back_and_gets_every_word_in_order)
{
    // The words alone come to 198,890 bytes, about twelve times the backlog limit of 16,384, so a
    // reader that did not wait would show clearly in the peak.
    constexpr std::size_t words = 30'000;
    constexpr std::size_t backlog_limit = 16 * 1024;
    tavrin_test::TempDir folder;
    SlowPage page;
    std::thread page_thread([&] { page.run(); });
    std::atomic<std::size_t> peak { 0 };
    EventHub hub([&](std::string, std::string item, std::function<void()> taken) { page.deliver(std::move(item), std::move(taken)); },
        backlog_limit);
    hub.listen("main", "claude-events", {}, 1);
    hub.listen("main", "claude-event", {}, 2);
    auto note_peak = [&] {
        std::size_t now = hub.backlog();
        // Raises the peak without a lock. A failed exchange loads the current peak into seen, and
        // the loop ends once the value is stored or another thread has recorded a higher one.
        for (std::size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
    };

    // Built outside the coroutine: g++ 12 mishandles braced lists inside them.
    std::vector<json> scenario { { { "numbered", { { "count", words } } } }, { { "exit", 0 } } };
    auto end = run_task([&]() -> asio::awaitable<ClaudeReadingEnd> {
        auto fake = co_await tavrin_test::start_fake_claude(folder.path(), scenario);
        ClaudeOutputReaderInput input;
        // Both sinks feed the same hub, one with JSON values and one with ready-made text, and
        // each notes the backlog right after its delivery.
        input.sink = [&](std::string_view event, json payload) {
            hub.emit(event, payload);
            note_peak();
        };
        input.text_sink = [&](std::string_view event, std::string payload) {
            hub.emit_text(event, payload);
            note_peak();
        };
        // This is the brake: the reader awaits the hub here, and without it the backlog would grow
        // as fast as Claude writes.
        input.pace = [&] { return hub.wait_for_pages(); };
        input.thread_id = "thread";
        input.turn_id = fake.turn->turn_id;
        input.turn = fake.turn;
        input.stderr_tail = make_claude_stderr_tail();
        input.idle_check = 5000ms;
        input.reader = std::move(fake.reader);
        auto read = co_await read_claude_output_lines(input);
        auto stopped = co_await fake.turn->cut_off();
        EXPECT_TRUE(stopped);
        co_return read;
    }());
    // Closed after the reading has ended, so nothing arrives later. The join then waits for the
    // queue to drain and makes taken_in readable from this thread.
    page.close();
    page_thread.join();

    EXPECT_EQ(end.cause, ClaudeReadingEnd::Cause::OutputEnded);
    // The reader never ran further ahead of the page than the limit and the delivery that crossed it.
    EXPECT_LE(peak.load(), backlog_limit + page.largest);
    std::string text;
    for (const auto& taken : page.taken_in) {
        auto item = json::parse(taken);
        ASSERT_EQ(item["event"], "claude-events");
        for (const auto& record : item["payload"]) {
            text += record["message"]["event"]["delta"]["text"].get<std::string>();
        }
    }
    // Rebuilds the numbered text as "w0 w1 w2 " and so on, so a lost, doubled or swapped word
    // shows as a difference.
    std::string expected;
    for (std::size_t i = 0; i < words; ++i)
        expected += "w" + std::to_string(i) + " ";
    EXPECT_EQ(text.size(), expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of almost 200,000
    // bytes.
    EXPECT_TRUE(text == expected);
}


TEST(ClaudeStderrReader, keeps_trimmed_non_blank_lines_up_to_the_limit)
{
    tavrin_test::TempDir folder;
    auto kept = run_task([&]() -> asio::awaitable<std::string> {
        // Two of the four lines are blank, one with spaces and one empty. They must leave no
        // trace, not even an empty line between the two warnings.
        std::vector<json> scenario = { { { "stderr", "  first warning  " } }, { { "stderr", "     " } }, { { "stderr", "" } },
            { { "stderr", "second" } }, { { "exit", 0 } } };
        auto fake = co_await tavrin_test::start_fake_claude(folder.path(), scenario);
        auto tail = make_claude_stderr_tail();
        co_await claude_stderr_reader(std::move(*fake.standard_error), tail);
        auto held = co_await tail->lock();
        co_return held->text;
    }());
    EXPECT_EQ(kept, "first warning\nsecond");

    auto bounded = run_task([]() -> asio::awaitable<std::string> {
        auto tail = make_claude_stderr_tail();
        // Five lines of 10,000 bytes make 50,000, about three times what is kept, so the limit has
        // to cut into the text.
        std::string line(10'000, 'e');
        for (int i = 0; i < 5; ++i)
            co_await append_claude_stderr_line(*tail, line);
        auto held = co_await tail->lock();
        // Reads through tail() instead of the text member used above, since this part checks the
        // bounded result of 16,384 bytes.
        co_return held->tail();
    }());
    EXPECT_EQ(bounded.size(), 16'384u);
}
}
}
