#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "transcription/http_client.hpp"
#include "transcription/keys.hpp"
#include "transcription/live_session.hpp"
#include "transcription/transcription_state.hpp"

// One live dictation's task: the realtime WebSocket to OpenAI, the audio the page pushes, the
// service's transcription events folded into the text, and the session's two signals.

namespace tavrin_vazi_lib::transcription {

/// Sends one event to the page of a window; false when that window is gone.
using EmitLive = std::function<bool(std::string_view label, const nlohmann::ordered_json& payload)>;

/// What a session task needs; every part outlives it.
struct LiveContext {
    std::shared_ptr<TranscriptionState> state;
    std::shared_ptr<TranscriptionKeys> keys;
    TranscriptionEndpoints endpoints;
    EmitLive emit;
};

/// Starts the task of a new session; it owns the lease until it ends.
void spawn_live_session(LiveContext context, std::shared_ptr<LiveSession> session, LiveTranscriptionLease lease);

/// Standard Base64 with padding.
std::string base64(std::string_view bytes);

/// The realtime endpoint's host, port and whether a "host:port:address:port" entry sends it elsewhere.
struct RealtimeAddress {
    std::string host;
    std::string port;
    std::string connect_host;
    std::string connect_port;
};
std::optional<RealtimeAddress> realtime_address(const TranscriptionEndpoints& endpoints);

}
