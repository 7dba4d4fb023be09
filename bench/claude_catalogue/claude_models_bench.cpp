// `claude_models` against its floor: the whole command on the fake claude (use lock, lookup,
// billed command, spawn, initialize and list exchange, SIGKILL and reap) beside the same
// initialize and list exchange done directly on pipes with one spawn and one wait.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/initial_state.hpp"
#include "base/async_runtime.hpp"
#include "ipc/shared_state.hpp"
#include "runtimes/claude/claude_models.hpp"

// Times fetching Claude's model list in two ways and prints p50, p99 and the ratio between them.
// main first writes the scenario and sets the environment, which the fake needs before its first
// spawn, then runs each way once with the result thrown away. After that the two ways take turns,
// so a slow spell of the machine falls on both sample sets. The constant `models` links the two
// ends: the scenario has the fake send it, and the command's answer must equal it or the run
// aborts.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tavrin_vazi_lib;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr int runs = 200;

double percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

double millis(Clock::duration duration)
{
    return std::chrono::duration<double, std::milli>(duration).count();
}

// json::array forces a list here; the braces inside it become one object because each inner pair
// starts with a string.
const json models = { { "models", json::array({ { { "value", "default" }, { "displayName", "Default" } } }) } };

// Returns two JSON lines, the version and then the exchange. Each "await" stands before its
// "print", so an answer follows its request. direct_ms depends on "$request_id" coming back as the
// id it sent, because it looks for that id in the output.
std::string scenario()
{
    json account = { { "subscriptionType", "max" }, { "tokenSource", "claude.ai" } };
    json steps = json::array({ { { "await", "initialize" } },
        { { "print",
            { { "type", "control_response" },
                { "response", { { "subtype", "success" }, { "request_id", "$request_id" }, { "response", { { "account", account } } } } } } } },
        { { "await", "list_models" } },
        { { "print",
            { { "type", "control_response" },
                { "response", { { "subtype", "success" }, { "request_id", "$request_id" }, { "response", models } } } } } } });
    return json { { "version", "2.1.328" } }.dump() + "\n" + json { { "catalogue", steps } }.dump() + "\n";
}

// Looks in the buffer before reading, so a marker that is already there costs no read. Searching
// the whole buffer also finds a marker split over two reads. End of output and a read error both
// give false.
bool read_until(int fd, std::string& buffer, const std::string& marker)
{
    char chunk[8192];
    while (buffer.find(marker) == std::string::npos) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

// The floor: the same process, arguments and two exchanges, by hand.
double direct_ms(const std::string& program)
{
    // The child reads in[0] and writes out[1]; the other two ends stay here. O_CLOEXEC closes the
    // original descriptors in the child at exec, while the dup2 copies on 0 and 1 stay open.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> words { program, "--setting-sources", "", "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})",
        "-p", "--output-format", "stream-json", "--input-format", "stream-json", "--verbose", "--no-session-persistence", "--model",
        "default" };
    // These pointers lead into the strings of `words`, which must not change or go away before the
    // spawn. The closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // Pipes and arguments are ready by now, so the floor starts with the spawn itself.
    auto began = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    std::string buffer;
    std::string initialize = R"({"request":{"subtype":"initialize"},"request_id":"00000000-0000-4000-8000-000000000000","type":"control_request"})"
                             "\n";
    std::string list = R"({"request":{"subtype":"list_models"},"request_id":"tavrin-list-models","type":"control_request"})"
                       "\n";
    if (::write(in[1], initialize.data(), initialize.size()) != static_cast<ssize_t>(initialize.size()) || !read_until(out[0], buffer, "\n"))
        std::abort();
    // The buffer still holds the first answer and its line feed, so waiting for "\n" again would
    // succeed at once. The second request's id appears only in the second answer.
    if (::write(in[1], list.data(), list.size()) != static_cast<ssize_t>(list.size()) || !read_until(out[0], buffer, "tavrin-list-models"))
        std::abort();
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Read after waitpid, so the death of the process counts, but closing the remaining pipe ends
    // does not.
    double elapsed = millis(Clock::now() - began);
    ::close(in[1]);
    ::close(out[0]);
    return elapsed;
}

// Blocks the calling thread on the future, so the hand-over to the runtime and back is part of the
// time.
double command_ms(SharedState& app)
{
    auto began = Clock::now();
    auto answer = boost::asio::co_spawn(AsyncRuntime::shared().executor(), claude_models(app), boost::asio::use_future).get();
    double elapsed = millis(Clock::now() - began);
    // Checked after the clock stops. A wrong answer ends the benchmark, so it cannot enter the
    // samples as a fast run.
    if (!answer || *answer != models) {
        std::fprintf(stderr, "claude_models failed: %s\n", answer ? answer->dump().c_str() : answer.error().c_str());
        std::abort();
    }
    return elapsed;
}

}

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: claude_models_bench SCRATCH_FOLDER (bench/claude/run.sh)\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    fs::path scratch = argv[1];
    fs::create_directories(scratch / "home");
    fs::create_directories(scratch / "data" / "dev.tavrin.zedi");
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before a command can read it. The same holds for the scenario below.
    std::ofstream(scratch / "data" / "dev.tavrin.zedi" / "provider-billing.json") << R"({"openai":"subscription","claude":"subscription"})";
    std::ofstream(scratch / "scenario.jsonl") << scenario();
    ::setenv("HOME", (scratch / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    ::setenv("TAVRIN_VAZI_CLAUDE_PATH", FAKE_CLAUDE, 1);
    ::setenv("FAKE_CLAUDE_SCENARIO", (scratch / "scenario.jsonl").c_str(), 1);
    ::unsetenv("FAKE_CLAUDE_LOG");

    SharedState app;
    register_initial_state(app);
    // Warm the executable lookup, the billing read and the runtime's threads.
    command_ms(app);
    direct_ms(FAKE_CLAUDE);

    std::vector<double> command, direct;
    for (int i = 0; i < runs; ++i) {
        command.push_back(command_ms(app));
        direct.push_back(direct_ms(FAKE_CLAUDE));
    }
    double c50 = percentile(command, 0.5), c99 = percentile(command, 0.99);
    double d50 = percentile(direct, 0.5), d99 = percentile(direct, 0.99);
    std::printf("claude_models on the fake claude, %d runs (wall time to the answer, the process reaped):\n", runs);
    std::printf("  command: p50 %.2f ms, p99 %.2f ms\n", c50, c99);
    std::printf("  direct initialize and list exchange: p50 %.2f ms, p99 %.2f ms\n", d50, d99);
    // The goals are only printed: the exit code is 0 whatever the ratios are.
    std::printf("  ratio: p50 %.2fx, p99 %.2fx (goal p50 within 1.5x, p99 within 2x)\n", c50 / d50, c99 / d99);
    return 0;
}
