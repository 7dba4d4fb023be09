// `fake_cursor_agent acp`: answers Agent Client Protocol lines by a scenario, and misbehaves
// on demand in ways no real agent does when asked.
//
// FAKE_CURSOR_ACP_LOG names a file that gets JSON lines: {"argv":[…]}, {"pid":N}, {"cwd":"…"},
// {"env":{…}}, then {"stdin":…} for every input line as it is read. Every input line must be
// JSON-RPC 2.0 (an object with "jsonrpc":"2.0" and a "method", or an "id" with a "result" or
// an "error"): any other line ends the fake with status 3.
// FAKE_CURSOR_ACP_SCENARIO names a file of JSON lines:
//   {"on":"method", …}   how to handle a request (or notification) of that method; the first
//                        rule of a method is used once, then the next, the last one stays;
//                        a rule with "when":"TEXT" applies (and stays) whenever the message's
//                        line holds TEXT, before any rule without "when":
//        "result":{…} | "error":{"code":N,"message":"…"}   the answer (default below)
//        "before":[…]    values printed before the answer; "$id" becomes the request id,
//                        "$session" the request's params.sessionId (else "fake-session"),
//                        "${NAME}" in texts the variable's value
//        "await_answers":N  after "before", reads (and logs) input until N answers came
//        "then":[…]      values printed once the awaited answers came, as "before"
//        "updates":N     N "session/update" text chunks before the answer, written in large
//                        writes; with "update_gap_us":G each on its own after a pause of G µs,
//                        its params carrying "writtenNs", its CLOCK_MONOTONIC write time;
//                        "chunk_text":"…" makes every chunk that text, "thought_every":K
//                        puts a thought chunk before every K-th chunk and "tool_every":K a
//                        completed tool call (its start and its end) after every K-th
//        "raw":["text"], "raw_hex":"ff0a"   printed as they stand before the answer
//        "stderr":["text"]   lines written to standard error before the answer
//        "delay_ms":N    waits before answering
//        "exit":N | "signal":N   ends instead of answering
//        "silent":true   never answers; "stop_reading":true never answers nor reads again
//        "spawn_child_ms":N  starts a child in the fake's group that sleeps N ms ({"child":pid})
//        "grandchild_ms":N   leaves a child holding standard output N ms, then exits 0
//                        ({"grandchild":pid})
//        "pad_bytes":N   the answer's result is {"padding":"xx…"} of N bytes
//        "hold":true     keeps the answer back and reads on; the log gets {"in_flight":[ids]},
//                        the held requests' ids in the order they came
//        "release_held":true   before its own answer, writes every held answer in order
//        "after":[…]     values printed after the answer, as "before"
// Defaults: "initialize" answers {"protocolVersion":1,"agentCapabilities":{"loadSession":true},
// "authMethods":[]}, "session/new" {"sessionId":"fake-session"}, "session/prompt"
// {"stopReason":"end_turn"}, "cursor/list_available_models" {"models":[]}, any other request {}.
// At the end of input the fake exits 0.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_cursor_agent.hpp"
#include "fake_scenario.hpp"

namespace {

using json = nlohmann::json;
using fake_scenario::log;
using fake_scenario::write_all;

bool is_json_rpc(const json& message)
{
    if (!message.is_object() || message.value("jsonrpc", json()) != "2.0")
        return false;
    if (message.contains("method"))
        return message["method"].is_string();
    return message.contains("id") && (message.contains("result") || message.contains("error"));
}

/// Reads one input line; false at the end of input. A line that is not JSON-RPC ends the fake.
bool read_message(json& message)
{
    std::string line;
    if (!std::getline(std::cin, line))
        return false;
    log({ { "stdin", line } });
    message = json::parse(line, nullptr, false);
    if (message.is_discarded() || !is_json_rpc(message))
        std::exit(3);
    return true;
}

json default_result(const std::string& method)
{
    if (method == "initialize")
        return { { "protocolVersion", 1 }, { "agentCapabilities", { { "loadSession", true } } }, { "authMethods", json::array() } };
    if (method == "session/new")
        return { { "sessionId", "fake-session" } };
    if (method == "session/prompt")
        return { { "stopReason", "end_turn" } };
    if (method == "cursor/list_available_models")
        return { { "models", json::array() } };
    return json::object();
}

/// "$session" anywhere in the value becomes the session id.
json with_session(json value, const json& session)
{
    if (value.is_string() && value.get<std::string>() == "$session")
        return session;
    if (value.is_structured())
        for (auto& member : value)
            member = with_session(member, session);
    return value;
}

void print_values(const json& values, const json& id, const json& session)
{
    for (const auto& value : values)
        write_all(fake_scenario::substitute(with_session(value, session), id).dump() + "\n");
}

long long monotonic_ns()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void print_updates(long long count, const json& session, long long gap_us, const json& rule)
{
    auto session_update = [&](json body) {
        return json { { "jsonrpc", "2.0" }, { "method", "session/update" }, { "params", { { "sessionId", session }, { "update", std::move(body) } } } };
    };
    auto thought_every = rule.value("thought_every", 0LL);
    auto tool_every = rule.value("tool_every", 0LL);
    std::string pending;
    for (long long at = 0; at < count; ++at) {
        if (gap_us > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
        if (thought_every > 0 && at % thought_every == 0)
            pending += session_update({ { "sessionUpdate", "agent_thought_chunk" }, { "content", { { "type", "text" }, { "text", "weighing the next part " } } } }).dump() + "\n";
        auto text = rule.contains("chunk_text") ? rule["chunk_text"].get<std::string>() : "chunk " + std::to_string(at);
        json update = session_update({ { "sessionUpdate", "agent_message_chunk" }, { "content", { { "type", "text" }, { "text", std::move(text) } } } });
        if (gap_us > 0)
            update["params"]["writtenNs"] = monotonic_ns();
        pending += update.dump() + "\n";
        if (tool_every > 0 && (at + 1) % tool_every == 0) {
            auto id = "tool-" + std::to_string(at);
            pending += session_update({ { "sessionUpdate", "tool_call" }, { "toolCallId", id }, { "title", "Read a file" }, { "kind", "read" }, { "status", "in_progress" } }).dump() + "\n";
            pending += session_update({ { "sessionUpdate", "tool_call_update" }, { "toolCallId", id }, { "status", "completed" }, { "rawOutput", "done" } }).dump() + "\n";
        }
        if (gap_us > 0 || pending.size() >= 65'536) {
            write_all(pending);
            pending.clear();
        }
    }
    write_all(pending);
}

void print_padded_answer(const json& id, std::size_t bytes)
{
    write_all(R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":{"padding":")");
    const std::string piece(1 << 20, 'x');
    for (auto left = bytes; left > 0;) {
        auto part = std::min(left, piece.size());
        write_all(piece.substr(0, part));
        left -= part;
    }
    write_all("\"}}\n");
}

}

int run_fake_cursor_acp(int argc, char** argv)
{
    auto scenario = fake_scenario::load("FAKE_CURSOR_ACP_SCENARIO");
    fake_scenario::open_log("FAKE_CURSOR_ACP_LOG");
    fake_scenario::log_start(argc, argv);

    std::map<std::string, std::vector<json>> rules;
    for (const auto& step : scenario)
        if (step.contains("on"))
            rules[step["on"].get<std::string>()].push_back(step);

    // Answers kept back by "hold", in the order their requests came.
    std::vector<json> held;
    json message;
    while (read_message(message)) {
        if (!message.contains("method"))
            continue;
        auto method = message["method"].get<std::string>();
        json id = message.contains("id") ? message["id"] : json();
        json session = message.value("params", json::object()).value("sessionId", json("fake-session"));
        json rule = json::object();
        if (auto found = rules.find(method); found != rules.end() && !found->second.empty()) {
            auto line = message.dump();
            auto keyed = std::find_if(found->second.begin(), found->second.end(), [&](const json& step) {
                return step.contains("when") && line.find(step["when"].get<std::string>()) != std::string::npos;
            });
            auto plain = std::find_if(found->second.begin(), found->second.end(), [](const json& step) { return !step.contains("when"); });
            if (keyed != found->second.end()) {
                rule = *keyed;
            } else if (plain != found->second.end()) {
                rule = *plain;
                auto left = std::count_if(found->second.begin(), found->second.end(), [](const json& step) { return !step.contains("when"); });
                if (left > 1)
                    found->second.erase(plain);
            }
        }
        if (rule.contains("before"))
            print_values(rule["before"], id, session);
        for (long long waiting = rule.value("await_answers", 0LL); waiting > 0;) {
            json answer;
            if (!read_message(answer))
                return 0;
            if (!answer.contains("method"))
                --waiting;
        }
        if (rule.contains("then"))
            print_values(rule["then"], id, session);
        if (rule.contains("updates"))
            print_updates(rule["updates"].get<long long>(), message.value("params", json::object()).value("sessionId", json("fake-session")),
                rule.value("update_gap_us", 0LL), rule);
        for (const auto& raw : rule.value("raw", json::array()))
            write_all(raw.get<std::string>() + "\n");
        if (rule.contains("raw_hex"))
            write_all(fake_scenario::from_hex(rule["raw_hex"]));
        for (const auto& text : rule.value("stderr", json::array()))
            write_all(fake_scenario::with_environment(text.get<std::string>()) + "\n", 2);
        if (rule.contains("delay_ms"))
            std::this_thread::sleep_for(std::chrono::milliseconds(rule["delay_ms"].get<int>()));
        if (rule.contains("spawn_child_ms")) {
            auto child = ::fork();
            if (child == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(rule["spawn_child_ms"].get<int>()));
                ::_exit(0);
            }
            log({ { "child", child } });
        }
        if (rule.contains("exit"))
            return rule["exit"].get<int>();
        if (rule.contains("signal")) {
            std::signal(rule["signal"].get<int>(), SIG_DFL);
            std::raise(rule["signal"].get<int>());
        }
        if (rule.contains("grandchild_ms")) {
            auto grandchild = ::fork();
            if (grandchild == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(rule["grandchild_ms"].get<int>()));
                ::_exit(0);
            }
            log({ { "grandchild", grandchild } });
            return 0;
        }
        if (rule.value("stop_reading", false))
            for (;;)
                ::pause();
        if (rule.value("silent", false) || !message.contains("id"))
            continue;
        if (rule.value("release_held", false)) {
            for (const auto& answer : held)
                write_all(answer.dump() + "\n");
            held.clear();
        }
        if (rule.contains("pad_bytes")) {
            print_padded_answer(id, rule["pad_bytes"].get<std::size_t>());
        } else {
            json answer { { "jsonrpc", "2.0" }, { "id", id } };
            if (rule.contains("error"))
                answer["error"] = fake_scenario::substitute(rule["error"], id);
            else
                answer["result"] = rule.contains("result") ? fake_scenario::substitute(rule["result"], id) : default_result(method);
            if (rule.value("hold", false)) {
                held.push_back(std::move(answer));
                auto ids = json::array();
                for (const auto& kept : held)
                    ids.push_back(kept["id"]);
                log({ { "in_flight", std::move(ids) } });
                continue;
            }
            write_all(answer.dump() + "\n");
        }
        if (rule.contains("after"))
            print_values(rule["after"], id, session);
    }
    return 0;
}
