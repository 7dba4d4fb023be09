// Stands in for the codex executable when a test needs misbehaviour on demand.
//
//   fake_codex --version     prints the scenario's {"version":…} ("codex-cli 0.161.0" when none)
//   fake_codex app-server    answers JSON-RPC lines on standard input by the scenario's rules
//
// FAKE_CODEX_LOG names a file that gets JSON lines: {"argv":[…]}, {"env":{…}}, then {"stdin":…}
// for every input line as it is read. FAKE_CODEX_SCENARIO names a file of JSON lines:
//   {"version":"codex-cli 0.161.0"}
//   {"touch_self_on_version":true}     --version changes the executable's own modification time
//   {"on":"method", …}                 how to handle a request of that method; the first rule of a
//                                      method is used once, then the next, the last one stays:
//        "result":{…} | "error":{"code":N,"message":"…"}   the answer (default: result {})
//        "before":[…]                  values printed before the answer; "$id" becomes the request id
//        "raw":["text"], "raw_hex":"ff0a" printed as they stand before the answer
//        "delay_ms":N                  waits before answering
//        "exit":N | "signal":N         ends instead of answering
//        "silent":true                 never answers
//        "stop_reading":true           never answers and never reads again
//        "grandchild_ms":N             leaves a child holding standard output N ms, then exits 0
//   {"after_initialized":[…]}          values printed once the "initialized" notification came
// Every request without a rule is answered with result {}. At the end of input the fake exits 0.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using json = nlohmann::json;

std::ofstream log_file;

void log(const json& entry)
{
    if (log_file.is_open()) {
        log_file << entry.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
        log_file.flush();
    }
}

void write_all(const std::string& text)
{
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t wrote = ::write(1, data, left);
        if (wrote <= 0)
            std::exit(3);
        data += wrote;
        left -= static_cast<std::size_t>(wrote);
    }
}

json substitute(json value, const json& id)
{
    if (value.is_string() && value.get<std::string>() == "$id")
        return id;
    if (value.is_structured())
        for (auto& member : value)
            member = substitute(member, id);
    return value;
}

void print_values(const json& values, const json& id)
{
    for (const auto& value : values)
        write_all(substitute(value, id).dump() + "\n");
}

std::string from_hex(const std::string& hex)
{
    std::string bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16)));
    return bytes;
}

}

int main(int argc, char** argv)
{
    std::vector<json> scenario;
    if (const char* path = std::getenv("FAKE_CODEX_SCENARIO")) {
        std::ifstream file(path);
        std::string line;
        while (std::getline(file, line))
            if (!line.empty())
                scenario.push_back(json::parse(line));
    }
    if (const char* path = std::getenv("FAKE_CODEX_LOG"))
        log_file.open(path, std::ios::app);

    if (argc > 1 && std::string(argv[1]) == "--version") {
        std::string version = "codex-cli 0.161.0";
        for (const auto& step : scenario) {
            if (step.contains("version"))
                version = step["version"];
            if (step.value("touch_self_on_version", false)) {
                // Moves the file's time so its identity differs from the one just probed.
                struct timespec times[2] = { { 0, UTIME_NOW }, { 1'000'000'000, 0 } };
                ::utimensat(AT_FDCWD, "/proc/self/exe", times, 0);
            }
        }
        std::cout << version << std::endl;
        return 0;
    }

    json arguments = json::array();
    for (int i = 0; i < argc; ++i)
        arguments.push_back(argv[i]);
    log({ { "argv", arguments } });
    json environment = json::object();
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        environment[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    log({ { "env", environment } });

    std::map<std::string, std::vector<json>> rules;
    json after_initialized = json::array();
    for (const auto& step : scenario) {
        if (step.contains("on"))
            rules[step["on"].get<std::string>()].push_back(step);
        if (step.contains("after_initialized"))
            after_initialized = step["after_initialized"];
    }

    std::string line;
    while (std::getline(std::cin, line)) {
        log({ { "stdin", line } });
        auto message = json::parse(line, nullptr, false);
        if (message.is_discarded() || !message.is_object() || !message.contains("method"))
            continue;
        auto method = message["method"].get<std::string>();
        if (!message.contains("id")) {
            if (method == "initialized")
                print_values(after_initialized, nullptr);
            continue;
        }
        json id = message["id"];
        json rule = json::object();
        if (auto found = rules.find(method); found != rules.end() && !found->second.empty()) {
            rule = found->second.front();
            if (found->second.size() > 1)
                found->second.erase(found->second.begin());
        }
        if (rule.contains("before"))
            print_values(rule["before"], id);
        for (const auto& raw : rule.value("raw", json::array()))
            write_all(raw.get<std::string>() + "\n");
        if (rule.contains("raw_hex"))
            write_all(from_hex(rule["raw_hex"]));
        if (rule.contains("delay_ms"))
            std::this_thread::sleep_for(std::chrono::milliseconds(rule["delay_ms"].get<int>()));
        if (rule.contains("exit"))
            return rule["exit"].get<int>();
        if (rule.contains("signal")) {
            std::signal(rule["signal"].get<int>(), SIG_DFL);
            std::raise(rule["signal"].get<int>());
        }
        if (rule.value("silent", false))
            continue;
        if (rule.value("stop_reading", false))
            for (;;)
                ::pause();
        if (rule.contains("grandchild_ms")) {
            if (::fork() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(rule["grandchild_ms"].get<int>()));
                return 0;
            }
            return 0;
        }
        json answer { { "id", id } };
        if (rule.contains("error"))
            answer["error"] = rule["error"];
        else
            answer["result"] = rule.value("result", json::object());
        write_all(answer.dump() + "\n");
    }
    return 0;
}
