// Stands in for the codex executable when a test needs misbehaviour on demand.
//
//   fake_codex --version     prints the scenario's {"version":…} ("codex-cli 0.161.0" when none)
//   fake_codex app-server    answers JSON-RPC lines on standard input by the scenario's rules
//
// FAKE_CODEX_LOG names a file that gets JSON lines: {"argv":[…]}, {"pid":N}, {"env":{…}}, then
// {"stdin":…} for every input line as it is read. FAKE_CODEX_SCENARIO names a file of JSON lines:
//   {"version":"codex-cli 0.161.0"}
//   {"touch_self_on_version":true}     --version changes the executable's own modification time
//   {"on":"method", …}                 how to handle a request of that method; the first rule of a
//                                      method is used once, then the next, the last one stays:
//        "result":{…} | "error":{"code":N,"message":"…"}   the answer (default: result {})
//        "before":[…]                  values printed before the answer; "$id" becomes the request id
//        "raw":["text"], "raw_hex":"ff0a" printed as they stand before the answer
//        "stderr":["text"]             lines written to standard error before the answer
//        In the texts of "before", "error" and "stderr", "${NAME}" becomes the value of that
//        environment variable (empty when unset).
//        "delay_ms":N                  waits before answering
//        "exit":N | "signal":N         ends instead of answering
//        "pad_bytes":N                 the answer's result is {"padding":"xx…"} of N bytes, written
//                                      as it goes, so the line is N bytes and some
//        "after":[…]                   values printed after the answer, as "before"
//        "padded_request":{"id","method","threadId","bytes"}  before the answer, a request to the
//                                      client whose params carry "padding" of that many bytes
//        "silent":true                 never answers
//        "stop_reading":true           never answers and never reads again
//        "grandchild_ms":N             leaves a child holding standard output N ms, then exits 0;
//                                      the child's pid is logged as {"grandchild":pid}
//        "burst":{…}                   agent-message deltas printed before the answer:
//             "count":N, "threadId", "turnId", "itemId" (default "t", "u", "i"),
//             "items_every":K  a new item (itemId + "-" + number) every K deltas (0: one item),
//             "gap_us":N       a pause after each delta (0: written flat out in large writes);
//             every delta's params carry "writtenNs", its CLOCK_MONOTONIC write time
//   {"after_initialized":[…]}          values printed once the "initialized" notification came
//   {"ignore_eof":true}                the end of input does not end the fake: only a signal does
//   {"bench":true}                     answers every line with {"id":N,"result":{}} found by
//                                      scanning for "id":, without parsing or logging; a line
//                                      naming a method with a "burst" rule prints the burst first
// A printed object with "id" and "method" is a request to the client: once the client answers it
// ({id, result} or {id, error}), "serverRequest/resolved" follows with its threadId and requestId.
// Every request without a rule is answered with result {}. At the end of input the fake exits 0.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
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

std::string with_environment(std::string text)
{
    for (auto open = text.find("${"); open != std::string::npos; open = text.find("${", open)) {
        auto close = text.find('}', open);
        if (close == std::string::npos)
            break;
        const char* value = std::getenv(text.substr(open + 2, close - open - 2).c_str());
        std::string replacement = value ? value : "";
        text.replace(open, close + 1 - open, replacement);
        open += replacement.size();
    }
    return text;
}

json substitute(json value, const json& id)
{
    if (value.is_string() && value.get<std::string>() == "$id")
        return id;
    if (value.is_string())
        return with_environment(value.get<std::string>());
    if (value.is_structured())
        for (auto& member : value)
            member = substitute(member, id);
    return value;
}

// Requests printed to the client and not yet answered: their id's JSON text → their thread.
std::map<std::string, json> open_server_requests;

void print_values(const json& values, const json& id)
{
    for (const auto& value : values) {
        auto printed = substitute(value, id);
        if (printed.is_object() && printed.contains("id") && printed.contains("method"))
            open_server_requests[printed["id"].dump()] = printed.value("params", json::object()).value("threadId", json());
        write_all(printed.dump() + "\n");
    }
}

long long monotonic_ns()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void print_burst(const json& burst)
{
    auto count = burst.value("count", 0LL);
    auto thread = burst.value("threadId", std::string("t"));
    auto turn = burst.value("turnId", std::string("u"));
    auto item = burst.value("itemId", std::string("i"));
    auto items_every = burst.value("items_every", 0LL);
    auto gap = std::chrono::microseconds(burst.value("gap_us", 0LL));
    std::string pending;
    for (long long at = 0; at < count; ++at) {
        std::string item_id = items_every > 0 ? item + "-" + std::to_string(at / items_every) : item;
        pending += R"({"method":"item/agentMessage/delta","params":{"delta":"chunk )" + std::to_string(at)
            + R"( of the answer","itemId":")" + item_id + R"(","threadId":")" + thread + R"(","turnId":")" + turn
            + R"(","writtenNs":)" + std::to_string(monotonic_ns()) + "}}\n";
        if (gap.count() > 0) {
            write_all(pending);
            pending.clear();
            std::this_thread::sleep_for(gap);
        } else if (pending.size() >= 65'536) {
            write_all(pending);
            pending.clear();
        }
    }
    write_all(pending);
}

// Answers by id alone, as fast as the pipe allows.
int run_bench(const std::map<std::string, std::vector<json>>& rules)
{
    std::vector<std::pair<std::string, json>> bursts;
    for (const auto& [method, list] : rules)
        for (const auto& rule : list)
            if (rule.contains("burst"))
                bursts.emplace_back("\"method\":\"" + method + "\"", rule["burst"]);
    std::string buffer;
    std::string answers;
    char chunk[65'536];
    for (;;) {
        ssize_t got = ::read(0, chunk, sizeof chunk);
        if (got <= 0)
            return 0;
        buffer.append(chunk, static_cast<std::size_t>(got));
        std::size_t begin = 0;
        for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n', begin)) {
            std::string_view line(buffer.data() + begin, end - begin);
            begin = end + 1;
            for (const auto& [needle, burst] : bursts)
                if (line.find(needle) != std::string_view::npos) {
                    write_all(answers);
                    answers.clear();
                    print_burst(burst);
                }
            auto at = line.find("\"id\":");
            if (at == std::string_view::npos)
                continue;
            at += 5;
            auto stop = line.find_first_not_of("0123456789", at);
            answers += "{\"id\":";
            answers += line.substr(at, stop == std::string_view::npos ? std::string_view::npos : stop - at);
            answers += ",\"result\":{}}\n";
        }
        buffer.erase(0, begin);
        write_all(answers);
        answers.clear();
    }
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
        log_fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);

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
    log({ { "pid", ::getpid() } });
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

    bool bench = false;
    for (const auto& step : scenario)
        bench = bench || step.value("bench", false);
    if (bench)
        return run_bench(rules);

    std::string line;
    while (std::getline(std::cin, line)) {
        log({ { "stdin", line } });
        auto message = json::parse(line, nullptr, false);
        if (message.is_discarded() || !message.is_object())
            continue;
        if (!message.contains("method")) {
            // The client's answer to a request of ours.
            if (message.contains("id") && (message.contains("result") || message.contains("error"))) {
                auto open = open_server_requests.find(message["id"].dump());
                if (open != open_server_requests.end()) {
                    json resolved { { "method", "serverRequest/resolved" },
                        { "params", { { "threadId", open->second }, { "requestId", message["id"] } } } };
                    open_server_requests.erase(open);
                    write_all(resolved.dump() + "\n");
                }
            }
            continue;
        }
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
        if (rule.contains("padded_request")) {
            const auto& request = rule["padded_request"];
            open_server_requests[request["id"].dump()] = request["threadId"];
            write_all(R"({"id":)" + request["id"].dump() + R"(,"method":)" + request["method"].dump()
                + R"(,"params":{"threadId":)" + request["threadId"].dump() + R"(,"padding":")");
            const std::string piece(1 << 20, 'x');
            for (auto left = request["bytes"].get<std::size_t>(); left > 0;) {
                auto part = std::min(left, piece.size());
                write_all(piece.substr(0, part));
                left -= part;
            }
            write_all("\"}}\n");
        }
        if (rule.contains("burst"))
            print_burst(rule["burst"]);
        for (const auto& raw : rule.value("raw", json::array()))
            write_all(raw.get<std::string>() + "\n");
        for (const auto& text : rule.value("stderr", json::array())) {
            auto written = with_environment(text.get<std::string>()) + "\n";
            if (::write(2, written.data(), written.size()) < 0)
                return 3;
        }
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
            auto grandchild = ::fork();
            if (grandchild == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(rule["grandchild_ms"].get<int>()));
                ::_exit(0);
            }
            log({ { "grandchild", grandchild } });
            return 0;
        }
        if (rule.contains("pad_bytes")) {
            write_all(R"({"id":)" + id.dump() + R"(,"result":{"padding":")");
            const std::string piece(1 << 20, 'x');
            for (auto left = rule["pad_bytes"].get<std::size_t>(); left > 0;) {
                auto part = std::min(left, piece.size());
                write_all(piece.substr(0, part));
                left -= part;
            }
            write_all("\"}}\n");
        } else {
            json answer { { "id", id } };
            if (rule.contains("error"))
                answer["error"] = substitute(rule["error"], id);
            else
                answer["result"] = rule.value("result", json::object());
            write_all(answer.dump() + "\n");
        }
        if (rule.contains("after"))
            print_values(rule["after"], id);
    }
    for (const auto& step : scenario)
        if (step.value("ignore_eof", false))
            for (;;)
                ::pause();
    return 0;
}
