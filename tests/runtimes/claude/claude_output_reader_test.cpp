#include "runtimes/claude/claude_output_reader.hpp"

#include <gtest/gtest.h>

#include "fake_claude_fixture.hpp"
#include "support/async_support.hpp"

namespace tavrin_vazi_lib {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tavrin_test::run_task;

struct Sent {
    std::string event;
    json payload;
};

struct ReaderRun {
    std::vector<Sent> sent;
    ClaudeReadingEnd end;
    std::string stderr_tail;
    bool context_summary_supported = false;
    std::vector<std::string> relayed_messages; // compact text of each message, in order
};

json stream_delta(int n)
{
    return { { "type", "stream_event" }, { "event", { { "type", "content_block_delta" }, { "n", n } } } };
}

ReaderRun read_all(std::vector<json> scenario, std::size_t max_line_bytes = 64u << 20)
{
    tavrin_test::TempDir folder;
    return run_task([&]() -> asio::awaitable<ReaderRun> {
        auto fake = co_await tavrin_test::start_fake_claude(folder.path(), scenario, 2000ms, max_line_bytes);
        ReaderRun run;
        std::mutex sent_mutex;
        ClaudeOutputReaderInput input;
        input.sink = [&](std::string_view event, json payload) {
            std::lock_guard lock(sent_mutex);
            run.sent.push_back({ std::string(event), std::move(payload) });
        };
        input.thread_id = "thread";
        input.turn_id = fake.turn->turn_id;
        input.turn = fake.turn;
        input.stderr_tail = make_claude_stderr_tail();
        input.idle_check = 200ms;
        input.reader = std::move(fake.reader);
        run.end = co_await read_claude_output_lines(input);
        run.context_summary_supported = fake.turn->context_summary_supported.load();
        auto tail = co_await input.stderr_tail->lock();
        run.stderr_tail = tail->text;
        tail.unlock();
        auto stopped = co_await fake.turn->cut_off();
        EXPECT_TRUE(stopped);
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
    auto run = read_all({ { { "print", stream_delta(1) } }, { { "print", stream_delta(2) } }, { { "print", assistant } },
        { { "print", stream_delta(3) } }, { { "raw", "not json" } }, { { "raw", "" } }, { { "print", cancel } }, { { "exit", 0 } } });

    EXPECT_EQ(run.end.cause, ClaudeReadingEnd::Cause::OutputEnded);
    EXPECT_FALSE(run.end.output_failed);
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
    EXPECT_EQ(run.stderr_tail, "Unparseable Claude Zedi output: not json\nUnparseable Claude Zedi output:");
}

TEST(ClaudeOutputReader, a_burst_of_deltas_goes_out_in_batches_of_128)
{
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

TEST(ClaudeOutputReader, notices_the_exit_while_a_descendant_holds_the_output)
{
    auto run = read_all({ { { "fork_holding_stdout_ms", 20000 } }, { { "print", stream_delta(1) } }, { { "exit", 7 } } });
    EXPECT_EQ(run.end.cause, ClaudeReadingEnd::Cause::ProcessExited);
    ASSERT_TRUE(run.end.exit_status);
    EXPECT_EQ(*run.end.exit_status, (process::ExitStatus { process::ExitStatus::Kind::Exited, 7 }));
    EXPECT_EQ(run.relayed_messages.size(), 1u);
}

TEST(ClaudeOutputReader, a_killed_claude_ends_the_output)
{
    auto run = read_all({ { { "print", stream_delta(1) } }, { { "signal", 9 } } });
    EXPECT_EQ(run.end.cause, ClaudeReadingEnd::Cause::OutputEnded);
    EXPECT_EQ(run.relayed_messages.size(), 1u);
}

TEST(ClaudeOutputReader, the_init_version_decides_context_summaries)
{
    for (auto [version, supported] : std::vector<std::pair<json, bool>> {
             { "2.1.256", false }, { "2.1.257", true }, { "2.2.0", true }, { "2.1.257-beta", false }, { 2, false }, { nullptr, false } }) {
        json init = { { "type", "system" }, { "subtype", "init" } };
        if (!version.is_null())
            init["claude_code_version"] = version;
        EXPECT_EQ(claude_init_supports_context_summary(init), supported) << version.dump();
    }
    json init = { { "type", "system" }, { "subtype", "init" }, { "claude_code_version", "2.1.328" } };
    auto run = read_all({ { { "print", init } }, { { "exit", 0 } } });
    EXPECT_TRUE(run.context_summary_supported);
}


TEST(ClaudeStderrReader, keeps_trimmed_non_blank_lines_up_to_the_limit)
{
    tavrin_test::TempDir folder;
    auto kept = run_task([&]() -> asio::awaitable<std::string> {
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
        std::string line(10'000, 'e');
        for (int i = 0; i < 5; ++i)
            co_await append_claude_stderr_line(*tail, line);
        auto held = co_await tail->lock();
        co_return held->tail();
    }());
    EXPECT_EQ(bounded.size(), 16'384u);
}
}
}
