// The sub-agent bridge: one `tools/call` through the bridge process (the bridge program agents
// start, tavrin-agent-bridge), the application's loopback server and the relay to a page
// that answers at once, beside a bare relay of the same lines (a child that posts each line to
// a loopback server with a fixed answer over one kept connection and prints the answer); and
// the bridge's start to its `initialize` answer, beside a minimal program of the same framing
// (bridge_bench_floor, linked with nothing of the application). The start of the application's
// own bridge mode is shown beside them, for reference.
// Usage: bridge_bench [calls] [starts]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "agents/interface_relay.hpp"
#include "agents/session_start.hpp"
#include "base/async_runtime.hpp"

using namespace tavrin_vazi_lib;
using namespace tavrin_vazi_lib::agents;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Uses steady_clock through Clock, so a change of the system time during a run cannot distort or
// turn negative a measured span.
double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's samples keep their order. The rank is rounded to the nearest
// index: 2000 samples give index 1000 for q 0.5 (999.5 + 0.5) and 1979 for q 0.99 (1979.01 + 0.5,
// cut). It needs at least one value, because size() - 1 is unsigned.
double percentile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Bridges the synchronous benchmark and the coroutines: the task runs on the shared runtime while
// the caller blocks on the future, and get() rethrows what the task threw. Call it from outside
// the runtime's own threads, which must stay free to run the task.
template<typename T>
T run(boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(AsyncRuntime::shared().executor(), std::move(task), boost::asio::use_future).get();
}

// A child with its standard input and output as pipes.
struct Piped {
    pid_t pid = -1;
    int in = -1;
    FILE* out = nullptr;

    // The first element of argv is handed to execv as a path, with no search of PATH. There is no
    // destructor, so every started child needs one finish().
    static Piped start(const std::vector<std::string>& argv)
    {
        int to_child[2], from_child[2];
        // Close-on-exec, so a later child does not hold this one's input open.
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
            std::abort();
        Piped piped;
        piped.pid = ::fork();
        // In the child, dup2 gives descriptors 0 and 1 without the close-on-exec flag, so those
        // two survive execv. If execv fails, _exit leaves without flushing stdio buffers copied
        // from the parent.
        if (piped.pid == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::close(to_child[0]);
            ::close(to_child[1]);
            ::close(from_child[0]);
            ::close(from_child[1]);
            // execv wants a null-terminated array of mutable pointers. The pointers refer to the
            // strings in argv, which stay alive in the child's copy of memory.
            std::vector<char*> args;
            for (const auto& arg : argv)
                args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        // The parent keeps only its own ends. Had it kept the child's write end open, reading
        // would never reach end of file after the child exits.
        piped.in = to_child[1];
        piped.out = ::fdopen(from_child[0], "r");
        return piped;
    }

    // The newline ends the message for the reader on the other side. A pipe may take only part of
    // the bytes, so the loop goes on from what was written.
    void send(const std::string& line) const
    {
        std::string framed = line + "\n";
        for (std::size_t done = 0; done < framed.size();) {
            auto wrote = ::write(in, framed.data() + done, framed.size() - done);
            if (wrote <= 0)
                std::abort();
            done += static_cast<std::size_t>(wrote);
        }
    }

    // Returns the line without its newline. At end of file it returns what was read so far,
    // possibly an empty string, which the callers' checks of the answer then reject.
    std::string receive() const
    {
        std::string line;
        for (int c = std::fgetc(out); c != EOF && c != '\n'; c = std::fgetc(out))
            line += static_cast<char>(c);
        return line;
    }

    // The input is closed first: a child that reads lines until end of file, as the floor's relay
    // does, leaves its loop only then, and waitpid would otherwise block. waitpid also reaps the
    // child, so repeated starts leave no zombies.
    void finish()
    {
        ::close(in);
        std::fclose(out);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

// The floor's loopback server: answers every request on a kept connection with a fixed body.
int fixed_answer_server(std::atomic<bool>& stop)
{
    // The port stays zero, so the system picks a free one at bind; getsockname then writes it back
    // into address for the return value.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // The thread serves one connection at a time and reads the flag only between connections. The
    // flag is captured by reference, so it belongs to the caller and must stay alive while the
    // thread can read it.
    std::thread([listener, &stop] {
        // The text holds awaiting_user because time_calls looks for that word in the answers of
        // both children.
        const std::string body = R"({"content":[{"type":"text","text":"{\"status\":\"awaiting_user\"}"}],"isError":false})";
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        while (!stop) {
            int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0)
                return;
            // Without TCP_NODELAY the small answers could be held back to be merged, and that wait
            // would be counted as relay time.
            int one = 1;
            ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Bytes carry over between reads, since one read may end in the middle of a request.
            std::string pending;
            char buffer[65536];
            for (;;) {
                auto got = ::read(connection, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                pending.append(buffer, static_cast<std::size_t>(got));
                // One request a time: headers, then the body its length names.
                for (auto end = pending.find("\r\n\r\n"); end != std::string::npos; end = pending.find("\r\n\r\n")) {
                    // The 16 is the length of the header name with its colon and space. With the
                    // header end at 100 and a body of 260 bytes, the request is complete at 100 +
                    // 4 + 260 = 364 bytes; with fewer, the loop goes back to reading.
                    auto at = pending.find("Content-Length: ");
                    std::size_t size = at == std::string::npos ? 0 : std::stoul(pending.substr(at + 16));
                    if (pending.size() < end + 4 + size)
                        break;
                    pending.erase(0, end + 4 + size);
                    ::write(connection, answer.data(), answer.size());
                }
            }
            ::close(connection);
        }
    }).detach();
    return ntohs(address.sin_port);
}

// The id 0 is what the start measurement later looks for in the answer.
const std::string initialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";

// Only the id differs between calls, so the bridge and the floor get the same work.
std::string call_line(int id)
{
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id)
        + R"(,"method":"tools/call","params":{"name":"propose_agent_settings","arguments":{"reason":"A reviewer helps","targets":[{"id":"reviewer","provider":"claude","model":"","label":"Reviewer","reasoningMode":"inherit"}]}}})";
}

// Strictly one call in flight: the next line is sent only after the last answer was read. The
// clock stops before the answer is checked, so the search costs nothing in the sample, and one
// wrong answer ends the whole benchmark.
std::vector<double> time_calls(const Piped& child, int calls, int first_id)
{
    std::vector<double> times;
    for (int i = 0; i < calls; ++i) {
        auto started = Clock::now();
        child.send(call_line(first_id + i));
        auto answer = child.receive();
        times.push_back(ms_since(started));
        if (answer.find("awaiting_user") == std::string::npos) {
            std::cerr << "unexpected answer: " << answer << "\n";
            std::exit(1);
        }
    }
    return times;
}

// The goal is an upper bound on the ratio: 0.28 ms against a floor of 0.20 ms is 1.40x, which
// meets a goal of 1.5.
void line(const std::string& what, double ours, double floor, double goal)
{
    double ratio = ours / floor;
    std::printf("%-46s %9.3f ms  floor %9.3f ms  ratio %5.2fx  goal %.1fx  %s\n", what.c_str(), ours, floor, ratio, goal,
        ratio <= goal ? "met" : "MISSED");
}

}

int main(int argc, char** argv)
{
    const std::string floor_program = TAVRIN_BRIDGE_FLOOR;
    int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    int starts = argc > 2 ? std::atoi(argv[2]) : 40;

    // The process id keeps benchmarks running at the same time out of each other's folders.
    auto home = std::filesystem::temp_directory_path() / ("tavrin-bridge-bench-" + std::to_string(::getpid()));
    auto project = home / "project";
    std::filesystem::create_directories(project);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);

    // The page: answers every relayed call at once.
    auto state = std::make_shared<ChildAgentState>();
    // A copy of the application's services, so that only the relay is replaced and the rest stays
    // as the application builds it.
    auto services = std::make_shared<BridgeServices>(*application_bridge_services(state));
    services->relay = [state](std::shared_ptr<ChildAgentSession> session, std::string tool, json arguments) -> boost::asio::awaitable<ToolAnswer> {
        // The page lives in this coroutine's frame. Awaiting the relay below, rather than
        // returning its task, keeps the page alive until the call is over.
        InterfaceRelay page;
        page.emit = [state](const json& payload) -> std::expected<void, std::string> {
            // emit is a plain function and cannot await, so the response is spawned detached and
            // reaches the waiting relay through the shared state by its request id.
            boost::asio::co_spawn(AsyncRuntime::shared().executor(),
                child_agent_respond(*state, payload["requestId"].get<std::string>(), json { { "status", "awaiting_user" } }, std::nullopt),
                boost::asio::detached);
            return {};
        };
        page.deadline = relay_deadline;
        co_return co_await relay_tool_call(*state, page, std::move(session), std::move(tool), std::move(arguments));
    };
    ChildAgentSessionOptions options;
    options.session_id = "thread-1";
    options.max_concurrent = 1;
    options.project_path = project.string();
    options.provider = "claude";
    auto launch = run(register_session(state, services, options));
    if (!launch) {
        std::cerr << "registration failed: " << launch.error() << "\n";
        return 1;
    }
    // The arguments come from the registration and tie the child to the session registered above.
    std::vector<std::string> bridge_argv { TAVRIN_BRIDGE_PROGRAM };
    bridge_argv.insert(bridge_argv.end(), launch->args.begin(), launch->args.end());
    // Same arguments with another program in first place, so the two starts differ only in the
    // executable.
    auto application_argv = bridge_argv;
    application_argv[0] = TAVRIN_APP_EXECUTABLE;

    // Stays an empty string if the file cannot be opened. fgets keeps the newline of the file,
    // which is why the heading below has none of its own.
    char load[64] = {};
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        std::fgets(load, sizeof load, file);
        std::fclose(file);
    }
    std::printf("Sub-agent bridge, %d calls, %d starts, load %s", calls, starts, load);

    // Calls: warm-up, then both alternately in halves so that drift falls on both.
    std::atomic<bool> stop = false;
    int port = fixed_answer_server(stop);
    auto bridge = Piped::start(bridge_argv);
    // The bridge gets its handshake before any tool call, and the answer is read so that it is not
    // taken for the first call's. The floor's relay needs none, as it posts every line alike.
    bridge.send(initialize);
    bridge.receive();
    auto relay = Piped::start({ floor_program, "--relay", std::to_string(port) });
    // These samples are thrown away. Their ids start at a million to stay apart from the measured
    // ones, which start at 0.
    time_calls(bridge, 50, 1'000'000);
    time_calls(relay, 50, 1'000'000);
    std::vector<double> ours, floor;
    // With 2000 calls each half sends 1000 to either child, with ids 0 to 999 and then 2000 to
    // 2999. An odd count is rounded down to an even total.
    for (int half = 0; half < 2; ++half) {
        auto a = time_calls(bridge, calls / 2, half * calls);
        auto b = time_calls(relay, calls / 2, half * calls);
        ours.insert(ours.end(), a.begin(), a.end());
        floor.insert(floor.end(), b.begin(), b.end());
    }
    bridge.finish();
    relay.finish();
    line("tools/call through the bridge, p50", percentile(ours, 0.5), percentile(floor, 0.5), 1.5);
    line("tools/call through the bridge, p99", percentile(ours, 0.99), percentile(floor, 0.99), 2.0);

    // Starts: the process started to its `initialize` answer, alternately.
    std::vector<double> bridge_starts, floor_starts, application_starts;
    for (int i = 0; i < starts; ++i) {
        for (int which = 0; which < 3; ++which) {
            // The clock starts before the fork, so creating the process, loading the program and
            // its own setup all count.
            auto started = Clock::now();
            auto child = which == 0 ? Piped::start(bridge_argv)
                : which == 1        ? Piped::start({ floor_program, "--initialize" })
                                    : Piped::start(application_argv);
            child.send(initialize);
            auto answer = child.receive();
            (which == 0 ? bridge_starts : which == 1 ? floor_starts : application_starts).push_back(ms_since(started));
            if (answer.find("\"id\":0") == std::string::npos) {
                std::cerr << "unexpected initialize answer: " << answer << "\n";
                return 1;
            }
            // Outside the timed span, and waited for, so that the child's exit does not run into
            // the next start.
            child.finish();
        }
    }
    line("bridge start to its initialize answer, p50", percentile(bridge_starts, 0.5), percentile(floor_starts, 0.5), 3.0);
    std::printf("%-46s %9.3f ms  (the application's bridge mode, for reference)\n", "application start to its initialize answer, p50",
        percentile(application_starts, 0.5));
    stop = true;
    // Removed only after every child has been waited for.
    std::filesystem::remove_all(home);
    return 0;
}
