// The Codex app server's request transport and delta delivery against the fake codex in its
// bench mode (it answers by scanning each line for its id and prints delta bursts stamped with
// their CLOCK_MONOTONIC write time).
//
// 1. No-op round trips through send_request and the message loop, a read-only and a tracked
//    method, 1 and 64 in flight; the floor is the same request line echoed by cat over a bare
//    pipe and read back without parsing.
// 2. Delta delivery into the event hub: a flood flat out beside the same bytes read from a
//    bare pipe; then paced streams for the write-to-event delay of first deltas (each opens
//    an item and goes out alone) and of batched ones.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/async_runtime.hpp"
#include "base/process/child_process.hpp"
#include "ipc/event_hub.hpp"
#include "runtimes/codex/app_server.hpp"
#include "runtimes/codex/codex_start.hpp"
#include "runtimes/common/runtime_state.hpp"

namespace asio = boost::asio;
using namespace tavrin_vazi_lib;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The result of one measured run: `seconds` is the wall time of the whole run, `micros` has one
// entry per round trip. pipe_flood fills only `seconds`.
struct Timed {
    double seconds = 0;
    std::vector<double> micros;
};

// Blocks until the task ends and rethrows what it threw. Call it from outside the runtime, as main
// does: a runtime thread waiting in get() could not help to run the task.
template<typename T>
T run(asio::awaitable<T> task)
{
    return asio::co_spawn(AsyncRuntime::shared().executor(), std::move(task), asio::use_future).get();
}

// Sorts its own copy and reads index share times (size - 1), cut to a whole number: 100'000
// samples at 0.99 give index 98'999. A share of 1.0 gives the last element, which main prints as
// the maximum. An empty list gives 0.
double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

// Can be compared with the stamps the fake writes in another process, because steady_clock on
// Linux reads CLOCK_MONOTONIC, which all processes share.
long long monotonic_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

/// What the page's side saw: deltas, hub bytes, and write-to-event delays when recording.
struct PageSide {
    // The counters are atomic so that the host's callbacks can add to them without a lock while
    // main resets and reads them.
    std::atomic<std::size_t> deltas { 0 };
    std::atomic<std::size_t> events { 0 };
    std::atomic<std::size_t> hub_bytes { 0 };
    // Set only during the paced streams. While it is off, batches are counted as text, which keeps
    // a second parse out of the flood's time.
    std::atomic<bool> recording { false };
    // Guards `delays_ms`, which the callbacks append to and main clears and copies.
    std::mutex mutex;
    std::vector<double> delays_ms;
};

// Built outside the coroutines: g++ 12 miscompiles braced lists inside them.
json burst(long long count, long long items_every, long long gap_us)
{
    return { { "count", count }, { "threadId", "t1" }, { "turnId", "u1" }, { "itemId", "i1" },
        { "items_every", items_every }, { "gap_us", gap_us } };
}

json tracked_params()
{
    return { { "threadId", "t1" }, { "name", "bench" } };
}

// `now` is taken once per event by the caller, before the hub gets it, so all deltas of a batch
// share one arrival time and the cost of the hub or of parsing stays out of the delay.
void note_delta(PageSide& page, const json& message, long long now)
{
    if (message.value("method", "") != "item/agentMessage/delta")
        return;
    page.deltas.fetch_add(1, std::memory_order_relaxed);
    if (!page.recording.load(std::memory_order_relaxed))
        return;
    // The message is const, so operator[] cannot add a missing key: each recorded delta must carry
    // params.writtenNs. The difference is in nanoseconds, so 2'500'000 becomes 2.5 ms.
    auto written = message["params"]["writtenNs"].get<long long>();
    std::lock_guard lock(page.mutex);
    page.delays_ms.push_back(static_cast<double>(now - written) / 1e6);
}

/// Round trips through the core: `in_flight` tasks, each sending its share one after another.
Timed core_round_trips(AppServer& server, const std::string& method, const json& params, std::size_t total, std::size_t in_flight)
{
    // One list per task, so the tasks append without a lock. The outer vector has its full size
    // from the start, which keeps each task's reference to its own list valid.
    std::vector<std::vector<double>> shares(in_flight);
    // The coroutine reaches its captures through this closure object, so the lambda needs a name
    // and must outlive the tasks started from it; a temporary would leave them with a dangling
    // reference.
    auto one_task = [&](std::size_t index) -> asio::awaitable<void> {
        auto& micros = shares[index];
        // Stepping by `in_flight` shares out the total without a common counter. With 10 requests
        // and 4 tasks, task 0 sends 0, 4 and 8, task 1 sends 1, 5 and 9, and tasks 2 and 3 send
        // two each.
        for (std::size_t at = index; at < total; at += in_flight) {
            auto begin = Clock::now();
            auto answer = co_await server.send_request(method, params);
            if (!answer)
                throw std::runtime_error(answer.error());
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        }
    };
    std::vector<std::future<void>> running;
    auto begin = Clock::now();
    for (std::size_t index = 0; index < in_flight; ++index)
        running.push_back(asio::co_spawn(AsyncRuntime::shared().executor(), one_task(index), asio::use_future));
    // Waiting in starting order is enough, as the time is taken once the last one has finished.
    // get() also rethrows a failed request from its task.
    for (auto& task : running)
        task.get();
    Timed timed;
    timed.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    for (auto& share : shares)
        timed.micros.insert(timed.micros.end(), share.begin(), share.end());
    return timed;
}

/// The floor: the same line through cat, `in_flight` outstanding, read back by scanning for line feeds.
asio::awaitable<Timed> cat_round_trips(std::string line, std::size_t total, std::size_t in_flight)
{
    process::Command command("/bin/cat");
    command.standard_input = process::Stdio::Pipe;
    command.standard_output = process::Stdio::Pipe;
    auto child = process::Child::spawn(command, co_await asio::this_coro::executor);
    if (!child)
        throw std::runtime_error(child.error());
    auto input = std::move(*child->take_stdin());
    auto output = std::move(*child->take_stdout());
    // Send times of the lines still under way. cat returns lines in the order it got them, so the
    // front entry belongs to the next line feed.
    std::deque<Clock::time_point> sent;
    Timed timed;
    timed.micros.reserve(total);
    std::size_t issued = 0;
    auto begin = Clock::now();
    // Fills the window: it stops at `in_flight` lines, or at `total` if that is smaller. Each time
    // is noted before the write, so the write counts as part of the round trip.
    while (issued < in_flight && issued < total) {
        sent.push_back(Clock::now());
        co_await asio::async_write(input, asio::buffer(line), asio::use_awaitable);
        ++issued;
    }
    std::vector<char> buffer(65'536);
    while (timed.micros.size() < total) {
        auto got = co_await output.async_read_some(asio::buffer(buffer), asio::use_awaitable);
        // One read may hold several lines or only part of one. Since only line feeds matter,
        // nothing has to be carried over to the next read.
        for (std::size_t at = 0; at < got; ++at) {
            if (buffer[at] != '\n')
                continue;
            // `line` must hold exactly one line feed, at its end; a second one would take a send
            // time that belongs to another line.
            timed.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent.front()).count());
            sent.pop_front();
            // Each returned line lets the next one out, which keeps the window full until all are
            // issued. With 100 lines and 64 in flight, the first loop sends 64 and this branch 36.
            if (issued < total) {
                sent.push_back(Clock::now());
                co_await asio::async_write(input, asio::buffer(line), asio::use_awaitable);
                ++issued;
            }
        }
    }
    timed.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // cat exits when its input ends; without this close the wait below would not return.
    input.close();
    (void)co_await child->wait();
    co_return timed;
}

/// The delta floor: the fake's flood read from a bare pipe, counting line feeds.
asio::awaitable<Timed> pipe_flood(std::string request, std::size_t& bytes, std::size_t& lines)
{
    // A fake of its own, apart from the one behind the app server. It finds its scenario through
    // the environment, so main must have set that before.
    process::Command command(FAKE_CODEX, { "app-server" });
    command.standard_input = process::Stdio::Pipe;
    command.standard_output = process::Stdio::Pipe;
    command.standard_error = process::Stdio::Null;
    auto child = process::Child::spawn(command, co_await asio::this_coro::executor);
    if (!child)
        throw std::runtime_error(child.error());
    auto input = std::move(*child->take_stdin());
    auto output = std::move(*child->take_stdout());
    Timed timed;
    // The clock starts when spawn returns, so whatever the fake still does to get ready counts
    // towards the floor.
    auto begin = Clock::now();
    co_await asio::async_write(input, asio::buffer(request), asio::use_awaitable);
    // The single request is already written. Closing the input lets the fake exit after its burst,
    // and its exit ends the output the loop below reads.
    input.close();
    std::vector<char> buffer(65'536);
    for (;;) {
        boost::system::error_code error;
        auto got = co_await output.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        // The end of the output arrives as an error code too, so this is the normal way out of the
        // loop.
        if (error)
            break;
        // Added to the caller's counters, which must start at zero and live until the task is
        // done.
        bytes += got;
        lines += static_cast<std::size_t>(std::count(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got), '\n'));
    }
    timed.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    (void)co_await child->wait();
    co_return timed;
}

// The rate comes from the wall time of the whole run, not from the single delays: with 64 in
// flight those overlap, and their sum would be far longer than the run.
void print_round_trips(const char* name, std::size_t in_flight, const Timed& timed)
{
    fmt::print("{:<38} {:>3} in flight  {:>9.0f} /s   p50 {:>7.1f} us   p99 {:>7.1f} us\n", name, in_flight,
        static_cast<double>(timed.micros.size()) / timed.seconds, percentile(timed.micros, 0.5),
        percentile(timed.micros, 0.99));
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fmt::print(stderr, "usage: codex_app_server_bench SCRATCH_FOLDER [DELTAS] [ROUND_TRIPS]\n");
        return 2;
    }
    // With the signal ignored, writing to a child that has gone returns an error instead of ending
    // the benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    std::filesystem::path folder = argv[1];
    long long deltas = argc > 2 ? std::stoll(argv[2]) : 1'000'000;
    std::size_t round_trips = argc > 3 ? std::stoul(argv[3]) : 100'000;

    // The flood answers "turn/start", paced first deltas "turn/steer", paced batched ones "review/start".
    auto scenario = folder / "scenario.jsonl";
    {
        // The enclosing block closes the file, so it is complete on disk before a fake is started
        // to read it.
        std::ofstream file(scenario);
        file << json { { "bench", true } }.dump() << "\n";
        file << json { { "on", "turn/start" }, { "burst", burst(deltas, 0, 0) } }.dump() << "\n";
        // 1'000 deltas 1'000 us apart and, on the next line, 4'000 deltas 250 us apart: each
        // stream lasts about one second. The middle argument is 1 to open an item for each delta
        // and 0 to stay in one item.
        file << json { { "on", "turn/steer" }, { "burst", burst(1'000, 1, 1'000) } }.dump() << "\n";
        file << json { { "on", "review/start" }, { "burst", burst(4'000, 0, 250) } }.dump() << "\n";
    }
    ::setenv("FAKE_CODEX_SCENARIO", scenario.c_str(), 1);
    ::setenv("TAVRIN_VAZI_CODEX_PATH", FAKE_CODEX, 1);
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);

    // Declared before the host and the state, and so destroyed after them, because the host's
    // callbacks keep references to `page` and `hub`.
    PageSide page;
    EventHub hub([&](std::string, std::string item) { page.hub_bytes.fetch_add(item.size(), std::memory_order_relaxed); });
    // The two names the callbacks below tell apart: "codex-events" carries an array of messages,
    // "codex-event" a single one.
    hub.listen("main", "codex-events", EventTarget {}, 1);
    hub.listen("main", "codex-event", EventTarget {}, 2);
    auto host = std::make_shared<CodexStartHost>();
    host->application_version = "bench";
    host->events = [&](std::string_view event, json payload) {
        page.events.fetch_add(1, std::memory_order_relaxed);
        auto now = monotonic_ns();
        hub.emit(event, payload);
        if (event == "codex-events")
            for (const auto& message : payload)
                note_delta(page, message, now);
        else if (event == "codex-event")
            note_delta(page, payload, now);
    };
    // Batches arrive as text, as in the application: counted without parsing unless recording.
    host->event_text = [&](std::string_view event, std::string payload) {
        page.events.fetch_add(1, std::memory_order_relaxed);
        auto now = monotonic_ns();
        hub.emit_text(event, payload);
        if (page.recording.load(std::memory_order_relaxed)) {
            // Recording needs the stamp inside each delta, so here the text is parsed after all;
            // note_delta then does the counting too.
            for (const auto& message : json::parse(payload))
                note_delta(page, message, now);
            return;
        }
        // The quotes belong to the pattern, so only a complete JSON string matches. The same words
        // quoted inside a delta's text do not count, because there the closing quote has a
        // backslash before it.
        constexpr std::string_view delta_method = R"("item/agentMessage/delta")";
        std::size_t found = 0;
        for (auto at = payload.find(delta_method); at != std::string::npos; at = payload.find(delta_method, at + delta_method.size()))
            ++found;
        page.deltas.fetch_add(found, std::memory_order_relaxed);
    };
    RuntimeState state;
    state.codex_host = host;
    auto started = run(ensure_codex_runtime(state));
    if (!started) {
        fmt::print(stderr, "The fake codex did not start: {}\n", started.error());
        return 1;
    }
    // A reference into what `started` holds, so `started` must stay in scope for the rest of main.
    auto& server = **started;

    // 1. Round trips.
    auto read_only_line = json { { "id", 100'000 }, { "method", "model/list" }, { "params", json::object() } }.dump() + "\n";
    fmt::print("No-op round trips ({} each; request line {} bytes)\n", round_trips, read_only_line.size());
    for (std::size_t in_flight : { std::size_t(1), std::size_t(64) }) {
        // The three runs follow one another, so they do not compete for the processor.
        auto floor = run(cat_round_trips(read_only_line, round_trips, in_flight));
        auto read_only = core_round_trips(server, "model/list", json::object(), round_trips, in_flight);
        auto tracked = core_round_trips(server, "thread/name/set", tracked_params(), round_trips, in_flight);
        print_round_trips("floor: cat over a bare pipe", in_flight, floor);
        print_round_trips("send_request, read-only (model/list)", in_flight, read_only);
        print_round_trips("send_request, tracked (thread/name/set)", in_flight, tracked);
        // Both sides make the same number of round trips, so the ratio of their rates is simply
        // the inverse ratio of their times: 2 s against a floor of 1 s prints 2.00x.
        fmt::print("  floor rate / core rate: read-only {:.2f}x, tracked {:.2f}x;  core p99 / floor p99: {:.2f}x, {:.2f}x\n",
            read_only.seconds / floor.seconds, tracked.seconds / floor.seconds,
            percentile(read_only.micros, 0.99) / percentile(floor.micros, 0.99),
            percentile(tracked.micros, 0.99) / percentile(floor.micros, 0.99));
    }

    // 2. Deltas flat out.
    std::size_t pipe_bytes = 0;
    std::size_t pipe_lines = 0;
    auto flood_line = json { { "id", 1 }, { "method", "turn/start" }, { "params", { { "threadId", "t1" } } } }.dump() + "\n";
    auto floor = run(pipe_flood(flood_line, pipe_bytes, pipe_lines));
    // Reset so that events from the start and the round trips do not count towards the flood.
    page.deltas = 0;
    page.hub_bytes = 0;
    page.events = 0;
    auto begin = Clock::now();
    auto flood = run(server.send_request("turn/start", { { "threadId", "t1" } }));
    // The answer to turn/start stops the clock, so it stands for the end of the burst.
    double core_seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (!flood) {
        fmt::print(stderr, "The flood failed: {}\n", flood.error());
        return 1;
    }
    fmt::print("\n{} deltas flat out, {:.1f} MB of output\n", deltas, static_cast<double>(pipe_bytes) / 1e6);
    fmt::print("{:<38} {:>9.0f} k lines/s  {:>7.1f} MB/s\n", "floor: bare pipe, line feeds counted",
        static_cast<double>(pipe_lines) / floor.seconds / 1e3, static_cast<double>(pipe_bytes) / floor.seconds / 1e6);
    // The MB/s figure divides the bytes counted in the floor run by the core's time, which works
    // because both runs ask for the same burst.
    fmt::print("{:<38} {:>9.0f} k deltas/s {:>7.1f} MB/s  ({} deltas in {} page events, {:.1f} MB to the hub)\n",
        "message loop -> event hub", static_cast<double>(page.deltas.load()) / core_seconds / 1e3,
        static_cast<double>(pipe_bytes) / core_seconds / 1e6, page.deltas.load(), page.events.load(),
        static_cast<double>(page.hub_bytes.load()) / 1e6);
    fmt::print("  core time / floor time: {:.2f}x\n", core_seconds / floor.seconds);

    // 3. Paced: write-to-event delay.
    auto paced = [&](const char* method) {
        {
            std::lock_guard lock(page.mutex);
            page.delays_ms.clear();
        }
        // Switched on just before the request and off at its answer, so a delta handled after the
        // answer would leave no delay.
        page.recording = true;
        auto answer = run(server.send_request(method, { { "threadId", "t1" } }));
        page.recording = false;
        if (!answer)
            throw std::runtime_error(answer.error());
        // The lock is held until the returned copy has been made.
        std::lock_guard lock(page.mutex);
        return page.delays_ms;
    };
    // One stream after the other, as both use the same list of delays and each call clears it
    // first.
    auto first = paced("turn/steer");
    auto batched = paced("review/start");
    fmt::print("\nwrite -> event delay, paced\n");
    fmt::print("{:<38} p50 {:>6.2f} ms  p99 {:>6.2f} ms  max {:>6.2f} ms  ({} deltas, 1 per ms)\n",
        "first deltas (each opens an item)", percentile(first, 0.5), percentile(first, 0.99), percentile(first, 1.0), first.size());
    fmt::print("{:<38} p50 {:>6.2f} ms  p99 {:>6.2f} ms  max {:>6.2f} ms  ({} deltas, one per 250 us)\n",
        "batched deltas (one item)", percentile(batched, 0.5), percentile(batched, 0.99), percentile(batched, 1.0),
        batched.size());
    return 0;
}
