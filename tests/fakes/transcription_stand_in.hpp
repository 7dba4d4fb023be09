#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// Stands in for the OpenAI and OpenRouter transcription services on one loopback TLS port:
// model lists, audio uploads and the realtime WebSocket. Checks what clients send, answers
// by a script, and logs every request and message as one JSON line.

namespace tavrin_test {

struct TranscriptionScript {
    /// The bearer key both services accept.
    std::string key = "sk-stand-in-key";
    /// The upload's answer: this text, or `upload_status` with a small error body.
    std::string transcript = "Hello from the stand-in.";
    int upload_status = 200;
    /// The realtime handshake's refusal (0: accepted).
    int realtime_status = 0;
    /// The completed text of each committed item, in commit order; later items are empty.
    std::vector<std::string> live_texts { "First sentence.", "Second sentence." };
    /// Completions of the first two items go out in reverse order (the second first).
    bool completions_out_of_order = false;
    /// Send a Ping after the configuration is acknowledged.
    bool ping = false;
    /// What follows the acknowledgement: "" (nothing), "non-json", "close", "oversize",
    /// "error", "wrong-type" (a delta whose text is a number), "ignored" (an array and a numeric type).
    std::string after_configured;
    /// Acknowledge nothing: the configuration is never accepted.
    bool stall = false;
};

class TranscriptionStandIn {
public:
    TranscriptionStandIn(std::filesystem::path certificate, std::filesystem::path key, std::filesystem::path log,
        TranscriptionScript script = {});
    ~TranscriptionStandIn();
    TranscriptionStandIn(const TranscriptionStandIn&) = delete;
    TranscriptionStandIn& operator=(const TranscriptionStandIn&) = delete;

    int port() const { return m_port; }
    void set_script(TranscriptionScript script);
    TranscriptionScript script() const;
    /// The logged lines so far.
    std::vector<nlohmann::json> log() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    int m_port = 0;
};

}
