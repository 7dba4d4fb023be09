// Throughput and latency of a Cursor agent's output and requests. The fake agent prints
// "session/update" notifications; the output reader relays them into the event hub with one
// counting listener. Beside it, the floor: the line reader and batcher alone on the same
// bytes into a counting sink. Then a lone update's delay from its write to the hub, and a
// request's round trip through the process beside the same line on a bare pipe.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "ipc/event_hub.hpp"
#include "runtimes/common/runtime_line_reader.hpp"
#include "runtimes/cursor/cursor_launch.hpp"
#include "runtimes/cursor/cursor_state.hpp"

namespace asio = boost::asio;
using namespace tavrin_vazi_lib;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

struct Counts {
    std::size_t events = 0;
    std::size_t hub_bytes = 0;
    double seconds = 0;
};

// Built outside the coroutines: g++ 12 miscompiles braced lists inside them.
std::filesystem::path write_scenario(const std::filesystem::path& folder, const std::string& name, const json& rule)
{
    auto path = folder / name;
    std::ofstream(path) << rule.dump() << "\n";
    return path;
}

std::string prompt_line()
{
    return json { { "jsonrpc", "2.0" }, { "id", 1 }, { "method", "session/prompt" }, { "params", { { "sessionId", "s" } } } }.dump() + "\n";
}

/// The landed line reader and batcher, each line kept as text: the floor.
asio::awaitable<Counts> floor_run(std::filesystem::path scenario, std::size_t& bytes, std::size_t& lines)
{
    process::Command command(FAKE_CURSOR_AGENT, { "acp" });
    command.env("FAKE_CURSOR_ACP_SCENARIO", scenario.string());
    command.standard_input = process::Stdio::Pipe;
    auto child = process::Child::spawn(command, co_await asio::this_coro::executor);
    auto input = std::move(*child->take_stdin());
    auto output = std::move(*child->take_stdout());
    auto shared = SharedChild::make(std::move(*child));
    RuntimeLineReader::Limits limits;
    limits.watch_exit = false;
    RuntimeLineReader reader(std::move(output), shared, 8'192, limits);
    Counts counts;
    ProviderEventStream stream([&](std::string_view, json) { ++counts.events; }, "cursor-events", "cursor-event");
    auto line = prompt_line();
    auto begin = Clock::now();
    co_await asio::async_write(input, asio::buffer(line), asio::use_awaitable);
    input.close();
    co_await forward_runtime_lines(reader, stream, [&](std::string&& text) -> std::optional<json> {
        bytes += text.size() + 1;
        ++lines;
        return json(std::move(text));
    });
    counts.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    auto process = co_await shared->lock();
    co_await process->wait();
    co_return counts;
}

/// One prompt through the Cursor process and its output reader into the event hub.
/// `on_payload` sees every payload after the hub delivered it.
asio::awaitable<Counts> process_run(std::filesystem::path scenario, std::function<void(std::string_view, const json&)> on_payload)
{
    ::setenv("FAKE_CURSOR_ACP_SCENARIO", scenario.c_str(), 1);
    Counts counts;
    EventHub hub([&](std::string, std::string item) { counts.hub_bytes += item.size(); });
    hub.listen("main", "cursor-events", EventTarget {}, 1);
    hub.listen("main", "cursor-event", EventTarget {}, 2);
    cursor::CursorState state;
    cursor::CursorLaunchRequest request { cursor::CursorTurnContext { "thread", "turn", "full", true },
        [&](std::string_view event, json payload) {
            ++counts.events;
            hub.emit(event, payload);
            if (on_payload)
                on_payload(event, payload);
        },
        std::filesystem::current_path(), std::nullopt };
    auto starting = cursor::start_cursor_agent(state, FAKE_CURSOR_AGENT, std::move(request));
    auto started = co_await std::move(starting);
    auto process = std::move(*started);
    process->prompt_started.store(true);
    auto begin = Clock::now();
    auto prompting = process->request("session/prompt", json { { "sessionId", "s" } });
    (void)co_await std::move(prompting);
    counts.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    auto stopping = process->stop();
    (void)co_await std::move(stopping);
    co_return counts;
}

/// Round trips of a request through the Cursor process, in milliseconds.
asio::awaitable<std::vector<double>> process_round_trips(std::size_t count)
{
    ::unsetenv("FAKE_CURSOR_ACP_SCENARIO");
    cursor::CursorState state;
    cursor::CursorLaunchRequest request { std::nullopt, {}, std::filesystem::current_path(), std::nullopt };
    auto starting = cursor::start_cursor_agent(state, FAKE_CURSOR_AGENT, std::move(request));
    auto started = co_await std::move(starting);
    auto process = std::move(*started);
    std::vector<double> times;
    for (std::size_t at = 0; at < count; ++at) {
        auto begin = Clock::now();
        auto pinging = process->request("ping", json::object());
        (void)co_await std::move(pinging);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    auto stopping = process->stop();
    (void)co_await std::move(stopping);
    co_return times;
}

/// The same request lines on a bare pipe: written, and the answer line read, blocking.
std::vector<double> bare_round_trips(std::size_t count)
{
    ::unsetenv("FAKE_CURSOR_ACP_SCENARIO");
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0)
        return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::close(to_child[1]);
        ::close(from_child[0]);
        ::execl(FAKE_CURSOR_AGENT, FAKE_CURSOR_AGENT, "acp", nullptr);
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    std::vector<double> times;
    std::string pending;
    char buffer[8'192];
    for (std::size_t at = 0; at < count; ++at) {
        auto line = json { { "jsonrpc", "2.0" }, { "id", at + 1 }, { "method", "ping" }, { "params", json::object() } }.dump() + "\n";
        auto begin = Clock::now();
        if (::write(to_child[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            break;
        while (pending.find('\n') == std::string::npos) {
            auto got = ::read(from_child[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            pending.append(buffer, static_cast<std::size_t>(got));
        }
        auto end = pending.find('\n');
        if (end == std::string::npos)
            break;
        // Read as the process reads its answers.
        auto answer = json::parse(pending.substr(0, end));
        if (!answer.contains("result"))
            break;
        pending.erase(0, end + 1);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
    }
    ::close(to_child[1]);
    ::close(from_child[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return times;
}

template<typename T>
T run(asio::awaitable<T> task)
{
    return asio::co_spawn(AsyncRuntime::shared().executor(), std::move(task), asio::use_future).get();
}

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
        fmt::print(stderr, "usage: cursor_reader_bench SCRATCH_FOLDER [UPDATES]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::filesystem::path folder = argv[1];
    std::size_t updates = argc > 2 ? std::stoul(argv[2]) : 1'000'000;
    auto flood = write_scenario(folder, "flood.jsonl", json { { "on", "session/prompt" }, { "updates", updates } });
    auto paced = write_scenario(folder, "paced.jsonl", json { { "on", "session/prompt" }, { "updates", 600 }, { "update_gap_us", 5'000 } });

    std::size_t bytes = 0;
    std::size_t lines = 0;
    auto floor = run(floor_run(flood, bytes, lines));
    auto reader = run(process_run(flood, {}));

    std::vector<double> delays;
    run(process_run(paced, [&](std::string_view event, const json& payload) {
        auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        auto note = [&](const json& record) {
            const auto& params = record["message"]["params"];
            if (params.is_object() && params.contains("writtenNs"))
                delays.push_back(static_cast<double>(now - params["writtenNs"].get<long long>()) / 1e6);
        };
        if (event == "cursor-events")
            for (const auto& record : payload)
                note(record);
        else if (event == "cursor-event")
            note(payload);
    }));

    constexpr std::size_t trips = 5'000;
    auto through_process = run(process_round_trips(trips));
    auto bare = bare_round_trips(trips);

    auto line = [&](const char* name, const Counts& c) {
        fmt::print("{:<44} {:>9} lines  {:>8.0f} k events/s  {:>7.1f} MB/s  ({} page events)\n", name, lines, lines / c.seconds / 1e3,
            bytes / c.seconds / 1e6, c.events);
    };
    fmt::print("{} session updates; {:.1f} MB of output\n", updates, bytes / 1e6);
    line("floor: line reader + batcher", floor);
    line("output reader -> event hub (1 listener)", reader);
    fmt::print("throughput: floor {:.2f} s, reader {:.2f} s, ratio {:.2f}x (goal within 1.5x; hub deliveries {:.1f} MB)\n", floor.seconds,
        reader.seconds, reader.seconds / floor.seconds, reader.hub_bytes / 1e6);
    fmt::print("lone update (200/s): delay write -> hub p50 {:.1f} ms, p99 {:.1f} ms, max {:.1f} ms ({} updates; goal near 25 ms)\n",
        percentile(delays, 0.5), percentile(delays, 0.99), percentile(delays, 1.0), delays.size());
    auto p50 = percentile(through_process, 0.5), p99 = percentile(through_process, 0.99);
    auto bare50 = percentile(bare, 0.5), bare99 = percentile(bare, 0.99);
    fmt::print("round trip: process p50 {:.3f} ms, p99 {:.3f} ms; bare pipe p50 {:.3f} ms, p99 {:.3f} ms; ratios {:.2f}x (goal 1.5x), "
               "{:.2f}x (goal 2x) ({} trips)\n",
        p50, p99, bare50, bare99, p50 / bare50, p99 / bare99, trips);
    return 0;
}
