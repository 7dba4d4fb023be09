/*
 * Sends model-service requests through a reused libcurl session and follows redirects itself, so
 * that each hop decides anew whether the bearer credential goes along. A client from create is
 * moved with its request to the blocking pool, where send loops until an answer is final. An HTTP
 * status that refuses is still a ServiceResponse, not an error, so callers have to look at the
 * status themselves. send takes no lock around the session, so keep calls on one client from
 * overlapping.
 */
#include "provider_auth/service_http.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "base/ascii.hpp"
#include "base/async_runtime.hpp"
#include "base/bounded_json.hpp"
#include "base/secret_text.hpp"

namespace tavrin_vazi_lib {

namespace {

constexpr int service_max_redirects = 5;

struct UrlParts {
    std::string scheme;
    std::string host;
};

std::optional<UrlParts> url_parts(const std::string& text)
{
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed)
        return std::nullopt;
    // Lower-cased because scheme and host ignore case, which lets send compare them with plain
    // equality.
    return UrlParts { ascii::lower(parsed->scheme()), ascii::lower(parsed->encoded_host()) };
}

}

std::string over_cap_sentence(std::size_t cap)
{
    constexpr std::size_t mebibyte = 1u << 20;
    // 4,194,304 divides evenly and reads "4 MiB"; 65,536 does not and reads "64 KiB". The KiB form
    // rounds down.
    auto size = cap % mebibyte == 0 ? fmt::format("{} MiB", cap / mebibyte) : fmt::format("{} KiB", cap >> 10);
    return fmt::format("the answer was larger than {}, more than Tavrin Zedi reads from this service", size);
}

HttpsGetRequest& insert_title_header(HttpsGetRequest& request)
{
    request.headers.emplace_back("X-Title: Tavrin Zedi");
    return request;
}

ServiceClient::ServiceClient(HttpsSession session, const ModelServiceSettings& settings, ServiceClientLimits limits)
    : m_session(std::move(session))
    , m_settings(settings)
    , m_limits(limits)
{
}

std::expected<std::shared_ptr<ServiceClient>, std::string> ServiceClient::create(
    const ModelServiceSettings& settings, ServiceClientLimits limits)
{
    HttpsSession session;
    if (!session)
        return std::unexpected(std::string("libcurl could not make a handle"));
    return std::make_shared<ServiceClient>(std::move(session), settings, limits);
}

std::expected<ServiceResponse, std::string> ServiceClient::send(
    HttpsGetRequest request, std::optional<std::string> bearer)
{
    WipedOnExit wipe_bearer(bearer);
    auto origin = url_parts(request.url);
    // Copied before any credential is added. Each hop starts from this copy, since the request's
    // own headers are wiped after every send.
    auto base_headers = request.headers;
    std::string url = request.url;
    for (int hop = 0;; ++hop) {
        ServiceResponse response;
        request.url = url;
        request.headers = base_headers;
        auto here = url_parts(url);
        // Compared with the first address, not the previous hop: a redirect to another host goes
        // without the credential, and one back to the first host carries it again.
        if (bearer && origin && here && here->host == origin->host) {
            // Built at its final size: a growing string would leave parts of the key behind.
            std::string authorization;
            // 22 is the length of "Authorization: Bearer " with its trailing space.
            authorization.reserve(22 + bearer->size());
            authorization.append("Authorization: Bearer ").append(*bearer);
            request.headers.reserve(request.headers.size() + 1);
            request.headers.push_back(std::move(authorization));
        }
        request.connect_timeout = m_limits.connect_timeout;
        request.timeout = m_limits.timeout;
        request.allow_http = m_limits.allow_http;
        request.trusted_ca_file = m_settings.trusted_ca_file;
        request.connect_to = m_settings.connect_to;
        if (request.cap == 0)
            request.cap = m_limits.max_body_bytes;
        request.on_data = [&response](std::string_view piece) { response.body.append(piece); };
        auto answer = m_session.get(request);
        wipe(request.headers);
        // Tested before the error code, so that passing the cap is told in its own sentence and
        // not in the client's general words.
        if (answer.over_cap)
            return std::unexpected(over_cap_sentence(request.cap));
        if (answer.code != 0)
            return std::unexpected(answer.error);
        response.status = answer.status;
        response.content_type = answer.content_type;
        response.url = url;
        // hop starts at 0, so the sixth answer is returned even if it is another redirect.
        if (answer.status < 300 || answer.status >= 400 || !answer.location || hop == service_max_redirects)
            return response;
        // A location that does not parse, or a step from https down to http, ends the loop with
        // the redirect answer itself; http to https is followed.
        auto next = url_parts(*answer.location);
        if (!next || !here || (here->scheme == "https" && next->scheme != "https"))
            return response;
        url = *answer.location;
    }
}

boost::asio::awaitable<std::expected<ServiceResponse, std::string>> send_service_request(
    std::shared_ptr<ServiceClient> client, HttpsGetRequest request, std::optional<std::string> bearer)
{
    // The shared pointer in the closure keeps the client alive until the blocking send is done.
    auto work = [client = std::move(client), request = std::move(request), bearer = std::move(bearer)]() mutable {
        return client->send(std::move(request), std::move(bearer));
    };
    auto pending = run_blocking(AsyncRuntime::shared(), std::move(work));
    auto response = co_await std::move(pending);
    co_return response;
}

std::expected<nlohmann::json, std::string> parse_service_json(const std::string& body)
{
    return parse_bounded_json(body);
}

std::string status_error(const ServiceResponse& response)
{
    // Everything below 500 is worded as a client error, so call this only for a refusing status:
    // 404 gives "HTTP status client error (404) for url (...)".
    std::string kind = response.status >= 500 ? "server error" : "client error";
    return fmt::format("HTTP status {} ({}) for url ({})", kind, response.status, response.url);
}

}
