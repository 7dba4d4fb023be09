// The page's commands on a running Claude turn against their floors, on the fake claude:
// (a) claude_turn_kill to its answer, for a fake that ignores the end of its input and has a
//     grandchild, beside SIGKILL to the same process group and a direct reap;
// (b) claude_turn_steer to the fake's echo of that line (its command lifecycle) reaching the
//     event sink through the turn reader, beside writing the line and reading the echo on
//     bare pipes.
// Usage: claude_turn_commands_bench <scratch folder> [rounds]
// STEER_PAUSE_US=<n> rests n µs before every steer round (all three ways), so that each
// starts from an idle machine instead of straight after the previous echo.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/async_runtime.hpp"
#include "base/process/child_process.hpp"
#include "runtimes/claude/claude_output_reader.hpp"
#include "runtimes/claude/claude_state.hpp"
#include "runtimes/claude/claude_turn_commands.hpp"
#include "runtimes/claude/claude_turn_reader.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace tavrin_vazi_lib;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

double micros(Clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

void report(const char* what, const std::vector<double>& values, const std::vector<double>& floor)
{
    double p50 = percentile(values, 0.5), p99 = percentile(values, 0.99);
    double f50 = percentile(floor, 0.5), f99 = percentile(floor, 0.99);
    std::printf("%-34s p50 %9.1f us  p99 %9.1f us | floor p50 %9.1f us  p99 %9.1f us | ratio p50 %.2f  p99 %.2f\n", what, p50, p99, f50,
        f99, p50 / f50, p99 / f99);
}

void write_scenario(const fs::path& file, const std::vector<json>& steps)
{
    std::ofstream out(file, std::ios::trunc);
    for (const auto& step : steps)
        out << step.dump() << '\n';
}

/// The grandchild's pid once the fake logged it.
long wait_for_grandchild(const fs::path& log)
{
    for (int i = 0; i < 5000; ++i) {
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            auto entry = json::parse(line, nullptr, false);
            if (entry.is_object() && entry.contains("grandchild"))
                return entry["grandchild"].get<long>();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("the fake never forked its grandchild");
}

struct Fake {
    std::shared_ptr<ClaudeTurn> turn;
    std::unique_ptr<RuntimeLineReader> reader;
    std::optional<process::Child::Pipe> standard_error;
};

Fake spawn_turn(const fs::path& scenario, const fs::path& log)
{
    process::Command command(FAKE_CLAUDE, { "--output-format", "stream-json" });
    command.env("FAKE_CLAUDE_SCENARIO", scenario.string());
    command.env("FAKE_CLAUDE_LOG", log.string());
    command.standard_input = process::Stdio::Pipe;
    auto child = process::Child::spawn(command, AsyncRuntime::shared().executor());
    if (!child)
        throw std::runtime_error(child.error());
    auto input = child->take_stdin();
    auto output = std::move(*child->take_stdout());
    Fake fake;
    fake.standard_error = child->take_stderr();
    std::optional<std::uint32_t> pid;
    if (auto id = child->id())
        pid = static_cast<std::uint32_t>(*id);
    auto shared = SharedChild::make(std::move(*child));
    fake.turn = std::make_shared<ClaudeTurn>("turn-1", std::nullopt, shared, pid, std::move(input), std::chrono::milliseconds(2000));
    fake.turn->prompt_delivered.store(true);
    RuntimeLineReader::Limits limits;
    limits.watch_exit = false;
    fake.reader = std::make_unique<RuntimeLineReader>(std::move(output), shared, 8192, limits);
    return fake;
}

void register_turn(ClaudeState& state, std::shared_ptr<ClaudeTurn> turn)
{
    block_on([](ClaudeState& claude, std::shared_ptr<ClaudeTurn> registered) -> asio::awaitable<void> {
        auto turns = co_await claude.turns.lock();
        (*turns)["thread-1"] = std::move(registered);
    }(state, std::move(turn)));
}

/// The fake started directly in its own process group, its input and output as pipes.
struct BareFake {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
};

BareFake spawn_bare(const fs::path& scenario, const fs::path& log)
{
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<std::string> environment { "FAKE_CLAUDE_SCENARIO=" + scenario.string(), "FAKE_CLAUDE_LOG=" + log.string() };
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = FAKE_CLAUDE;
    std::string flag = "--output-format", value = "stream-json";
    char* argv[] = { program.data(), flag.data(), value.data(), nullptr };
    BareFake fake;
    if (posix_spawn(&fake.pid, program.c_str(), &actions, &attributes, argv, envp.data()) != 0)
        throw std::runtime_error("posix_spawn");
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(to_child[0]);
    ::close(from_child[1]);
    fake.input = to_child[1];
    fake.output = from_child[0];
    return fake;
}

std::vector<json> holding_steps()
{
    return { { { "grandchild", true } }, { { "ignore_eof", true } }, { { "sleep_ms", 600000 } } };
}

void bench_kill(const fs::path& scratch, int rounds)
{
    auto scenario = scratch / "kill.jsonl";
    write_scenario(scenario, holding_steps());
    std::vector<double> command, floor;
    for (int round = 0; round < rounds; ++round) {
        {
            auto log = scratch / ("kill-" + std::to_string(round) + ".log");
            auto state = std::make_shared<ClaudeState>();
            auto fake = spawn_turn(scenario, log);
            wait_for_grandchild(log);
            register_turn(*state, fake.turn);
            // Timed inside the runtime, as the page's command runs (as the steer is): handing
            // the call from this thread to the runtime and back is not the command's cost.
            auto killing = [&]() -> asio::awaitable<double> {
                auto begin = Clock::now();
                auto stopping = claude_turn_kill(*state, "thread-1", std::nullopt, std::nullopt);
                auto killed = co_await std::move(stopping);
                double took = micros(Clock::now() - begin);
                if (!killed)
                    throw std::runtime_error(killed.error());
                co_return took;
            };
            command.push_back(block_on(killing()));
        }
        {
            auto log = scratch / ("floor-" + std::to_string(round) + ".log");
            auto fake = spawn_bare(scenario, log);
            wait_for_grandchild(log);
            auto begin = Clock::now();
            ::kill(-fake.pid, SIGKILL);
            int status = 0;
            ::waitpid(fake.pid, &status, 0);
            floor.push_back(micros(Clock::now() - begin));
            ::close(fake.input);
            ::close(fake.output);
        }
    }
    report("claude_turn_kill", command, floor);
}

/// The fake's steps that answer each of `count` user messages with their command lifecycle.
std::vector<json> echo_steps(int count)
{
    std::vector<json> steps;
    for (int i = 0; i < count; ++i) {
        steps.push_back({ { "await", "user" } });
        steps.push_back({ { "lifecycle", "completed" } });
    }
    return steps;
}

void pause_between()
{
    static const long us = [] {
        const char* given = std::getenv("STEER_PAUSE_US");
        return given ? std::atol(given) : 0L;
    }();
    if (us > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(us));
}

void bench_steer(const fs::path& scratch, int rounds)
{
    auto scenario = scratch / "steer.jsonl";
    write_scenario(scenario, echo_steps(rounds + 1));

    // Through the command and the turn reader into the event sink.
    std::mutex mutex;
    std::map<std::string, Clock::time_point> seen;
    // Tells the steering task that an echo arrived, without holding a runtime thread while it
    // waits: as after the page's command, whose thread goes back to the runtime at once.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> arrived(AsyncRuntime::shared().executor(), 4096);
    auto note_uuid = [&](std::string uuid) {
        auto now = Clock::now();
        {
            std::lock_guard lock(mutex);
            seen.emplace(std::move(uuid), now);
        }
        (void)arrived.try_send(boost::system::error_code {});
    };
    auto note = [&](const json& message) {
        if (message.value("type", "") == "command_lifecycle")
            note_uuid(message.value("command_uuid", ""));
    };
    auto state = std::make_shared<ClaudeState>();
    auto fake = spawn_turn(scenario, scratch / "steer.log");
    register_turn(*state, fake.turn);
    ClaudeTurnReaderInput input;
    input.reader = std::move(fake.reader);
    input.thread_id = "thread-1";
    input.turn_id = "turn-1";
    input.boundary.started = true;
    input.permission = "ask";
    input.turn = fake.turn;
    input.stderr_tail = make_claude_stderr_tail();
    input.stderr_reader = SpawnedTask::spawn(AsyncRuntime::shared().executor(), claude_stderr_reader(std::move(*fake.standard_error), input.stderr_tail));
    input.state = state;
    input.sink = [&](std::string_view event, json payload) {
        if (event == "claude-event")
            note(payload["message"]);
    };
    // Batches travel to the page as text, as in the application: the lifecycle records are
    // found in it without parsing it again.
    input.text_sink = [&](std::string_view event, std::string payload) {
        if (event != "claude-events")
            return;
        constexpr std::string_view key = "\"command_uuid\":\"";
        for (auto at = payload.find(key); at != std::string::npos; at = payload.find(key, at)) {
            at += key.size();
            auto end = payload.find('"', at);
            if (end == std::string::npos)
                break;
            note_uuid(payload.substr(at, end - at));
        }
    };
    asio::co_spawn(AsyncRuntime::shared().executor(), run_claude_turn_reader(std::move(input)), asio::detached);

    // Measured inside the runtime, as the page's command runs: the steer task, then a wait
    // for its echo that leaves the runtime's threads free (the reader needs one). A watchdog
    // ends the run if an echo never comes.
    std::vector<double> command, answered, floor;
    std::atomic<int> rounds_done { 0 };
    std::atomic<bool> steering_over { false };
    std::thread watchdog([&] {
        int last = -1;
        auto since = Clock::now();
        while (!steering_over.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (int now = rounds_done.load(); now != last) {
                last = now;
                since = Clock::now();
            } else if (Clock::now() - since > std::chrono::seconds(10)) {
                std::fprintf(stderr, "benchmark failed: the steer's echo never reached the sink\n");
                std::_Exit(1);
            }
        }
    });
    auto steering = [&]() -> asio::awaitable<void> {
        for (int round = 0; round < rounds; ++round) {
            pause_between();
            auto begin = Clock::now();
            auto sending = claude_turn_steer(*state, { "thread-1", "Also this", {}, std::nullopt });
            auto steered = co_await std::move(sending);
            answered.push_back(micros(Clock::now() - begin));
            if (!steered)
                throw std::runtime_error(steered.error());
            for (;;) {
                {
                    std::lock_guard lock(mutex);
                    if (auto found = seen.find(*steered); found != seen.end()) {
                        command.push_back(micros(found->second - begin));
                        break;
                    }
                }
                co_await arrived.async_receive(asio::use_awaitable);
            }
            rounds_done.fetch_add(1);
        }
    };
    block_on(steering());
    steering_over.store(true);
    watchdog.join();
    (void)block_on(claude_turn_kill(*state, "thread-1", std::nullopt, std::nullopt));

    // The same line and echo on bare pipes, read by the thread that wrote it.
    auto steer_line = [](int round) {
        json message = { { "type", "user" }, { "uuid", "00000000-0000-4000-8000-" + std::to_string(100000000000 + round) },
            { "message", { { "role", "user" }, { "content", json::array({ { { "type", "text" }, { "text", "Also this" } } }) } } },
            { "parent_tool_use_id", nullptr }, { "session_id", "thread-1" } };
        return message.dump() + "\n";
    };
    auto finish_bare = [](BareFake& finished) {
        ::close(finished.input);
        ::kill(-finished.pid, SIGKILL);
        int status = 0;
        ::waitpid(finished.pid, &status, 0);
        ::close(finished.output);
    };
    auto bare = spawn_bare(scenario, scratch / "steer-floor.log");
    std::string pending;
    for (int round = 0; round < rounds; ++round) {
        std::string line = steer_line(round);
        pause_between();
        auto begin = Clock::now();
        if (::write(bare.input, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("write");
        char buffer[4096];
        while (pending.find('\n') == std::string::npos) {
            ssize_t got = ::read(bare.output, buffer, sizeof buffer);
            if (got <= 0)
                throw std::runtime_error("read");
            pending.append(buffer, static_cast<std::size_t>(got));
        }
        floor.push_back(micros(Clock::now() - begin));
        pending.erase(0, pending.find('\n') + 1);
    }
    finish_bare(bare);

    // For comparison only: bare pipes again, but the echo read by a second thread while the
    // writer waits to hear of it, as any reader that is not the writer must. The writer does
    // not block in the read, so the kernel no longer keeps writer, fake and reader on one CPU.
    std::vector<double> second_thread;
    {
        auto other = spawn_bare(scenario, scratch / "steer-floor-2.log");
        std::mutex echo_mutex;
        std::condition_variable echoed;
        std::optional<Clock::time_point> echo_at;
        std::thread reader([&] {
            std::string text;
            char buffer[4096];
            for (;;) {
                ssize_t got = ::read(other.output, buffer, sizeof buffer);
                if (got <= 0)
                    return;
                text.append(buffer, static_cast<std::size_t>(got));
                while (text.find('\n') != std::string::npos) {
                    text.erase(0, text.find('\n') + 1);
                    std::lock_guard lock(echo_mutex);
                    echo_at = Clock::now();
                    echoed.notify_all();
                }
            }
        });
        for (int round = 0; round < rounds; ++round) {
            std::string line = steer_line(round);
            pause_between();
            std::unique_lock lock(echo_mutex);
            echo_at.reset();
            auto begin = Clock::now();
            if (::write(other.input, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                throw std::runtime_error("write");
            if (!echoed.wait_for(lock, std::chrono::seconds(10), [&] { return echo_at.has_value(); }))
                throw std::runtime_error("the bare fake never echoed");
            second_thread.push_back(micros(*echo_at - begin));
        }
        // The reader's read ends once the fake is gone; only then is its output closed.
        ::kill(-other.pid, SIGKILL);
        reader.join();
        finish_bare(other);
    }
    report("claude_turn_steer to its echo", command, floor);
    std::printf("  (the command's own answer: p50 %.1f us, p99 %.1f us)\n", percentile(answered, 0.5), percentile(answered, 0.99));
    std::printf("  (bare pipes with the echo read on a second thread: p50 %.1f us, p99 %.1f us)\n", percentile(second_thread, 0.5),
        percentile(second_thread, 0.99));
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <scratch folder> [rounds]\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    fs::path scratch = argv[1];
    int rounds = argc > 2 ? std::stoi(argv[2]) : 200;
    try {
        bench_kill(scratch, std::max(10, rounds / 4));
        bench_steer(scratch, rounds);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
