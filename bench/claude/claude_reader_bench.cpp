// Throughput and latency of a Claude turn's output: the fake claude prints stream deltas
// among assistant and system lines; the turn reader relays them into the event hub with
// one counting listener. Beside it, the floor: the line reader and batcher alone on the
// same bytes into a counting sink. Then a lone delta's delay from its write to the hub.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "ipc/event_hub.hpp"
#include "runtimes/claude/claude_turn_reader.hpp"
#include "runtimes/common/runtime_line_reader.hpp"

namespace asio = boost::asio;
using namespace tavrin_vazi_lib;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Shared by both runs, so the size of the reads cannot explain a difference between them.
constexpr std::size_t read_buffer = 65'536;

// The result of one run. hub_bytes stays 0 for the floor, which has no hub.
struct Counts {
    // Counts payloads handed to a sink, not lines: one payload may carry a whole batch.
    std::size_t events = 0;
    std::size_t hub_bytes = 0;
    double seconds = 0;
};

// Built outside the coroutines: g++ 12 miscompiles braced lists inside them.
std::filesystem::path write_scenario(const std::filesystem::path& folder, const std::string& name, const json& first)
{
    // The result line closes the turn, whatever the first step printed before it.
    json last = { { "print", { { "type", "result" }, { "subtype", "success" }, { "is_error", false }, { "num_turns", 1 }, { "result", "done" },
        { "session_id", "5f0c3b7e-2a41-4c51-9d0e-7b1f2a9c3d10" } } } };
    auto path = folder / name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a child is started on it.
    std::ofstream(path) << first.dump() << "\n" << last.dump() << "\n";
    return path;
}

// The scenario reaches the fake through its environment. The turn needs a pipe as input because it
// takes the child's stdin; the floor writes nothing and gets none.
process::Command fake_command(const std::filesystem::path& scenario, bool with_input)
{
    process::Command command(FAKE_CLAUDE, { "--output-format", "stream-json" });
    command.env("FAKE_CLAUDE_SCENARIO", scenario.string());
    command.standard_input = with_input ? process::Stdio::Pipe : process::Stdio::Null;
    return command;
}

// Used by the floor and the turn alike, so both readers work under the same limits.
RuntimeLineReader::Limits reader_limits()
{
    RuntimeLineReader::Limits limits;
    limits.watch_exit = false;
    return limits;
}

/// The landed line reader and batcher, each line kept as text: the floor.
asio::awaitable<Counts> floor_run(std::filesystem::path scenario, std::size_t& bytes, std::size_t& lines)
{
    auto child = process::Child::spawn(fake_command(scenario, false), co_await asio::this_coro::executor);
    // The pipe is taken out before the child is moved into its shared holder on the next line.
    auto output = std::move(*child->take_stdout());
    auto shared = SharedChild::make(std::move(*child));
    RuntimeLineReader reader(std::move(output), shared, read_buffer, reader_limits());
    Counts counts;
    ProviderEventStream stream([&](std::string_view, json) { ++counts.events; }, "claude-events", "claude-event");
    auto begin = Clock::now();
    // The reader gives the line without its newline, so one byte is added back to count the real
    // output. Lines become plain JSON strings and are not parsed, which keeps the cost of parsing
    // out of the floor.
    co_await forward_runtime_lines(reader, stream, [&](std::string&& line) -> std::optional<json> {
        bytes += line.size() + 1;
        ++lines;
        return json(std::move(line));
    });
    counts.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // Reaps the child after the clock has stopped, so its exit is not part of the throughput.
    auto process = co_await shared->lock();
    co_await process->wait();
    co_return counts;
}

/// One whole turn through the turn reader into the event hub. `on_payload` sees every
/// payload after the hub delivered it.
asio::awaitable<Counts> turn_run(std::filesystem::path scenario, std::function<void(std::string_view, const json&)> on_payload)
{
    auto executor = co_await asio::this_coro::executor;
    auto child = process::Child::spawn(fake_command(scenario, true), executor);
    // All three pipes are taken here, before the child moves into the shared holder that the turn
    // and the line reader both use.
    auto input_pipe = child->take_stdin();
    auto output = std::move(*child->take_stdout());
    auto error = std::move(*child->take_stderr());
    std::optional<std::uint32_t> pid;
    if (auto id = child->id())
        pid = static_cast<std::uint32_t>(*id);
    auto shared = SharedChild::make(std::move(*child));
    auto turn = std::make_shared<ClaudeTurn>("turn-1", std::nullopt, shared, pid, std::move(input_pipe), std::chrono::milliseconds(2000));
    auto state = std::make_shared<ClaudeState>();
    {
        // The inner scope releases the lock before the reader starts, as the reader is given this
        // same state. The key has to match the thread_id set in the input below.
        auto turns = co_await state->turns.lock();
        (*turns)["thread"] = turn;
    }

    Counts counts;
    // Stands in for the window: it only adds up the size of what the hub would deliver.
    EventHub hub([&](std::string, std::string item) { counts.hub_bytes += item.size(); });
    // One listener for each of the two event names, the batched and the single one.
    hub.listen("main", "claude-events", EventTarget {}, 1);
    hub.listen("main", "claude-event", EventTarget {}, 2);

    ClaudeTurnReaderInput input;
    input.reader = std::make_unique<RuntimeLineReader>(std::move(output), shared, read_buffer, reader_limits());
    input.thread_id = "thread";
    input.turn_id = turn->turn_id;
    input.boundary.command_id = "prompt";
    input.boundary.started = true;
    input.permission = "ask";
    input.turn = turn;
    input.stderr_tail = make_claude_stderr_tail();
    // Reads the error output while the turn runs; a child whose stderr pipe fills up would block
    // and never finish its output.
    input.stderr_reader = SpawnedTask::spawn(executor, claude_stderr_reader(std::move(error), input.stderr_tail));
    input.state = state;
    // Both sinks refer to locals of this coroutine. They stay valid because the reader is awaited
    // to its end before the coroutine returns.
    input.sink = [&](std::string_view event, json payload) {
        ++counts.events;
        hub.emit(event, payload);
        if (on_payload)
            on_payload(event, payload);
    };
    // As the application wires it: batches travel as text straight into the hub.
    input.text_sink = [&](std::string_view event, std::string payload) {
        ++counts.events;
        hub.emit_text(event, payload);
        // The text is parsed back only for a caller that wants to look at it, so the throughput
        // runs, which pass no callback, do not pay for it.
        if (on_payload)
            on_payload(event, json::parse(payload));
    };
    auto begin = Clock::now();
    co_await run_claude_turn_reader(std::move(input));
    counts.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    co_return counts;
}

template<typename T>
T run(asio::awaitable<T> task)
{
    return asio::co_spawn(AsyncRuntime::shared().executor(), std::move(task), asio::use_future).get();
}

// Returns 0 for no samples. The index is cut, not rounded: 600 samples give 299 for 0.5, 593 for
// 0.99 and 599, the largest, for 1.0.
double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fmt::print(stderr, "usage: claude_reader_bench SCRATCH_FOLDER [DELTAS]\n");
        return 2;
    }
    // Writing to a child that has already gone then gives an error to handle instead of ending the
    // benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    std::filesystem::path folder = argv[1];
    // The count sizes both the flood and the numbered run; the paced run keeps its fixed 600
    // deltas.
    std::size_t deltas = argc > 2 ? std::stoul(argv[2]) : 1'000'000;
    json flood = { { "flood", { { "count", deltas }, { "every", 100 } } } };
    json paced = { { "paced", { { "count", 600 }, { "gap_us", 5'000 } } } };
    auto flood_scenario = write_scenario(folder, "flood.jsonl", flood);
    auto paced_scenario = write_scenario(folder, "paced.jsonl", paced);

    // Filled by the floor run only. The turn reader gets the same scenario, so the figures hold
    // for it as well.
    std::size_t bytes = 0;
    std::size_t lines = 0;
    auto floor = run(floor_run(flood_scenario, bytes, lines));
    auto reader = run(turn_run(flood_scenario, {}));

    // The flood of the window benchmark (numbered words, a blank line every 40) through the turn
    // reader into the hub with no page: the floor of that benchmark's throughput.
    json numbered = { { "numbered", { { "count", deltas }, { "paragraph", 40 } } } };
    auto numbered_scenario = write_scenario(folder, "numbered.jsonl", numbered);
    auto alone = run(turn_run(numbered_scenario, {}));

    // Written on the runtime while this thread is blocked in run, and read only after that has
    // returned.
    std::vector<double> delays;
    run(turn_run(paced_scenario, [&](std::string_view event, const json& payload) {
        if (event != "claude-events")
            return;
        // Read once per batch, so all its records share one arrival time and the oldest shows the
        // longest delay. The difference has a meaning only if writtenNs comes from the same steady
        // clock in the other process. Nanoseconds become milliseconds: 2,500,000 gives 2.5.
        auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        for (const auto& record : payload)
            delays.push_back(static_cast<double>(now - record["message"]["event"]["writtenNs"].get<long long>()) / 1e6);
    }));

    // Takes lines and bytes from the floor run and only the time from its argument. A million
    // lines in 0.5 s print as 2000 k events/s.
    auto line = [&](const char* name, const Counts& c) {
        fmt::print("{:<44} {:>9} lines  {:>8.0f} k events/s  {:>7.1f} MB/s  ({} page events)\n", name, lines,
            lines / c.seconds / 1e3, bytes / c.seconds / 1e6, c.events);
    };
    fmt::print("{} stream deltas, an assistant and a system line after every 100; {:.1f} MB of output\n", deltas, bytes / 1e6);
    line("floor: line reader + batcher", floor);
    line("turn reader -> event hub (1 listener)", reader);
    // Both runs handle the same lines, so the floor's throughput over the reader's equals the
    // reader's time over the floor's. Above 1 means the turn reader is slower.
    fmt::print("floor / turn reader: {:.2f}x   (hub deliveries: {:.1f} MB)\n", reader.seconds / floor.seconds, reader.hub_bytes / 1e6);
    // Divides the number of deltas, not the line count of the flood, because this run had a
    // scenario of its own.
    fmt::print("floor: turn reader alone, numbered words {:>9} lines  {:>8.0f} k lines/s  ({} page events)\n", deltas, deltas / alone.seconds / 1e3, alone.events);
    // The gap of 5,000 microseconds is what makes 200 deltas a second.
    fmt::print("lone delta (200/s): delay write -> hub p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms ({} deltas)\n",
        percentile(delays, 0.5), percentile(delays, 0.99), percentile(delays, 1.0), delays.size());
    return 0;
}
