// Stands in for the claude executable when a test needs misbehaviour on demand.
//
//   fake_claude --version        prints the scenario's first {"version": …} (none: exits 1)
//   fake_claude <anything else>  a turn: logs and plays the scenario
//
// FAKE_CLAUDE_LOG names a file that gets JSON lines: {"argv":[…],"pid":…}, {"cwd":…}, {"env":{…}},
// then {"stdin":…} for every input line as it is read. FAKE_CLAUDE_SCENARIO names a file of
// JSON lines played in order:
//   {"version":"v2.1.290"}            only for --version
//   {"await":"initialize"}            reads input until a control request of that subtype, or a
//                                     message of that type ("user"), or the end ("eof")
//   {"print":{…}}                     prints the object; "$request_id" and "$uuid" strings become
//                                     the request_id and uuid of the line last awaited
//   {"burst":{"count":N,"line":{…}}}  prints N copies in one write
//   {"raw":"text"}                    prints the text and a line feed as they stand
//   {"raw_hex":"fffe0a"}              prints these bytes exactly
//   {"bytes":N}                       prints N bytes "x" without a line feed
//   {"stderr":"text"}                 prints the text and a line feed on standard error
//   {"sleep_ms":N}  {"exit":N}  {"signal":N}
//   {"fork_holding_stdout_ms":N}      leaves a child that keeps standard output open N ms
//   {"ignore_eof":true}               at the end, keeps running after the input closes
//   {"flood":{"count":N,"every":K}}   prints N stream deltas as fast as it can, with an
//                                     assistant and a system line after every K deltas
//   {"paced":{"count":N,"gap_us":G}}  prints N stream deltas G microseconds apart, each
//                                     carrying "writtenNs" (the monotonic clock at its write)
//   {"numbered":{"count":N,"paragraph":P}}  prints N text deltas "w0 ", "w1 ", … as fast as it
//                                     can (no count: until it is killed or its output closes),
//                                     a blank line after every P words when P is given
//   {"lifecycle":"started","uuid":"$uuid_2"}  prints a command_lifecycle event of that state
//   {"grandchild":true}               leaves a child in its process group that ignores
//                                     SIGTERM and runs until killed; logs {"grandchild":pid}
// Placeholders also name what the input brought: "$message_uuid" the request's message_uuid
// of the line last awaited, "$uuid_N" the uuid of the Nth user message read (from 1).
//   {"catalogue":[steps…]}            the steps played instead of the others when the fake
//                                     runs as the model catalogue ("--no-session-persistence");
//                                     a turn skips this line
// After the last step the fake reads its input to the end and exits 0.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using json = nlohmann::json;

// One write per record on an appending descriptor: a fake that follows another on the same
// log (a test restarting its fixture) never interleaves its records with the earlier one's.
int log_fd = -1;
std::string last_request_id;
std::string last_uuid;
std::string last_message_uuid;
std::vector<std::string> user_uuids;

void log(const json& entry)
{
    if (log_fd < 0)
        return;
    auto line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
        auto written = ::write(log_fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

void write_all(int fd, const std::string& text)
{
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t wrote = ::write(fd, data, left);
        if (wrote <= 0)
            std::exit(3);
        data += wrote;
        left -= static_cast<std::size_t>(wrote);
    }
}

bool read_input_line(std::string& line)
{
    if (!std::getline(std::cin, line))
        return false;
    log({ { "stdin", line } });
    auto message = json::parse(line, nullptr, false);
    if (message.is_object() && message.value("type", "") == "user" && message.contains("uuid") && message["uuid"].is_string())
        user_uuids.push_back(message["uuid"].get<std::string>());
    return true;
}

void substitute(json& value)
{
    if (value.is_string()) {
        if (value == "$request_id")
            value = last_request_id;
        else if (value == "$uuid")
            value = last_uuid;
        else if (value == "$message_uuid")
            value = last_message_uuid;
        else if (auto text = value.get<std::string>(); text.starts_with("$uuid_")) {
            auto index = std::stoul(text.substr(6));
            value = index >= 1 && index <= user_uuids.size() ? user_uuids[index - 1] : "";
        }
    } else if (value.is_structured()) {
        for (auto& item : value)
            substitute(item);
    }
}

void await_input(const std::string& what)
{
    std::string line;
    while (read_input_line(line)) {
        auto message = json::parse(line, nullptr, false);
        if (!message.is_object())
            continue;
        bool matches = message.value("type", "") == what;
        if (message.contains("request") && message["request"].is_object())
            matches = matches || message["request"].value("subtype", "") == what;
        if (matches) {
            last_request_id = message.value("request_id", "");
            last_uuid = message.value("uuid", "");
            last_message_uuid = matches && message.contains("request") && message["request"].is_object()
                ? message["request"].value("message_uuid", "")
                : "";
            return;
        }
    }
    if (what != "eof")
        std::exit(4); // the input ended first
}

std::string from_hex(const std::string& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string delta_line(const std::string& text)
{
    json delta = { { "type", "stream_event" },
        { "event", { { "type", "content_block_delta" }, { "index", 0 }, { "delta", { { "type", "text_delta" }, { "text", text } } } } },
        { "session_id", "5f0c3b7e-2a41-4c51-9d0e-7b1f2a9c3d10" }, { "parent_tool_use_id", nullptr },
        { "uuid", "0b6f5a52-8c8e-4f43-9a57-3e2d1c0b9a88" } };
    return delta.dump() + "\n";
}

void flood(std::size_t count, std::size_t every)
{
    std::string delta = delta_line("Hello there, ");
    std::string others = json { { "type", "assistant" },
        { "message", { { "id", "msg_1" }, { "role", "assistant" },
            { "content", json::array({ { { "type", "text" }, { "text", "Hello there, world." } } }) }, { "stop_reason", nullptr } } },
        { "parent_tool_use_id", nullptr }, { "session_id", "5f0c3b7e-2a41-4c51-9d0e-7b1f2a9c3d10" } }
                             .dump()
        + "\n"
        + json { { "type", "system" }, { "subtype", "status" }, { "status", "requesting" } }.dump() + "\n";
    std::string block;
    for (std::size_t i = 1; i <= count; ++i) {
        block += delta;
        if (every > 0 && i % every == 0)
            block += others;
        if (block.size() >= (1 << 16)) {
            write_all(STDOUT_FILENO, block);
            block.clear();
        }
    }
    write_all(STDOUT_FILENO, block);
}

void numbered(std::optional<std::size_t> count, std::size_t paragraph)
{
    std::string block;
    for (std::size_t i = 0; !count || i < *count; ++i) {
        std::string word = "w" + std::to_string(i) + " ";
        if (paragraph > 0 && (i + 1) % paragraph == 0)
            word += "\n\n";
        block += delta_line(word);
        if (block.size() >= (1 << 16)) {
            write_all(STDOUT_FILENO, block);
            block.clear();
        }
    }
    write_all(STDOUT_FILENO, block);
}

void paced(std::size_t count, long gap_us)
{
    for (std::size_t i = 0; i < count; ++i) {
        auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
        json delta = { { "type", "stream_event" },
            { "event", { { "type", "content_block_delta" }, { "index", 0 }, { "writtenNs", now } } } };
        write_all(STDOUT_FILENO, delta.dump() + "\n");
        std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
    }
}

void play(const json& step, bool& ignore_eof)
{
    if (step.contains("await")) {
        await_input(step["await"].get<std::string>());
    } else if (step.contains("print")) {
        json message = step["print"];
        substitute(message);
        write_all(STDOUT_FILENO, message.dump() + "\n");
    } else if (step.contains("burst")) {
        json message = step["burst"]["line"];
        substitute(message);
        std::string line = message.dump() + "\n";
        std::string block;
        for (int i = 0; i < step["burst"]["count"].get<int>(); ++i)
            block += line;
        write_all(STDOUT_FILENO, block);
    } else if (step.contains("raw")) {
        write_all(STDOUT_FILENO, step["raw"].get<std::string>() + "\n");
    } else if (step.contains("raw_hex")) {
        write_all(STDOUT_FILENO, from_hex(step["raw_hex"].get<std::string>()));
    } else if (step.contains("bytes")) {
        std::string block(1 << 16, 'x');
        for (auto left = step["bytes"].get<std::size_t>(); left > 0;) {
            std::size_t piece = std::min(left, block.size());
            write_all(STDOUT_FILENO, block.substr(0, piece));
            left -= piece;
        }
    } else if (step.contains("stderr")) {
        write_all(STDERR_FILENO, step["stderr"].get<std::string>() + "\n");
    } else if (step.contains("sleep_ms")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    } else if (step.contains("exit")) {
        std::exit(step["exit"].get<int>());
    } else if (step.contains("signal")) {
        std::signal(step["signal"].get<int>(), SIG_DFL);
        ::raise(step["signal"].get<int>());
    } else if (step.contains("fork_holding_stdout_ms")) {
        if (::fork() == 0) {
            ::close(STDIN_FILENO);
            std::this_thread::sleep_for(std::chrono::milliseconds(step["fork_holding_stdout_ms"].get<int>()));
            _exit(0);
        }
    } else if (step.contains("lifecycle")) {
        json event = { { "type", "command_lifecycle" }, { "command_uuid", step.value("uuid", "$uuid") },
            { "state", step["lifecycle"] } };
        substitute(event);
        write_all(STDOUT_FILENO, event.dump() + "\n");
    } else if (step.contains("grandchild")) {
        pid_t child = ::fork();
        if (child == 0) {
            std::signal(SIGTERM, SIG_IGN);
            std::signal(SIGHUP, SIG_IGN);
            ::close(STDIN_FILENO);
            for (;;)
                ::pause();
        }
        log({ { "grandchild", child } });
    } else if (step.contains("flood")) {
        flood(step["flood"]["count"].get<std::size_t>(), step["flood"].value("every", std::size_t { 0 }));
    } else if (step.contains("numbered")) {
        const auto& numbers = step["numbered"];
        auto count = numbers.contains("count") ? std::optional(numbers["count"].get<std::size_t>()) : std::nullopt;
        numbered(count, numbers.value("paragraph", std::size_t { 0 }));
    } else if (step.contains("paced")) {
        paced(step["paced"]["count"].get<std::size_t>(), step["paced"]["gap_us"].get<long>());
    } else if (step.contains("ignore_eof")) {
        ignore_eof = step["ignore_eof"].get<bool>();
    }
}

std::vector<json> read_scenario()
{
    std::vector<json> steps;
    const char* path = std::getenv("FAKE_CLAUDE_SCENARIO");
    if (path == nullptr)
        return steps;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        steps.push_back(json::parse(line));
    }
    return steps;
}

}

int main(int argc, char** argv)
{
    auto steps = read_scenario();
    if (argc == 2 && std::string(argv[1]) == "--version") {
        for (const auto& step : steps) {
            if (step.contains("version")) {
                write_all(STDOUT_FILENO, step["version"].get<std::string>() + "\n");
                return 0;
            }
        }
        return 1;
    }

    if (const char* path = std::getenv("FAKE_CLAUDE_LOG"))
        log_fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    json arguments = json::array();
    for (int i = 1; i < argc; ++i)
        arguments.push_back(argv[i]);
    log({ { "argv", arguments }, { "pid", static_cast<long long>(::getpid()) } });
    char folder[4096];
    log({ { "cwd", ::getcwd(folder, sizeof folder) ? folder : "" } });
    json environment = json::object();
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        if (equals != std::string::npos)
            environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    log({ { "env", environment } });

    bool catalogue = false;
    for (int i = 1; i < argc; ++i)
        catalogue = catalogue || std::string(argv[i]) == "--no-session-persistence";
    if (catalogue) {
        for (const auto& step : steps) {
            if (step.contains("catalogue")) {
                steps = step["catalogue"].get<std::vector<json>>();
                break;
            }
        }
    }
    bool ignore_eof = false;
    for (const auto& step : steps)
        play(step, ignore_eof);
    std::string line;
    while (read_input_line(line)) {
    }
    if (ignore_eof)
        for (;;)
            ::pause();
    return 0;
}
