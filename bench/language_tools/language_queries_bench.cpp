// Agents' language queries and project preparation, side by side in one run:
//  - a definition query through run_query (a small TypeScript project, and a C file with
//    clangd) beside a bare client that starts the same server with the same command and
//    exchanges initialize, didOpen, definition and shutdown;
//  - shaping and budgeting a 20,000-location references answer beside one parse and one
//    serialisation of it;
//  - preparing a 6,000-entry project with nothing to install beside a bare walk of its tree.
// Usage: language_queries_bench <scratch folder> <typescript server folder> [rounds]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/async_runtime.hpp"
#include "language_tools/catalog.hpp"
#include "language_tools/language_result.hpp"
#include "language_tools/language_session.hpp"
#include "language_tools/launch_safety.hpp"
#include "language_tools/launches.hpp"
#include "language_tools/prepare_project.hpp"
#include "language_tools/state.hpp"
#include "language_tools/storage.hpp"

namespace lt = tavrin_vazi_lib::language_tools;
namespace lq = tavrin_vazi_lib::language_queries;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Measures language queries, the shaping of a large answer and project preparation, each against a
// hand-written floor, and prints the medians with their ratio and whether it meets a goal. Library
// coroutines run on the shared runtime while the main thread waits for them. The query floor talks
// to the language server itself over two pipes, with length-prefixed JSON messages, and starts a
// new process in each round. Measured work and floor take turns within a round, so both see much
// the same machine load. Failures of the measured calls end the run with 1, while broken
// conversations in the floor abort it.
template<typename T>
T run(boost::asio::awaitable<T> task)
{
    // The future's `get` blocks until the coroutine has finished and throws again here whatever it
    // threw. It belongs on the main thread, since it would hold up a thread of the runtime.
    return boost::asio::co_spawn(tavrin_vazi_lib::AsyncRuntime::shared().executor(), std::move(task), boost::asio::use_future).get();
}

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy, so the caller's samples keep their order. The list must not be empty; with five
// values index 2 is the middle, with four it is the upper of the two middle ones.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The goal is the highest ratio allowed, the limit included: 105 ms over a floor of 100 ms gives
// 1.05 and meets 1.1, while 120 ms misses it.
void report(const char* what, double measured, double floor, double goal)
{
    std::printf("%-66s %9.3f ms  floor %9.3f ms  ratio %.3f  goal %.2fx  %s\n", what, measured, floor, measured / floor, goal,
        measured / floor <= goal ? "met" : "missed");
}

void write(const fs::path& file, const std::string& text)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// The header gives the length of the body in bytes, which is what `size` counts, and a blank line
// parts the two.
void send(int fd, const json& message)
{
    auto body = message.dump();
    auto framed = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::size_t done = 0;
    // A pipe may take only a part of the message, so the rest is sent until all is through. A
    // server that has gone makes the write fail and the bench abort, because main ignores
    // `SIGPIPE`.
    while (done < framed.size()) {
        auto wrote = ::write(fd, framed.data() + done, framed.size() - done);
        if (wrote <= 0)
            std::abort();
        done += static_cast<std::size_t>(wrote);
    }
}

/// Reads framed messages until the response with `id`.
void await_response(int fd, std::string& buffer, int id)
{
    // The buffer belongs to the caller and lives through the whole conversation: one read may
    // bring the end of one message and the start of the next, and the surplus serves the next
    // call.
    for (;;) {
        auto header_end = buffer.find("\r\n\r\n");
        if (header_end != std::string::npos) {
            auto at = buffer.find("Content-Length:");
            // 15 is the length of `Content-Length:`. In a header `Content-Length: 52` the blank
            // line starts at 18, so three characters, a space and 52, go to `stoul`, which skips
            // the space.
            auto length = std::stoul(buffer.substr(at + 15, header_end - at - 15));
            // The 4 stands for the two line ends after the header. In the same example, 18 + 4 +
            // 52 = 74 bytes must be there before the message is cut out; with fewer, the loop
            // reads on.
            if (buffer.size() >= header_end + 4 + length) {
                // With exceptions switched off, text that does not parse gives a value that is no
                // object, and the message is passed over.
                auto message = json::parse(buffer.substr(header_end + 4, length), nullptr, false);
                buffer.erase(0, header_end + 4 + length);
                // A server numbers its own requests too, so an equal id is not enough: a message
                // with a `method` is a request and not the awaited response.
                if (message.is_object() && message.contains("id") && message["id"] == id && !message.contains("method"))
                    return;
                if (message.is_object() && message.contains("id") && message.contains("method"))
                    continue;
                // Goes back to the buffer before reading again, since a further complete message
                // may already be there and a read could then block for nothing.
                continue;
            }
        }
        char chunk[8192];
        auto got = ::read(fd, chunk, sizeof chunk);
        // 0 means that the server has closed its output, so the response can no longer come.
        if (got <= 0)
            std::abort();
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

/// The same conversation by hand: initialize, didOpen, definition, shutdown; then SIGKILL.
void bare_definition(const lt::LaunchSpec& launch, const fs::path& project, const fs::path& file, const std::string& language, int line,
    int character)
{
    // The parent writes to `to_child[1]` and reads from `from_child[0]`. Close-on-exec removes the
    // child's spare pipe ends when the server starts, while the copies on descriptors 0 and 1 stay
    // open. The parent closes the child's ends after the fork, so that a dead server shows up as
    // end of input.
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
        std::abort();
    auto command = lt::command(launch, project);
    auto pid = ::fork();
    if (pid == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        // The server's error output is thrown away: a pipe that nobody empties would fill up and
        // stall it.
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::setpgid(0, 0);
        if (::chdir(project.c_str()) != 0)
            _exit(127);
        // The pointers lead into the strings of `launch`, which stay valid up to `execv`. The list
        // must end with a null pointer.
        std::vector<char*> argv { const_cast<char*>(launch.command.c_str()) };
        for (const auto& argument : launch.args)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(launch.command.c_str(), argv.data());
        // Reached only if `execv` fails. `_exit` leaves without running the parent's exit handlers
        // or writing out its buffered output a second time.
        _exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    auto root_uri = *lq::file_uri(project, true);
    auto uri = *lq::file_uri(file, false);
    std::ifstream source(file);
    std::string text((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    std::string buffer;
    send(to_child[1], { { "id", 1 }, { "jsonrpc", "2.0" }, { "method", "initialize" },
        { "params", { { "capabilities", json::object() }, { "processId", ::getpid() }, { "rootUri", root_uri },
            { "initializationOptions", launch.initialization_options.value_or(json(nullptr)) } } } });
    // The protocol lets the client go on only after this answer, so `initialized` and the document
    // must wait for it.
    await_response(from_child[0], buffer, 1);
    send(to_child[1], { { "jsonrpc", "2.0" }, { "method", "initialized" }, { "params", json::object() } });
    send(to_child[1], { { "jsonrpc", "2.0" }, { "method", "textDocument/didOpen" },
        { "params", { { "textDocument", { { "languageId", language }, { "text", text }, { "uri", uri }, { "version", 1 } } } } } });
    // Line and character count from 0 here, so the caller has to subtract 1 from the positions it
    // holds.
    send(to_child[1], { { "id", 2 }, { "jsonrpc", "2.0" }, { "method", "textDocument/definition" },
        { "params", { { "position", { { "character", character }, { "line", line } } }, { "textDocument", { { "uri", uri } } } } } });
    await_response(from_child[0], buffer, 2);
    // After this answer no `exit` message follows. The process group is killed, which also reaches
    // helpers that the server started, then the process itself, and `waitpid` collects it so that
    // no zombie is left for the next round.
    send(to_child[1], { { "id", 3 }, { "jsonrpc", "2.0" }, { "method", "shutdown" }, { "params", nullptr } });
    await_response(from_child[0], buffer, 3);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(to_child[1]);
    ::close(from_child[0]);
}

// Counts every entry below the folder and goes down while the depth is under 4, so folders are
// listed at depths 0 to 4. A `node_modules` folder is counted but not entered, and a folder that
// cannot be opened counts as empty.
std::size_t bare_walk(const fs::path& folder, int depth)
{
    std::size_t seen = 0;
    DIR* listing = ::opendir(folder.c_str());
    if (!listing)
        return 0;
    while (auto* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        ++seen;
        struct stat status {};
        auto path = folder / name;
        // `lstat` does not follow links, so a link to a folder is counted and not walked, which
        // rules out loops.
        if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && depth < 4 && name != "node_modules")
            seen += bare_walk(path, depth + 1);
    }
    ::closedir(listing);
    return seen;
}

}

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: language_queries_bench <scratch folder> <typescript server folder> [rounds]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    fs::path scratch = argv[1];
    int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    // Names the folder in which npm servers are looked for. It has to be set before `launches` and
    // `run_query` search for the TypeScript server.
    lt::parameters().npm_folders = { fs::path(argv[2]) };
    auto root = lt::root();
    if (!root) {
        std::fprintf(stderr, "%s\n", root.error().c_str());
        return 1;
    }

    // A small TypeScript project and a C file.
    auto project = fs::canonical(scratch) / "project";
    write(project / "tsconfig.json", R"({"compilerOptions":{"strict":true}})");
    write(project / "src/util.ts", "export function area(w: number, h: number): number {\n  return w * h;\n}\n");
    write(project / "src/main.ts", "import { area } from \"./util\";\nconsole.log(area(2, 3));\n");
    write(project / "c/main.c", "int add(int a, int b) { return a + b; }\nint main(void) { return add(1, 2); }\n");
    struct Query {
        const char* what;
        const char* tool;
        const char* path;
        const char* language;
        int line;
        int column;
    };
    const Query queries[] = {
        { "definition through run_query (TypeScript, p50)", "typescript", "src/main.ts", "typescript", 2, 13 },
        { "definition through run_query (C with clangd, p50)", "cpp", "c/main.c", "c", 2, 26 },
    };
    for (const auto& query : queries) {
        const auto& row = *lt::find_tool(query.tool);
        // The first launch found serves the bare client. The check for an empty list must come
        // before the loop, which takes `front` unasked.
        auto found = lt::launches(row, std::nullopt);
        if (found.empty()) {
            std::fprintf(stderr, "no %s server\n", query.tool);
            return 1;
        }
        auto asked = *lq::read_query(json { { "operation", "definition" }, { "path", query.path }, { "line", query.line }, { "column", query.column } });
        std::vector<double> measured, floor;
        for (int round = 0; round < rounds; ++round) {
            auto start = Clock::now();
            auto answer = run(lq::run_query(nullptr, project, "full", asked));
            measured.push_back(ms_since(start));
            if (!answer) {
                std::fprintf(stderr, "%s\n", answer.error().c_str());
                return 1;
            }
            start = Clock::now();
            bare_definition(found.front(), project, project / query.path, query.language, query.line - 1, query.column - 1);
            floor.push_back(ms_since(start));
        }
        report(query.what, median(measured), median(floor), 1.1);
    }

    // Shaping and budgeting a 20,000-location references answer.
    {
        write(project / "src/refs.ts", "");
        auto uri = *lq::file_uri(project / "src/refs.ts", false);
        json locations = json::array();
        for (int i = 0; i < 20000; ++i)
            locations.push_back(json { { "uri", uri }, { "range", { { "start", { { "line", i }, { "character", 0 } } }, { "end", { { "line", i }, { "character", 8 } } } } } });
        auto text = locations.dump();
        auto asked = *lq::read_query(json { { "operation", "references" }, { "path", "src/refs.ts" }, { "line", 1 }, { "column", 1 }, { "maxResults", 1000 } });
        std::vector<double> measured, floor;
        for (int round = 0; round < std::max(rounds, 5); ++round) {
            auto start = Clock::now();
            // The parse and the final `dump` are timed on both sides, so the ratio shows what
            // shaping and budgeting add to them.
            auto parsed = json::parse(text);
            auto shaped = lq::bounded_result(parsed, project, "src/refs.ts", asked);
            auto fitted = lq::budget_payload(std::move(*shaped), lq::QueryOperation::references);
            auto out = fitted->dump();
            measured.push_back(ms_since(start));
            start = Clock::now();
            auto again = json::parse(text);
            auto written = again.dump();
            floor.push_back(ms_since(start));
            // Using both texts here gives the timed work a visible result.
            if (out.empty() || written.empty())
                return 1;
        }
        report("shape and budget 20,000 references (p50)", median(measured), median(floor), 3.0);
    }

    // Preparation with nothing to install on a 6,000-entry project.
    {
        auto big = fs::canonical(scratch) / "big";
        // 60 folders of 99 files are 5,940 files, and with the folders themselves 6,000 entries.
        // Every third file, 33 in a folder, ends in `.md`. The `src` folder and its one file bring
        // the tree to 6,002.
        for (int folder = 0; folder < 60; ++folder)
            for (int file = 0; file < 99; ++file)
                write(big / ("pkg" + std::to_string(folder)) / ("f" + std::to_string(file) + (file % 3 ? ".txt" : ".md")), "");
        write(big / "src/index.ts", "");
        std::vector<double> measured, floor;
        for (int round = 0; round < std::max(rounds, 5); ++round) {
            auto start = Clock::now();
            auto prepared = run(lt::prepare_project(nullptr, big, "full", lt::PrepareJobs { true, false }));
            measured.push_back(ms_since(start));
            if (!prepared) {
                std::fprintf(stderr, "%s\n", prepared.error().c_str());
                return 1;
            }
            start = Clock::now();
            auto seen = bare_walk(big, 0);
            floor.push_back(ms_since(start));
            // Fewer than 6,000 means that the walk did not see the whole tree, and its time would
            // be no fair floor.
            if (seen < 6000)
                return 1;
        }
        report("prepare a 6,000-entry project, nothing to install (p50)", median(measured), median(floor), 1.5);
    }
    return 0;
}
