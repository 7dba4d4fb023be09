// Throughput and latency of runtime output reading: a fake runtime writes JSON lines, the
// line reader and batcher deliver them into a counting sink. Prints, in one run, the
// figures through the reader and batcher, the floor (the same bytes read from a pipe with
// no parsing), and the delay from a line's write to its batch's delivery at a low rate.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "runtimes/common/runtime_line_reader.hpp"

namespace asio = boost::asio;
using namespace tavrin_vazi_lib;
using Clock = std::chrono::steady_clock;

namespace {

// The figures of one run. messages counts records, bytes includes their newlines, and events
// counts the calls made to the batch sink; a run without a sink, such as the pipe floor, leaves
// events at 0.
struct Counts {
    std::size_t messages = 0;
    std::size_t bytes = 0;
    std::size_t events = 0;
    double seconds = 0;
};

// Built outside the coroutines: g++ 12 miscompiles braced lists inside them.
process::Command flood_command(long count)
{
    process::Command command(TAVRIN_BENCH_WRITER);
    command.arg("flood").arg(std::to_string(count));
    return command;
}

// The writer's paced mode takes both numbers and exits with code 2 when one is absent. The gap is
// in microseconds.
process::Command paced_command(long count, long gap_us)
{
    process::Command command(TAVRIN_BENCH_WRITER);
    command.arg("paced").arg(std::to_string(count)).arg(std::to_string(gap_us));
    return command;
}

asio::awaitable<Counts> through_reader(long count, bool parse)
{
    auto child = process::Child::spawn(flood_command(count), co_await asio::this_coro::executor);
    // The output pipe is taken out of the child before the child itself is moved into the shared
    // handle.
    auto output = std::move(*child->take_stdout());
    auto shared = SharedChild::make(std::move(*child));
    // The same 65'536 as the floor's read buffer.
    RuntimeLineReader reader(std::move(output), shared, 65'536);
    Counts counts;
    // The payload is a batch of records, so its size is added to messages while the call itself
    // counts as one event.
    ProviderEventStream stream([&](std::string_view, nlohmann::json payload) {
        counts.messages += payload.size();
        ++counts.events;
    }, "codex-events", "codex-event");
    auto begin = Clock::now();
    auto make_record = [&](std::string&& line) -> std::optional<nlohmann::json> {
        // The added 1 stands for the newline that ended the line, which keeps the total comparable
        // with the floor's raw byte count.
        counts.bytes += line.size() + 1;
        if (parse)
            return nlohmann::json::parse(line);
        // Without parsing, the line becomes a JSON string, so the batcher still handles one JSON
        // value per line and the two runs differ only by the parse.
        return nlohmann::json(std::move(line));
    };
    co_await forward_runtime_lines(reader, stream, make_record);
    counts.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    co_return counts;
}

asio::awaitable<Counts> floor_read(long count)
{
    auto child = process::Child::spawn(flood_command(count), co_await asio::this_coro::executor);
    auto output = std::move(*child->take_stdout());
    Counts counts;
    std::vector<char> buffer(65'536);
    auto begin = Clock::now();
    for (;;) {
        boost::system::error_code error;
        // redirect_error turns the end of the pipe into an error code instead of an exception.
        // Bytes and newlines are added before that code is looked at, so data that came with it
        // still counts.
        std::size_t got = co_await output.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        counts.bytes += got;
        counts.messages += static_cast<std::size_t>(std::count(buffer.data(), buffer.data() + got, '\n'));
        if (error)
            break;
    }
    // The clock stops at the end of the output; waiting for the child to exit is not part of the
    // floor.
    counts.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    co_await child->wait();
    co_return counts;
}

asio::awaitable<std::vector<double>> paced_delays(long count, long gap_us)
{
    auto child = process::Child::spawn(paced_command(count, gap_us), co_await asio::this_coro::executor);
    auto output = std::move(*child->take_stdout());
    auto shared = SharedChild::make(std::move(*child));
    RuntimeLineReader reader(std::move(output), shared, 8192);
    std::vector<double> delays;
    ProviderEventStream stream([&](std::string_view, nlohmann::json payload) {
        // On Linux steady_clock reads the monotonic clock that the writer stamps its lines with,
        // so times from the two processes can be subtracted: 5,000,000,000 written and
        // 5,012,000,000 delivered give 12 ms.
        auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        for (const auto& record : payload)
            delays.push_back((now - record["writtenNs"].get<long long>()) / 1e6);
    }, "claude-events", "claude-event");
    co_await forward_runtime_lines(reader, stream, [](std::string&& line) -> std::optional<nlohmann::json> {
        return nlohmann::json::parse(line);
    });
    co_return delays;
}

template<typename T>
T run(asio::awaitable<T> task)
{
    // Blocks the calling thread until the coroutine ends and rethrows its exception, so it must
    // not be called from a thread the executor needs.
    return asio::co_spawn(AsyncRuntime::shared().executor(), std::move(task), asio::use_future).get();
}

double percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    // The index is cut down to a whole number: with 2,000 values, 0.5 picks index 999, 0.99 picks
    // 1979 and 1.0 the last. There must be at least one value.
    auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[index];
}

}

int main(int argc, char** argv)
{
    long count = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    // The runs follow one another, so none competes with another for the processor.
    auto floor = run(floor_read(count));
    auto plain = run(through_reader(count, false));
    auto parsed = run(through_reader(count, true));
    auto delays = run(paced_delays(2000, 5000));

    auto line = [](const char* name, const Counts& c) {
        fmt::print("{:<34} {:>10} msgs  {:>8.0f} k msgs/s  {:>8.1f} MB/s  ({} batch events)\n", name, c.messages,
            c.messages / c.seconds / 1e3, c.bytes / c.seconds / 1e6, c.events);
    };
    line("pipe floor (no parsing)", floor);
    line("line reader + batcher", plain);
    line("line reader + batcher + JSON parse", parsed);
    fmt::print("throughput ratio floor / reader+batcher: {:.2f}x\n", (floor.bytes / floor.seconds) / (plain.bytes / plain.seconds));
    fmt::print("low rate (200 lines/s): delay write->batch delivery p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms ({} lines)\n",
        percentile(delays, 0.5), percentile(delays, 0.99), percentile(delays, 1.0), delays.size());
    return 0;
}
