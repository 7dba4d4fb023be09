/*
 * Performs a capped HTTPS GET and turns each handled failure into a user-facing sentence plus a
 * retry flag. UpdateHttpClient::create checks and normalizes the settings once;
 * fetch_update_service_text then copies them to the blocking pool, where a loop makes one request
 * per hop on a shared session. Status, size and transport failures are sorted out in that order
 * before a redirect is considered or the body is checked as text.
 */
#include "runtimes/common/update_fetch.hpp"

#include <algorithm>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/async_runtime.hpp"
#include "base/https_get.hpp"
#include "base/utf8.hpp"

namespace tavrin_vazi_lib {

namespace {

constexpr int max_redirects = 10;

const char* too_large = "The update service returned an unexpectedly large response. Try again later.";
const char* unreadable = "The update service returned an unreadable response. Try again later.";

// Groups handshake, certificate and TLS set-up failures, which get their own sentence and are not
// retried even when the body had begun.
bool is_tls_failure(CURLcode code)
{
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
        return true;
    default:
        return false;
    }
}

// An empty list allows every host; a URL that cannot be parsed is refused. The host comes from
// libcurl's parser, so a port or user name is not taken for part of it: HOST:8443 is looked up as
// host.
bool host_allowed(const std::string& url, const std::vector<std::string>& allowed)
{
    if (allowed.empty())
        return true;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return false;
    char* host = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return false;
    // Copied before curl_free, because the string was allocated by libcurl.
    std::string text = ascii::lower(host);
    curl_free(host);
    return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

}

UpdateFetchError runtime_transport_error(int curl_code, bool reading_body)
{
    auto code = static_cast<CURLcode>(curl_code);
    if (is_tls_failure(code))
        return { "Couldn’t securely connect to the update service. Check your device’s date and network, then try again.", false };
    // Once the body has begun, any failure outside the TLS group is taken as a broken transfer
    // that may be retried.
    bool retryable = reading_body || code == CURLE_OPERATION_TIMEDOUT || code == CURLE_COULDNT_CONNECT
        || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_SEND_ERROR
        || code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE;
    return { "Couldn’t check for updates. Check your connection and try again.", retryable };
}

std::expected<UpdateHttpClient, UpdateFetchError> UpdateHttpClient::create(UpdateClientSettings settings)
{
    if (settings.trusted_ca_file && !std::filesystem::is_regular_file(*settings.trusted_ca_file))
        return std::unexpected(UpdateFetchError { prepare_update_connection_failed, false });
    // host_allowed compares lower-case text exactly, so the list is lowered here once.
    for (auto& host : settings.allowed_redirect_hosts)
        host = ascii::lower(host);
    return UpdateHttpClient(std::move(settings));
}

std::expected<std::string, UpdateFetchError> fetch_update_service_text_blocking(
    const UpdateClientSettings& settings, const std::string& url, std::size_t cap)
{
    HttpsSession session;
    if (!session)
        return std::unexpected(UpdateFetchError { prepare_update_connection_failed, false });

    std::string current = url;
    // Hops count from 0 and the limit is tested as hop + 1: the ninth redirect (hop 8) may be
    // followed, the tenth (hop 9) is refused, so at most ten requests are made.
    for (int hop = 0;; ++hop) {
        // A fresh body per hop keeps a redirect's own text out of the final answer.
        std::string body;
        HttpsGetRequest request;
        request.url = current;
        request.connect_timeout = settings.connect_timeout;
        request.timeout = settings.request_timeout;
        request.trusted_ca_file = settings.trusted_ca_file;
        request.cap = cap;
        // The body of a failed answer is not read.
        request.reads_body = [](long status) { return status < 400 || status > 599; };
        request.on_data = [&](std::string_view piece) { body.append(piece); };
        auto answer = session.get(request);
        long status = answer.status;
        auto code = static_cast<CURLcode>(answer.code);

        // Tested before the transport code, so an unread 4xx or 5xx body is reported by its
        // status. A plain 503 is retryable; a 503 with retry_after set is not, and neither is a
        // 404.
        if (answer.status_refused || (code == CURLE_OK && status >= 400 && status <= 599)) {
            bool retryable = !answer.retry_after && (status == 408 || status == 500 || status == 502 || status == 503 || status == 504);
            return std::unexpected(UpdateFetchError { fmt::format("The update service is unavailable (HTTP {}). Try again later.", status), retryable });
        }
        if (answer.over_cap)
            return std::unexpected(UpdateFetchError { too_large, false });
        if (code != CURLE_OK)
            return std::unexpected(runtime_transport_error(code, answer.body_started));

        // Redirects are followed here, not by libcurl, so every hop is checked: HTTPS
        // only (the protocol option refuses anything else) and, where the caller says so,
        // only to its allowed hosts.
        if (status >= 300 && status < 400 && answer.location) {
            std::string next = std::move(*answer.location);
            if (hop + 1 >= max_redirects || !next.starts_with("https://") || !host_allowed(next, settings.allowed_redirect_hosts))
                return std::unexpected(runtime_transport_error(CURLE_TOO_MANY_REDIRECTS, false));
            current = std::move(next);
            continue;
        }
        // Without this setting a status such as 204, or a 3xx with no location, passes with
        // whatever body it had, even an empty one.
        if (settings.require_ok_with_body && status != 200)
            return std::unexpected(UpdateFetchError { fmt::format("The update service is unavailable (HTTP {}). Try again later.", status), false });
        if (!utf8::is_valid(body))
            return std::unexpected(UpdateFetchError { unreadable, false });
        auto text = std::string(utf8::trim_white_space(body));
        if (settings.require_ok_with_body && text.empty())
            return std::unexpected(UpdateFetchError { unreadable, false });
        return text;
    }
}

// Copies the settings into the work, so the blocking thread does not depend on the caller's client
// staying alive.
boost::asio::awaitable<std::expected<std::string, UpdateFetchError>> fetch_update_service_text(
    const UpdateHttpClient& client, std::string url, std::size_t cap)
{
    // A named lambda: g++ 12 destroys a capturing temporary inside co_await twice.
    auto fetch = [settings = client.settings(), url = std::move(url), cap] {
        return fetch_update_service_text_blocking(settings, url, cap);
    };
    auto result = co_await run_blocking(std::move(fetch));
    co_return result;
}

}
