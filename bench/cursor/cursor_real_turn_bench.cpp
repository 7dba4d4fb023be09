// A whole turn with a real agent of the Cursor protocol (claude-agent-acp behind the loopback
// Messages stand-in), side by side with its floor in one run:
//   core:  `cursor_turn_start` of "Please RUN_TOOL now." under "full" until the turn's final
//          message (the agent has run one Bash tool and answered, and has been stopped);
//   floor: a plain line client that starts the same agent in a group of its own, writes the
//          requests the core wrote (recorded once beforehand), answers the permission request
//          with its "allow always" option, reads until the prompt's answer, then kills the
//          group and reaps the agent.
// Both sides alternate, so that they share the machine's load.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "runtimes/cursor/cursor_state.hpp"
#include "runtimes/cursor/cursor_turn_commands.hpp"
#include "runtimes/cursor/cursor_turn_start.hpp"

extern char** environ;

namespace asio = boost::asio;
namespace fs = std::filesystem;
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

/// A child with pipes on its standard input and output, started in a group of its own.
struct LineChild {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string pending;

    static std::optional<LineChild> start(const std::vector<std::string>& argv, const fs::path& cwd)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return std::nullopt;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        std::vector<char*> args;
        for (const auto& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        LineChild child;
        int spawned = ::posix_spawn(&child.pid, args[0], &actions, &attributes, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(in[0]);
        ::close(out[1]);
        if (spawned != 0) {
            ::close(in[1]);
            ::close(out[0]);
            return std::nullopt;
        }
        child.input = in[1];
        child.output = out[0];
        return child;
    }

    bool write_line(const std::string& line)
    {
        std::string text = line + "\n";
        for (std::size_t done = 0; done < text.size();) {
            auto wrote = ::write(input, text.data() + done, text.size() - done);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                return false;
            done += static_cast<std::size_t>(wrote);
        }
        return true;
    }

    /// The next line, or none at the end of the output or after the deadline.
    std::optional<std::string> read_line(Clock::time_point deadline)
    {
        for (;;) {
            if (auto end = pending.find('\n'); end != std::string::npos) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return std::nullopt;
            pollfd watch { output, POLLIN, 0 };
            if (::poll(&watch, 1, static_cast<int>(left)) <= 0)
                continue;
            char buffer[65536];
            auto got = ::read(output, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return std::nullopt;
            pending.append(buffer, static_cast<std::size_t>(got));
        }
    }

    void end()
    {
        if (input >= 0)
            ::close(input);
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        if (output >= 0)
            ::close(output);
        input = output = pid = -1;
    }
};

/// What a plain client answers an agent's request: the "allow always" option of a permission
/// request (what the core answers under "full"), "method not found" to anything else.
json client_answer(const json& request)
{
    json id = request.value("id", json());
    if (request.value("method", "") == "session/request_permission") {
        auto options = request.value("params", json::object()).value("options", json::array());
        std::string chosen;
        for (const auto& option : options)
            if (option.is_object() && option.value("kind", "") == "allow_always")
                chosen = option.value("optionId", "");
        for (const auto& option : options)
            if (chosen.empty() && option.is_object() && option.value("kind", "") == "allow_once")
                chosen = option.value("optionId", "");
        return json { { "jsonrpc", "2.0" }, { "id", id }, { "result", { { "outcome", { { "outcome", "selected" }, { "optionId", chosen } } } } } };
    }
    return json { { "jsonrpc", "2.0" }, { "id", id }, { "error", { { "code", -32601 }, { "message", "Method not found" } } } };
}

/// The floor: the recorded requests written by a plain client, each answer awaited, until the
/// prompt's answer; then the agent's group is killed and the agent reaped. None on a failure.
std::optional<double> floor_turn(const fs::path& agent, const fs::path& cwd, const std::vector<json>& requests, const std::string& recorded_session)
{
    auto begin = Clock::now();
    auto deadline = begin + std::chrono::minutes(2);
    auto child = LineChild::start({ "/bin/sh", agent.string(), "acp" }, cwd);
    if (!child)
        return std::nullopt;
    std::string live_session;
    bool finished = false;
    for (auto request : requests) {
        // Later requests name the session the agent gives now, where the recording named its own.
        if (!live_session.empty() && request.contains("params") && request["params"].is_object()
            && request["params"].value("sessionId", "") == recorded_session)
            request["params"]["sessionId"] = live_session;
        if (!child->write_line(request.dump()))
            break;
        if (!request.contains("id"))
            continue;
        std::optional<json> answer;
        while (!answer) {
            auto line = child->read_line(deadline);
            if (!line)
                break;
            auto message = json::parse(*line, nullptr, false);
            if (!message.is_object())
                continue;
            if (message.contains("method") && message.contains("id")) {
                child->write_line(client_answer(message).dump());
                continue;
            }
            if (!message.contains("method") && message.value("id", json()) == request["id"])
                answer = message;
        }
        if (!answer || answer->contains("error"))
            break;
        if (request.value("method", "") == "session/new")
            live_session = answer->value("result", json::object()).value("sessionId", "");
        if (request.value("method", "") == "session/prompt") {
            finished = true;
            break;
        }
    }
    child->end();
    if (!finished)
        return std::nullopt;
    return ms_since(begin);
}

/// The requests the core wrote to the agent in one turn, read from the recording wrapper's log,
/// up to its prompt.
std::vector<json> recorded_requests(const fs::path& log)
{
    std::vector<json> requests;
    std::ifstream input(log);
    for (std::string line; std::getline(input, line);) {
        auto message = json::parse(line, nullptr, false);
        if (!message.is_object() || !message.contains("method"))
            continue;
        bool prompt = message.value("method", "") == "session/prompt";
        requests.push_back(std::move(message));
        if (prompt)
            break;
    }
    return requests;
}

/// Watches the sink for the turn's final message.
struct FinalMessage {
    std::mutex mutex;
    std::optional<std::promise<json>> promise;

    std::future<json> arm()
    {
        std::lock_guard lock(mutex);
        promise.emplace();
        return promise->get_future();
    }

    void see(const json& envelope)
    {
        auto message = envelope.is_object() ? envelope.value("message", json::object()) : json::object();
        if (!message.is_object())
            return;
        auto type = message.value("type", "");
        if (type != "result" && type != "brenvolt_error" && type != "brenvolt_exit")
            return;
        std::lock_guard lock(mutex);
        if (promise) {
            promise->set_value(message);
            promise.reset();
        }
    }
};

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fmt::print(stderr, "usage: cursor_real_turn_bench SCRATCH_FOLDER [RUNS]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    fs::path scratch = fs::absolute(argv[1]) / "real";
    int runs = argc > 2 ? std::stoi(argv[2]) : 10;
    fs::path agent = CURSOR_PEER_AGENT;
    fs::path stand_in_script = MESSAGES_STAND_IN;
    if (!fs::exists(fs::path(agent).parent_path() / "node_modules" / "@zed-industries" / "claude-agent-acp")) {
        fmt::print(stderr, "claude-agent-acp is not installed under tests/peers (run scripts/setup.sh)\n");
        return 1;
    }
    auto cwd = scratch / "project";
    auto home = scratch / "home";
    fs::create_directories(cwd);
    fs::create_directories(home);

    // The stand-in of the Messages service, behind its CONNECT proxy.
    auto stand_in = LineChild::start({ "/usr/bin/env", "node", stand_in_script.string(), (scratch / "stand-in").string() }, scratch);
    if (!stand_in) {
        fmt::print(stderr, "the Messages stand-in did not start\n");
        return 1;
    }
    auto ready_line = stand_in->read_line(Clock::now() + std::chrono::seconds(60));
    auto ready = json::parse(ready_line.value_or(""), nullptr, false);
    if (!ready.is_object() || !ready.contains("proxy")) {
        fmt::print(stderr, "the Messages stand-in did not start\n");
        stand_in->end();
        return 1;
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("HTTPS_PROXY", ready["proxy"].get<std::string>().c_str(), 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ::setenv("NODE_EXTRA_CA_CERTS", ready["ca"].get<std::string>().c_str(), 1);
    ::setenv("SSL_CERT_FILE", ready["ca"].get<std::string>().c_str(), 1);
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("ALL_PROXY");
    ::unsetenv("CLAUDE_CONFIG_DIR");
    ::setenv("ANTHROPIC_API_KEY", "sk-ant-api03-bench-key", 1);
    ::setenv("ENABLE_TOOL_SEARCH", "false", 1);
    ::setenv("ACP_PEER", "claude", 1);
    if (::geteuid() == 0)
        ::setenv("IS_SANDBOX", "1", 1);

    auto state = std::make_shared<cursor::CursorState>();
    state->auth.verified.store(true);
    FinalMessage final_message;
    auto sink = [&final_message](std::string_view event, json payload) {
        if (event == "cursor-event")
            final_message.see(payload);
        else if (event == "cursor-events" && payload.is_array())
            for (const auto& element : payload)
                final_message.see(element);
    };

    int turn = 0;
    auto core_turn = [&](const fs::path& program) -> std::expected<std::pair<double, std::string>, std::string> {
        ::setenv("TAVRIN_VAZI_CURSOR_PATH", program.c_str(), 1);
        cursor::CursorTurnOptions options;
        options.thread_id = fmt::format("real-{}", ++turn);
        options.cwd = cwd.string();
        options.prompt = "Please RUN_TOOL now.";
        options.model = "auto";
        options.effort = "default";
        options.permission = "full";
        auto ended = final_message.arm();
        auto begin = Clock::now();
        auto started = run(cursor::cursor_turn_start(options, state, nullptr, sink));
        if (!started)
            return std::unexpected(started.error());
        if (ended.wait_for(std::chrono::minutes(2)) != std::future_status::ready)
            return std::unexpected(std::string("no final message within two minutes"));
        double elapsed = ms_since(begin);
        auto message = ended.get();
        auto result = message.value("result", json::object());
        if (message.value("type", "") != "result" || !result.is_object() || result.value("stopReason", "") != "end_turn")
            return std::unexpected(fmt::format("the turn did not end its turn: {}", message.dump()));
        while (run(cursor::cursor_turn_active(*state, options.thread_id)))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::pair { elapsed, started->cursor_session_id };
    };

    // One recorded turn: the core's requests, as it wrote them, for the floor to repeat.
    auto log = scratch / "input.jsonl";
    auto recorder = scratch / "recording-agent";
    std::ofstream(recorder) << "#!/bin/sh\ntee -a \"" << log.string() << "\" | /bin/sh \"" << agent.string() << "\" \"$@\"\n";
    fs::permissions(recorder, fs::perms::owner_all);
    auto recorded = core_turn(recorder);
    if (!recorded) {
        fmt::print(stderr, "the recorded turn failed: {}\n", recorded.error());
        stand_in->end();
        return 1;
    }
    auto requests = recorded_requests(log);
    if (requests.empty() || requests.back().value("method", "") != "session/prompt") {
        fmt::print(stderr, "the recorded turn wrote no prompt\n");
        stand_in->end();
        return 1;
    }
    const std::string recorded_session = recorded->second;

    std::vector<double> cores, floors;
    for (int i = 0; i < runs; ++i) {
        auto ours = core_turn(agent);
        if (!ours) {
            fmt::print(stderr, "core turn failed: {}\n", ours.error());
            stand_in->end();
            return 1;
        }
        cores.push_back(ours->first);
        auto floor = floor_turn(agent, cwd, requests, recorded_session);
        if (!floor) {
            fmt::print(stderr, "floor turn failed\n");
            stand_in->end();
            return 1;
        }
        floors.push_back(*floor);
    }
    stand_in->end();

    auto p50 = percentile(cores, 0.5), f50 = percentile(floors, 0.5);
    auto p99 = percentile(cores, 0.99), f99 = percentile(floors, 0.99);
    fmt::print("{} real turns each (claude-agent-acp, one Bash tool under \"full\")\n", runs);
    fmt::print("real    core p50 {:8.1f} ms max {:8.1f} ms | floor p50 {:8.1f} ms max {:8.1f} ms | ratio {:.3f}x (goal 1.05x)\n",
        p50, p99, f50, f99, p50 / f50);
    return 0;
}
