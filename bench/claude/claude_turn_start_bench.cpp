// Latency of a Claude turn start: `claude_turn_start` until it answers the turn id (the
// account verified and the version gates warm, as for every message after the first),
// beside the floor: spawning the same fake claude and doing the initialize exchange and
// the first write directly on its pipes.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "app/initial_state.hpp"
#include "base/async_runtime.hpp"
#include "base/process/child_process.hpp"
#include "ipc/shared_state.hpp"
#include "runtimes/claude/claude_auth.hpp"
#include "runtimes/claude/claude_initialize.hpp"
#include "runtimes/claude/claude_state.hpp"
#include "runtimes/claude/claude_turn_start.hpp"
#include "runtimes/common/runtime_discovery.hpp"
#include "runtimes/common/runtime_line_reader.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tavrin_vazi_lib;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The first rounds run in full but are not recorded, so first-use costs stay out of the
// percentiles.
constexpr int warm_up = 10;
// Also used as the sample count when the ratios are indexed, so every recorded round must add one
// sample to each series.
constexpr int rounds = 200;

// Built outside the coroutines: g++ 12 miscompiles braced lists inside them.
void write_scenario(const fs::path& path)
{
    // The request id is written as a placeholder, since the turn start and the floor each send an
    // id of their own.
    json answer = { { "type", "control_response" },
        { "response",
            { { "subtype", "success" }, { "request_id", "$request_id" },
                { "response", { { "claude_code_version", "2.1.328" }, { "account", { { "subscriptionType", "max" } } } } } } } };
    json result = { { "type", "result" }, { "subtype", "success" }, { "is_error", false }, { "num_turns", 1 }, { "result", "ok" },
        { "session_id", "5f0c3b7e-2a41-4c51-9d0e-7b1f2a9c3d10" } };
    // The order is the protocol: the version, then the answer only after an initialize request,
    // then the result only after a user message. Both measured paths run through this one script.
    std::ofstream file(path);
    file << json { { "version", "2.1.328 (Claude Zedi)" } }.dump() << "\n";
    file << json { { "await", "initialize" } }.dump() << "\n";
    file << json { { "print", answer } }.dump() << "\n";
    file << json { { "await", "user" } }.dump() << "\n";
    file << json { { "print", result } }.dump() << "\n";
}

// One fixed message, so the floor writes the same bytes in every round.
json user_message()
{
    return { { "type", "user" }, { "uuid", "0f6c1c38-5d8e-4c55-9a47-61cbd1c0a001" }, { "session_id", "bench" },
        { "message", { { "role", "user" }, { "content", json::array({ { { "type", "text" }, { "text", "Hello" } } }) } } } };
}

/// The floor: spawn, initialize request, wait for its answer, write the first message.
asio::awaitable<double> direct_start(fs::path project)
{
    process::Command command(FAKE_CLAUDE, { "-p", "--output-format", "stream-json" });
    command.working_directory = project;
    command.standard_input = process::Stdio::Pipe;
    // Started before the spawn, so the cost of creating the process is in the floor too.
    auto begin = Clock::now();
    auto child = process::Child::spawn(command, co_await asio::this_coro::executor);
    if (!child)
        throw std::runtime_error(child.error());
    // The pipes are taken before the child is moved into the shared holder.
    auto input = std::move(*child->take_stdin());
    auto output = std::move(*child->take_stdout());
    auto shared = SharedChild::make(std::move(*child));
    RuntimeLineReader::Limits limits;
    limits.watch_exit = false;
    RuntimeLineReader reader(std::move(output), shared, 8192, limits);
    // Messages are lines of JSON, and the newline tells the fake that this one is complete.
    auto request = claude_initialize_request("bench-request").dump() + "\n";
    co_await asio::async_write(input, asio::buffer(request), asio::use_awaitable);
    // Other lines may come before the answer and are skipped. Parsing runs without exceptions, so
    // a line that is not JSON becomes a discarded value and is left to the check of the answer.
    // Any verdict other than NotTheAnswer ends the wait; the end of the output throws.
    for (;;) {
        auto line = co_await reader.next_line(std::nullopt);
        if (line.kind != RuntimeLine::Kind::Line)
            throw std::runtime_error("the fake ended before its answer");
        auto value = json::parse(line.text, nullptr, false);
        if (claude_initialize_answer(value, "bench-request", false).kind != ClaudeInitializeVerdict::Kind::NotTheAnswer)
            break;
    }
    auto message = user_message().dump() + "\n";
    co_await asio::async_write(input, asio::buffer(message), asio::use_awaitable);
    // Taken as soon as the first message is written. Everything below is cleanup and not part of
    // the sample.
    double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    // Closing the input, draining the output and waiting for the exit leave no child behind to
    // compete with the next round.
    input.close();
    while ((co_await reader.next_line(std::nullopt)).kind == RuntimeLine::Kind::Line) {
    }
    auto access = co_await shared->lock();
    (void)co_await (*access).wait();
    co_return elapsed;
}

// Sorts a copy, so main has to sort its own vectors again for the ratios. 200 samples give index
// 100 for p50 and 198 for p99; the min keeps a q of 1 inside the vector. Samples must not be
// empty.
void print(const char* name, std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
    fmt::print("  {:<34} p50 {:7.2f} ms   p99 {:7.2f} ms\n", name, at(0.50), at(0.99));
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fmt::print(stderr, "usage: claude_turn_start_bench <scratch folder>\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    fs::path scratch = argv[1];
    fs::path home = scratch / "start-home";
    fs::path project = scratch / "start-project";
    fs::create_directories(home);
    fs::create_directories(project);
    // Has to exist before the billing file is written, since opening a stream creates no folders.
    fs::create_directories(home / "data" / "dev.tavrin.zedi");
    std::ofstream(home / "data" / "dev.tavrin.zedi" / "provider-billing.json") << R"({"openai":"subscription","claude":"subscription"})";
    write_scenario(scratch / "start-scenario.jsonl");
    // The environment is set before the application's state is registered and before any child
    // starts. The floor's command names no scenario itself and inherits it from here.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("TAVRIN_VAZI_CLAUDE_PATH", FAKE_CLAUDE, 1);
    setenv("FAKE_CLAUDE_SCENARIO", (scratch / "start-scenario.jsonl").c_str(), 1);
    // Keeps a value from the caller's shell from reaching the fake.
    unsetenv("FAKE_CLAUDE_LOG");

    SharedState app;
    register_initial_state(app);
    // Done once before the rounds, for the generation current at this point, so that no round has
    // to wait for an account check.
    publish_claude_auth_check(app, claude_auth_generation(app), true);
    // Discards the turn's events; only the answer to the start is measured.
    EventSink sink = [](std::string_view, json) {};

    std::vector<double> started;
    std::vector<double> direct;
    for (int round = 0; round < warm_up + rounds; ++round) {
        ClaudeTurnOptions options;
        // A new thread for each round, so no start meets a turn left from the one before.
        options.thread_id = fmt::format("bench-{}", round);
        options.cwd = project.string();
        options.prompt = "Hello";
        options.model = "claude-sonnet-5-5";
        options.effort = "medium";
        options.permission = "ask";
        // Read after the options are built, so filling them in is not measured.
        auto begin = Clock::now();
        auto answer = block_on(claude_turn_start(app, std::move(options), sink));
        double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        // A refused start ends the benchmark, which keeps both series at the same length.
        if (!answer) {
            fmt::print(stderr, "claude_turn_start refused: {}\n", answer.error());
            return 1;
        }
        // Run right after the measured start in every round, so a change in load reaches both
        // series.
        double floor = block_on(direct_start(project));
        if (round >= warm_up) {
            started.push_back(elapsed);
            direct.push_back(floor);
        }
    }
    fmt::print("Claude turn start, {} rounds (warm):\n", rounds);
    print("claude_turn_start to its answer", started);
    print("spawn + initialize + first write", direct);
    // The ratio compares percentiles of the two sorted series, not single rounds. The indexes are
    // those that print uses: 200 / 2 = 100 and 200 * 99 / 100 = 198.
    std::sort(started.begin(), started.end());
    std::sort(direct.begin(), direct.end());
    fmt::print("  ratio p50 {:.2f}x (goal 1.5x)   p99 {:.2f}x (goal 2x)\n", started[rounds / 2] / direct[rounds / 2],
        started[rounds * 99 / 100] / direct[rounds * 99 / 100]);
    return 0;
}
