/*
 * Downloads a short text over HTTPS with libcurl, bounded by a byte cap, and returns it trimmed or
 * as an error with a message and a retry flag. The blocking function performs one request per
 * redirect hop; its callbacks record in a per-request Transfer why they stopped, and the loop
 * turns that into the error. The awaitable version runs the same function on the blocking pool.
 * UpdateHttpClient::create prepares the settings, including the lowercase host names that the
 * redirect check relies on.
 */
#include "lib/runtime/update_fetch.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "lib/async_runtime.hpp"
#include "lib/utf8.hpp"

namespace tavrin_vazi_lib {

namespace {

// Compared with the number of requests made: a redirect in answer to the tenth request (hop 9) is
// refused, so nine are followed.
constexpr int max_redirects = 10;

const char* too_large = "The update service returned an unexpectedly large response. Try again later.";
const char* unreadable = "The update service returned an unreadable response. Try again later.";

// The once flag lets several threads start fetching together while the global setup runs a single
// time, before any of them creates a handle.
void ensure_curl_initialized()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Changes only A to Z, independent of the locale; bytes of multi-byte characters stay as they are.
std::string lower_ascii(std::string_view text)
{
    std::string lowered(text);
    for (auto& c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

// What one transfer saw, filled by libcurl's callbacks.
struct Transfer {
    CURL* handle = nullptr;
    std::size_t cap = 0;
    std::string body;
    // Records only that the header was present; its value is not parsed.
    bool retry_after = false;
    // Set when the first body bytes arrive, so it also tells whether a later failure happened
    // while reading the body.
    bool headers_done = false;
    bool status_failure = false;
    bool redirect = false;
    // Tells a stop caused by the cap from other failures, because libcurl reports an aborted write
    // with the same code whatever the reason.
    bool over_cap = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response (after an interim one): start over.
        transfer.retry_after = false;
    } else if (lower_ascii(line.substr(0, 12)) == "retry-after:") {
        transfer.retry_after = true;
    }
    // Any other count would make libcurl abort the transfer.
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    // Status and declared length are examined on the first chunk only, before a byte is stored.
    if (!transfer.headers_done) {
        transfer.headers_done = true;
        long status = 0;
        curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 400 && status <= 599) {
            // The body of a failed answer is not read.
            transfer.status_failure = true;
            return CURL_WRITEFUNC_ERROR;
        }
        // Stays negative when the server declares no length; the running total below then enforces
        // the cap alone.
        curl_off_t declared = -1;
        curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        if (declared > 0 && static_cast<std::uint64_t>(declared) > transfer.cap) {
            transfer.over_cap = true;
            return CURL_WRITEFUNC_ERROR;
        }
    }
    // Checked before appending, so the body never exceeds the cap. With a cap of 1000 and 900
    // bytes held, a chunk of 200 aborts, while one of 100 still fits.
    if (transfer.body.size() + bytes > transfer.cap) {
        transfer.over_cap = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer.body.append(data, bytes);
    return bytes;
}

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

// Matches whole host names, so a subdomain of a listed host is refused, as is a URL that does not
// parse. An empty list puts no limit on hosts. The listed names must already be lowercase.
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
    std::string text = lower_ascii(host);
    // libcurl allocated this string for the caller; the lowercase copy above outlives it.
    curl_free(host);
    return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

}

UpdateFetchError runtime_transport_error(int curl_code, bool reading_body)
{
    auto code = static_cast<CURLcode>(curl_code);
    if (is_tls_failure(code))
        return { "Couldn’t securely connect to the update service. Check your device’s date and network, then try again.", false };
    // Once the body has started, any failure other than a TLS one is worth another try; before
    // that, only the listed network errors are.
    bool retryable = reading_body || code == CURLE_OPERATION_TIMEDOUT || code == CURLE_COULDNT_CONNECT
        || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_SEND_ERROR
        || code == CURLE_RECV_ERROR || code == CURLE_PARTIAL_FILE;
    return { "Couldn’t check for updates. Check your connection and try again.", retryable };
}

std::expected<UpdateHttpClient, UpdateFetchError> UpdateHttpClient::create(UpdateClientSettings settings)
{
    ensure_curl_initialized();
    if (settings.trusted_ca_file && !std::filesystem::is_regular_file(*settings.trusted_ca_file))
        return std::unexpected(UpdateFetchError { prepare_update_connection_failed, false });
    // Needed because host_allowed lowercases just the host from the URL and then compares exactly.
    for (auto& host : settings.allowed_redirect_hosts)
        host = lower_ascii(host);
    return UpdateHttpClient(std::move(settings));
}

std::expected<std::string, UpdateFetchError> fetch_update_service_text_blocking(
    const UpdateClientSettings& settings, const std::string& url, std::size_t cap)
{
    ensure_curl_initialized();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle)
        return std::unexpected(UpdateFetchError { prepare_update_connection_failed, false });

    std::string current = url;
    // Has no end condition of its own: each pass either returns or continues with the next
    // redirect target.
    for (int hop = 0;; ++hop) {
        Transfer transfer;
        transfer.handle = handle.get();
        transfer.cap = cap;
        CURL* curl = handle.get();
        // Clears the options of the previous hop, which is why they are all set again, but keeps
        // open connections for reuse.
        curl_easy_reset(curl);
        curl_easy_setopt(curl, CURLOPT_URL, current.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        // Keeps libcurl from using signals for timeouts, which would be unsafe in a process with
        // many threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
        // Applies to each request separately, so a chain of redirects can take several times this
        // long.
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_timeout.count()));
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        if (settings.trusted_ca_file) {
            std::string ca = settings.trusted_ca_file->string();
            // libcurl copies string options, so the local string may end with this block.
            curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        }
        CURLcode code = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

        // Must precede the check of the curl code: on_body aborts on an error status, which also
        // makes the transfer fail. The second half covers error answers without a body, where
        // on_body never runs.
        if (transfer.status_failure || (code == CURLE_OK && status >= 400 && status <= 599)) {
            // A 503 is retryable, but not when it carries Retry-After; a 404 or 501 never is.
            bool retryable = !transfer.retry_after && (status == 408 || status == 500 || status == 502 || status == 503 || status == 504);
            return std::unexpected(UpdateFetchError { fmt::format("The update service is unavailable (HTTP {}). Try again later.", status), retryable });
        }
        // Also ahead of the general check, or an oversized answer would be reported as a
        // connection problem.
        if (transfer.over_cap)
            return std::unexpected(UpdateFetchError { too_large, false });
        if (code != CURLE_OK)
            return std::unexpected(runtime_transport_error(code, transfer.headers_done));

        // Redirects are followed here, not by libcurl, so every hop is checked: HTTPS
        // only (the protocol option refuses anything else) and, where the caller says so,
        // only to its allowed hosts.
        char* location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        if (status >= 300 && status < 400 && location != nullptr) {
            // Copied because the pointer belongs to the handle, which the next pass resets.
            std::string next = location;
            if (hop + 1 >= max_redirects || !next.starts_with("https://") || !host_allowed(next, settings.allowed_redirect_hosts))
                return std::unexpected(runtime_transport_error(CURLE_TOO_MANY_REDIRECTS, false));
            current = std::move(next);
            continue;
        }
        if (settings.require_ok_with_body && status != 200)
            return std::unexpected(UpdateFetchError { fmt::format("The update service is unavailable (HTTP {}). Try again later.", status), false });
        if (!utf8::is_valid(transfer.body))
            return std::unexpected(UpdateFetchError { unreadable, false });
        auto text = std::string(utf8::trim_white_space(transfer.body));
        // The text is already trimmed, so a body of white space alone counts as empty here.
        if (settings.require_ok_with_body && text.empty())
            return std::unexpected(UpdateFetchError { unreadable, false });
        return text;
    }
}

boost::asio::awaitable<std::expected<std::string, UpdateFetchError>> fetch_update_service_text(
    const UpdateHttpClient& client, std::string url, std::size_t cap)
{
    // A named lambda: g++ 12 destroys a capturing temporary inside co_await twice.
    auto fetch = [settings = client.settings(), url = std::move(url), cap] {
        // The lambda owns copies of the settings and URL, so the pool thread does not touch the
        // client while the transfer runs.
        return fetch_update_service_text_blocking(settings, url, cap);
    };
    auto result = co_await run_blocking(std::move(fetch));
    co_return result;
}

}
