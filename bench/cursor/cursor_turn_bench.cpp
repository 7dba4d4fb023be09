// What a Cursor turn costs the core, side by side with its floor in one run:
//   start: `cursor_turn_start` to its answer (sign-in already verified) beside spawning the fake
//          agent and writing the same four requests (initialize, session/new, session/set_model,
//          session/prompt) directly, each answer awaited, until the prompt is written;
//   kill:  `cursor_turn_kill` of a turn whose agent ignores the end of its input and holds a
//          child beside SIGKILL of the same agent's group and a direct reap;
//   steer: `cursor_turn_steer` into a running turn (the agent reads every prompt and answers
//          none) to its answer beside writing the same request line on a bare pipe to the same
//          kind of agent.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "runtimes/cursor/cursor_state.hpp"
#include "runtimes/cursor/cursor_turn_commands.hpp"
#include "runtimes/cursor/cursor_turn_start.hpp"

namespace asio = boost::asio;
using namespace tavrin_vazi_lib;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

template<typename Awaitable>
auto run(Awaitable task)
{
    return asio::co_spawn(AsyncRuntime::shared().executor(), std::move(task), asio::use_future).get();
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

double ms_since(Clock::time_point begin)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

cursor::CursorTurnOptions turn_options(const std::string& thread, const std::filesystem::path& cwd)
{
    cursor::CursorTurnOptions options;
    options.thread_id = thread;
    options.cwd = cwd.string();
    options.prompt = "Hello";
    options.model = "fake-model";
    options.effort = "default";
    options.permission = "ask";
    options.system_prompt = "";
    return options;
}

std::vector<std::string> floor_requests()
{
    std::vector<std::string> lines;
    auto request = [&](int id, const char* method, json params) {
        lines.push_back(json { { "jsonrpc", "2.0" }, { "id", id }, { "method", method }, { "params", std::move(params) } }.dump() + "\n");
    };
    request(1, "initialize", json { { "protocolVersion", 1 } });
    request(2, "session/new", json { { "cwd", "/tmp" }, { "mcpServers", json::array() } });
    request(3, "session/set_model", json { { "sessionId", "fake-session" }, { "modelId", "fake-model" } });
    request(4, "session/prompt", json { { "sessionId", "fake-session" }, { "prompt", json::array() } });
    return lines;
}

/// The floor of a start: the fake spawned in its own group and the four requests written directly,
/// each answer read before the next; the time until the prompt is written.
asio::awaitable<double> floor_start(std::filesystem::path cwd, std::vector<std::string> lines)
{
    auto begin = Clock::now();
    process::Command command(FAKE_CURSOR_AGENT, { "acp" });
    command.working_directory = cwd;
    command.standard_input = process::Stdio::Pipe;
    command.standard_output = process::Stdio::Pipe;
    command.standard_error = process::Stdio::Pipe;
    command.group = process::ProcessGroup::Own;
    auto child = process::Child::spawn(command, co_await asio::this_coro::executor);
    auto input = std::move(*child->take_stdin());
    auto output = std::move(*child->take_stdout());
    asio::streambuf buffer;
    for (std::size_t at = 0; at < lines.size(); ++at) {
        co_await asio::async_write(input, asio::buffer(lines[at]), asio::use_awaitable);
        if (at + 1 == lines.size())
            break;
        auto read = co_await asio::async_read_until(output, buffer, '\n', asio::use_awaitable);
        buffer.consume(read);
    }
    double elapsed = ms_since(begin);
    auto pid = static_cast<pid_t>(*child->id());
    ::kill(-pid, SIGKILL);
    co_await child->wait();
    co_return elapsed;
}

/// The floor of a steer: the same request line written on the agent's input pipe.
asio::awaitable<double> floor_write(process::Child::Pipe& input, std::string line)
{
    auto begin = Clock::now();
    co_await asio::async_write(input, asio::buffer(line), asio::use_awaitable);
    co_return ms_since(begin);
}

/// The floor of a kill: the fake in its own group, SIGKILL to the group and a direct reap.
double floor_kill(const std::filesystem::path& scenario)
{
    pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        ::setenv("FAKE_CURSOR_ACP_SCENARIO", scenario.c_str(), 1);
        int pipe_fds[2];
        if (::pipe(pipe_fds) == 0) {
            // A prompt on its input: the fake starts its child and stops reading.
            std::string line = json { { "jsonrpc", "2.0" }, { "id", 1 }, { "method", "session/prompt" }, { "params", json::object() } }.dump() + "\n";
            (void)!::write(pipe_fds[1], line.data(), line.size());
            ::dup2(pipe_fds[0], 0);
        }
        ::execl(FAKE_CURSOR_AGENT, FAKE_CURSOR_AGENT, "acp", nullptr);
        ::_exit(127);
    }
    ::setpgid(child, child);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto begin = Clock::now();
    ::kill(-child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    return ms_since(begin);
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fmt::print(stderr, "usage: cursor_turn_bench SCRATCH_FOLDER [RUNS]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::filesystem::path scratch = argv[1];
    int runs = argc > 2 ? std::stoi(argv[2]) : 200;
    auto cwd = scratch / "project";
    std::filesystem::create_directories(cwd);
    ::setenv("TAVRIN_VAZI_CURSOR_PATH", FAKE_CURSOR_AGENT, 1);
    auto quiet_scenario = scratch / "quiet.jsonl";
    std::ofstream(quiet_scenario) << "\n";
    auto holding_scenario = scratch / "holding.jsonl";
    std::ofstream(holding_scenario) << json { { "on", "session/prompt" }, { "spawn_child_ms", 60'000 }, { "stop_reading", true } }.dump() << "\n";

    auto state = std::make_shared<cursor::CursorState>();
    state->auth.verified.store(true);
    auto sink = [](std::string_view, json) {};
    auto lines = floor_requests();

    // Start, alternating so that both sides see the same machine.
    ::setenv("FAKE_CURSOR_ACP_SCENARIO", quiet_scenario.c_str(), 1);
    std::vector<double> starts, floor_starts;
    for (int i = 0; i < runs; ++i) {
        auto thread = fmt::format("start-{}", i);
        auto begin = Clock::now();
        auto started = run(cursor::cursor_turn_start(turn_options(thread, cwd), state, nullptr, sink));
        double elapsed = ms_since(begin);
        if (!started || started->effort_status != "providerDefault") {
            fmt::print(stderr, "start failed: {}\n", started ? started->effort_status : started.error());
            return 1;
        }
        starts.push_back(elapsed);
        // The turn ends (its agent stopped) before the floor runs, so neither side shares the machine with the other.
        while (run(cursor::cursor_turn_active(*state, thread)))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        floor_starts.push_back(run(floor_start(cwd, lines)));
    }

    // Kill of a running turn whose agent holds a child and reads no more.
    ::setenv("FAKE_CURSOR_ACP_SCENARIO", holding_scenario.c_str(), 1);
    std::vector<double> kills, floor_kills;
    for (int i = 0; i < runs; ++i) {
        auto thread = fmt::format("kill-{}", i);
        auto started = run(cursor::cursor_turn_start(turn_options(thread, cwd), state, nullptr, sink));
        if (!started) {
            fmt::print(stderr, "start failed: {}\n", started.error());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        auto begin = Clock::now();
        auto killed = run(cursor::cursor_turn_kill(*state, thread, started->turn_id, std::nullopt));
        double elapsed = ms_since(begin);
        if (!killed) {
            fmt::print(stderr, "kill failed: {}\n", killed.error());
            return 1;
        }
        kills.push_back(elapsed);
        floor_kills.push_back(floor_kill(holding_scenario));
    }

    // Steer into one running turn whose agent keeps every prompt open.
    auto steering_scenario = scratch / "steering.jsonl";
    std::ofstream(steering_scenario) << json { { "on", "session/prompt" }, { "hold", true } }.dump() << "\n";
    ::setenv("FAKE_CURSOR_ACP_SCENARIO", steering_scenario.c_str(), 1);
    auto steered_turn = run(cursor::cursor_turn_start(turn_options("steer", cwd), state, nullptr, sink));
    if (!steered_turn) {
        fmt::print(stderr, "start failed: {}\n", steered_turn.error());
        return 1;
    }
    process::Command floor_command(FAKE_CURSOR_AGENT, { "acp" });
    floor_command.standard_input = process::Stdio::Pipe;
    floor_command.standard_output = process::Stdio::Null;
    floor_command.standard_error = process::Stdio::Null;
    auto floor_agent = process::Child::spawn(floor_command, AsyncRuntime::shared().executor());
    if (!floor_agent) {
        fmt::print(stderr, "floor agent failed: {}\n", floor_agent.error());
        return 1;
    }
    auto floor_input = std::move(*floor_agent->take_stdin());
    auto steer_line = json { { "jsonrpc", "2.0" }, { "id", 1 }, { "method", "session/prompt" },
        { "params", { { "sessionId", steered_turn->cursor_session_id }, { "prompt", json::array({ { { "type", "text" }, { "text", "Also this." } } }) } } } }
                          .dump()
        + "\n";
    std::vector<double> steers, floor_steers;
    for (int i = 0; i < runs; ++i) {
        auto begin = Clock::now();
        auto steered = run(cursor::cursor_turn_steer(*state, "steer", "Also this.", {}, steered_turn->turn_id));
        double elapsed = ms_since(begin);
        if (!steered) {
            fmt::print(stderr, "steer failed: {}\n", steered.error());
            return 1;
        }
        steers.push_back(elapsed);
        floor_steers.push_back(run(floor_write(floor_input, steer_line)));
    }
    (void)run(cursor::cursor_turn_kill(*state, "steer", steered_turn->turn_id, std::nullopt));
    ::kill(static_cast<pid_t>(*floor_agent->id()), SIGKILL);

    auto line = [](const char* name, const std::vector<double>& ours, const std::vector<double>& floor, double goal50 = 1.5, double goal99 = 2) {
        auto p50 = percentile(ours, 0.5), p99 = percentile(ours, 0.99);
        auto f50 = percentile(floor, 0.5), f99 = percentile(floor, 0.99);
        fmt::print("{:<7} core p50 {:7.3f} ms p99 {:7.3f} ms | floor p50 {:7.3f} ms p99 {:7.3f} ms | ratios {:.2f}x (goal {}x), {:.2f}x (goal {}x)\n",
            name, p50, p99, f50, f99, p50 / f50, goal50, p99 / f99, goal99);
    };
    fmt::print("{} runs each\n", runs);
    line("start", starts, floor_starts);
    line("kill", kills, floor_kills);
    line("steer", steers, floor_steers, 2, 3);
    return 0;
}
