#pragma once

// A loopback stand-in of a model's Responses API for the real codex: one streamed answer per
// request. The last input item (codex's notes to the model aside) decides: a command's output
// is reported back in text (a command still running is waited for first), a user message with
// the marker asks for one shell command, anything else gets a short text.

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/https_server.hpp"

namespace tavrin_test {

class ResponsesStandIn {
public:
    /// `command` is what the shell call runs when the marker "RUN_TOOL" is seen. Over TLS it
    /// answers for the test certificate's host names (a service reached through "connect to").
    explicit ResponsesStandIn(std::string command, HttpsTestServer::Mode mode = HttpsTestServer::Mode::Plain)
        : m_command(std::move(command))
        , m_server([this](const HttpsTestServer::Request& request) { return answer(request); }, mode)
    {
    }

    /// The base URL a provider's "base_url" takes.
    std::string v1_url() const { return m_server.base_url() + "/v1"; }
    int port() const { return m_server.port(); }
    int model_requests() const { return m_model_requests.load(); }
    /// The Authorization header of each model request, in order ("" when there was none).
    std::vector<std::string> model_credentials()
    {
        std::lock_guard lock(m_mutex);
        return m_credentials;
    }

private:
    using Json = nlohmann::json;

    HttpsTestServer::Response answer(const HttpsTestServer::Request& request)
    {
        if (request.method == "GET" && request.target.find("/models") != std::string::npos)
            return { 200, { { "Content-Type", "application/json" } }, R"({"data":[],"models":[]})" };
        if (request.method != "POST" || request.target.find("/responses") == std::string::npos)
            return { 404, { { "Content-Type", "application/json" } }, R"({"error":{"message":"not found"}})" };
        {
            std::lock_guard lock(m_mutex);
            m_credentials.push_back(request.header("Authorization").value_or(""));
        }
        ++m_model_requests;
        auto body = Json::parse(request.body, nullptr, false);
        Json input = body.is_object() && body.contains("input") ? body["input"] : Json::array();
        // Notes codex adds for the model (an approved command prefix saved, say) decide nothing.
        Json last = Json::object();
        if (input.is_array()) {
            for (auto item = input.rbegin(); item != input.rend(); ++item) {
                if (item->is_object() && item->value("type", "") == "message" && item->value("role", "") == "developer")
                    continue;
                last = *item;
                break;
            }
        }
        Json item;
        if (last.value("type", "") == "function_call_output") {
            std::string output = last["output"].is_string() ? last["output"].get<std::string>() : last["output"].dump();
            if (auto session = running_session(output)) {
                // The command outlived the tool's wait (a slow shell start on a busy machine):
                // as a model does, wait on its session until it has ended.
                item = { { "type", "function_call" }, { "id", "fc_1" }, { "call_id", "call_" + std::to_string(m_model_requests.load()) },
                    { "name", "write_stdin" },
                    { "arguments", Json { { "session_id", *session }, { "chars", "" }, { "yield_time_ms", 30000 } }.dump() },
                    { "status", "completed" } };
            } else {
                if (auto at = output.find("Output:\n"); at != std::string::npos)
                    output = output.substr(at + 8);
                item = message("The command printed: " + output);
            }
        } else if (last.dump().find("RUN_TOOL") != std::string::npos) {
            item = { { "type", "function_call" }, { "id", "fc_1" }, { "call_id", "call_" + std::to_string(m_model_requests.load()) },
                { "name", "exec_command" }, { "arguments", Json { { "cmd", m_command } }.dump() }, { "status", "completed" } };
        } else {
            item = message("Nothing to do.");
        }
        return { 200, { { "Content-Type", "text/event-stream" }, { "Cache-Control", "no-cache" } }, stream(item) };
    }

    /// The session of a command the tool reports as still running, or nothing.
    static std::optional<long long> running_session(const std::string& output)
    {
        const std::string running = "Process running with session ID ";
        auto at = output.find(running);
        if (at == std::string::npos)
            return std::nullopt;
        try {
            return std::stoll(output.substr(at + running.size()));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    static Json message(const std::string& text)
    {
        return { { "type", "message" }, { "id", "msg_1" }, { "role", "assistant" }, { "status", "completed" },
            { "content", { { { "type", "output_text" }, { "text", text }, { "annotations", Json::array() } } } } };
    }

    static std::string stream(const Json& item)
    {
        std::string id = "resp_standin";
        int sequence = 0;
        std::string text;
        auto event = [&](Json data) {
            data["sequence_number"] = sequence++;
            text += "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
        };
        event({ { "type", "response.created" }, { "response", { { "id", id }, { "status", "in_progress" }, { "output", Json::array() } } } });
        Json empty = item;
        if (empty["type"] == "message")
            empty["content"] = Json::array();
        else
            empty["arguments"] = "";
        empty["status"] = "in_progress";
        event({ { "type", "response.output_item.added" }, { "output_index", 0 }, { "item", empty } });
        if (item["type"] == "message") {
            const auto& words = item["content"][0]["text"];
            event({ { "type", "response.output_text.delta" }, { "item_id", item["id"] }, { "output_index", 0 },
                { "content_index", 0 }, { "delta", words } });
            event({ { "type", "response.output_text.done" }, { "item_id", item["id"] }, { "output_index", 0 },
                { "content_index", 0 }, { "text", words } });
        }
        event({ { "type", "response.output_item.done" }, { "output_index", 0 }, { "item", item } });
        event({ { "type", "response.completed" },
            { "response", { { "id", id }, { "status", "completed" }, { "output", { item } },
                { "usage", { { "input_tokens", 10 }, { "output_tokens", 5 }, { "total_tokens", 15 },
                    { "input_tokens_details", { { "cached_tokens", 0 } } },
                    { "output_tokens_details", { { "reasoning_tokens", 0 } } } } } } } });
        return text;
    }

    std::string m_command;
    std::atomic<int> m_model_requests { 0 };
    std::mutex m_mutex;
    std::vector<std::string> m_credentials;
    HttpsTestServer m_server;
};

}
