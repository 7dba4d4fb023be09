#pragma once

// The loopback service through which the Codex app server reaches OpenRouter: requests
// under a secret path are forwarded with the user's saved key, JSON bodies cleaned of
// undeclared "required" names, and answers streamed back while their charge is read.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/https_get.hpp"
#include "base/secret_text.hpp"
#include "ipc/event_sink.hpp"
#include "provider_auth/model_service_settings.hpp"

namespace tavrin_vazi_lib {

/// What every request of one service shares; never changed once built.
struct OpenRouterCompatibilityState {
    OpenRouterCompatibilityState() = default;
    OpenRouterCompatibilityState(const OpenRouterCompatibilityState&) = delete;
    OpenRouterCompatibilityState& operator=(const OpenRouterCompatibilityState&) = delete;
    ~OpenRouterCompatibilityState() { wipe(api_key); }

    /// Where charge notices go ("codex-event").
    EventSink app;
    /// The saved OpenRouter key, sent upstream as bearer credential.
    std::string api_key;
    /// The path token: 64 lower-case hexadecimal characters.
    std::string token;
    /// The upstream endpoint and its client settings (connect timeout 20 seconds, no
    /// overall limit).
    ModelServiceSettings client;
    /// The client's idle sessions: their kept-alive connections to OpenRouter serve the
    /// next requests without a new connect and TLS handshake.
    std::shared_ptr<HttpsSessionPool> sessions = std::make_shared<HttpsSessionPool>();
};

/// One request as the service read it.
struct RelayRequest {
    std::string method;
    /// The raw request target: path and query, not percent-decoded.
    std::string target;
    HttpHeaders headers;
    std::string body;
};

class UpstreamStream;

/// The answer to one request: a short text, or the upstream answer streamed as it arrives.
struct RelayResponse {
    unsigned status = 200;
    HttpHeaders headers;
    std::string body;
    /// Set for a relayed answer: its body comes from here.
    std::shared_ptr<UpstreamStream> stream;
    /// Relayed answers only: whether the body is watched for a charge receipt.
    bool observe = false;
    bool event_stream = false;
};

RelayResponse plain_text_response(unsigned status, std::string text);
RelayResponse static_text_response(unsigned status, std::string_view text);

/// Handles one request whose body has been read whole.
boost::asio::awaitable<RelayResponse> openrouter_compatibility_handler(
    std::shared_ptr<const OpenRouterCompatibilityState> state, RelayRequest request);

/// A running service; serving stops when it is dropped.
class OpenRouterRelay {
public:
    struct Service;
    explicit OpenRouterRelay(std::shared_ptr<Service> service, std::string base_url);
    ~OpenRouterRelay();
    OpenRouterRelay(const OpenRouterRelay&) = delete;
    OpenRouterRelay& operator=(const OpenRouterRelay&) = delete;

    /// "http://127.0.0.1:{port}/{token}": the OpenRouter base URL Codex is given.
    const std::string& base_url() const { return m_base_url; }
    /// The listener's address and port ("127.0.0.1:{port}").
    std::string address() const;
    /// The path token of this run. It is all a caller needs, so it also serves as the
    /// credential Codex sends: the relay puts the saved key in its place upstream.
    const std::string& token() const;

private:
    std::shared_ptr<Service> m_service;
    std::string m_base_url;
};

/// Starts the service on a port of 127.0.0.1 the system chooses, with a fresh path token.
/// Fails with the sentence of the step that failed.
std::expected<std::unique_ptr<OpenRouterRelay>, std::string> start_openrouter_relay(
    EventSink app, std::string api_key, ModelServiceSettings settings);

}
