#pragma once

// The HTTP client of the model-service commands: one libcurl handle per command call,
// redirects followed here under one rule, run on the blocking pool.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/https_get.hpp"
#include "provider_auth/model_service_settings.hpp"

namespace tavrin_vazi_lib {

/// Adds X-Title naming the product to a request for OpenRouter.
HttpsGetRequest& insert_title_header(HttpsGetRequest& request);

/// One answer read whole.
struct ServiceResponse {
    long status = 0;
    std::string body;
    std::optional<std::string> content_type;
    /// The address that answered (after redirects).
    std::string url;
};

/// How large the answers of the model services may be. Each is about ten times the largest
/// real answer of its kind, so a service that keeps sending cannot fill memory.
namespace service_answer_caps {
    /// Balances and key limits: a few hundred bytes.
    inline constexpr std::size_t small = 64u << 10;
    /// One model's entry and endpoints: tens of kilobytes.
    inline constexpr std::size_t model = 1u << 20;
    /// A local server's model list: a few kilobytes a model, hundreds of models at most.
    inline constexpr std::size_t local_models = 4u << 20;
    /// A hosted catalogue: thousands of models fit in about 3 MB.
    inline constexpr std::size_t catalogue = 32u << 20;
}

/// The sentence of an answer that passed its cap.
std::string over_cap_sentence(std::size_t cap);

struct ServiceClientLimits {
    std::chrono::milliseconds connect_timeout { 10'000 };
    /// Over each request: connecting, waiting and reading the body.
    std::chrono::milliseconds timeout { 20'000 };
    /// Plain http too (LM Studio only).
    bool allow_http = false;
    /// Most body bytes one answer may have, checked while it arrives, for requests that name
    /// no cap of their own (`HttpsGetRequest::cap` left 0).
    std::size_t max_body_bytes = service_answer_caps::small;
};

/// The client of one command call.
class ServiceClient {
public:
    /// Fails with libcurl's words when it cannot make a handle.
    static std::expected<std::shared_ptr<ServiceClient>, std::string> create(
        const ModelServiceSettings& settings, ServiceClientLimits limits);

    /// Sends the request and follows at most 5 redirects, never from https to http; the
    /// bearer credential goes only to the host first asked. A refused redirect is answered
    /// as it came. Fails with the client's words when no answer arrives. Blocks.
    std::expected<ServiceResponse, std::string> send(HttpsGetRequest request, std::optional<std::string> bearer);

    ServiceClient(HttpsSession session, const ModelServiceSettings& settings, ServiceClientLimits limits);

private:
    HttpsSession m_session;
    ModelServiceSettings m_settings;
    ServiceClientLimits m_limits;
};

/// `ServiceClient::send` on the blocking pool.
boost::asio::awaitable<std::expected<ServiceResponse, std::string>> send_service_request(
    std::shared_ptr<ServiceClient> client, HttpsGetRequest request, std::optional<std::string> bearer);

/// The body as one JSON document, or the reader's words for why it is not one.
std::expected<nlohmann::json, std::string> parse_service_json(const std::string& body);

/// The client's words for a refusing status.
std::string status_error(const ServiceResponse& response);

}
