#include "base/https_get.hpp"

#include <mutex>

#include <curl/curl.h>

#include "base/ascii.hpp"

namespace tavrin_vazi_lib {

namespace {

void ensure_curl_initialized()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one transfer saw, filled by libcurl's callbacks.
struct Transfer {
    CURL* handle = nullptr;
    const HttpsGetRequest* request = nullptr;
    std::size_t received = 0;
    bool dropping = false;
    HttpsGetAnswer answer;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response (after an interim one): start over.
        transfer.answer.retry_after = false;
    } else if (ascii::starts_with_ignoring_case(line, "retry-after:")) {
        transfer.answer.retry_after = true;
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const auto& request = *transfer.request;
    std::size_t bytes = size * count;
    if (!transfer.answer.body_started) {
        transfer.answer.body_started = true;
        long status = 0;
        curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
        if (request.reads_body && !request.reads_body(status)) {
            transfer.answer.status_refused = true;
            return CURL_WRITEFUNC_ERROR;
        }
        transfer.dropping = request.drops_body && request.drops_body(status);
        curl_off_t declared = -1;
        curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        if (declared > 0 && static_cast<std::uint64_t>(declared) > request.cap) {
            transfer.answer.over_cap = true;
            return CURL_WRITEFUNC_ERROR;
        }
        if (request.on_start && !transfer.dropping)
            request.on_start(declared >= 0 ? std::optional<std::uint64_t>(declared) : std::nullopt);
    }
    if (transfer.received + bytes > request.cap) {
        transfer.answer.over_cap = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer.received += bytes;
    if (request.on_data && !transfer.dropping)
        request.on_data(std::string_view(data, bytes));
    return bytes;
}

}

void HttpsSession::Cleanup::operator()(void* handle) const
{
    curl_easy_cleanup(static_cast<CURL*>(handle));
}

HttpsSession::HttpsSession()
{
    ensure_curl_initialized();
    m_handle.reset(curl_easy_init());
}

HttpsGetAnswer HttpsSession::get(const HttpsGetRequest& request)
{
    Transfer transfer;
    CURL* curl = static_cast<CURL*>(m_handle.get());
    transfer.handle = curl;
    transfer.request = &request;
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!request.user_agent.empty())
        curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.timeout)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
    if (request.stall_timeout) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout->count()));
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    std::string ca = request.trusted_ca_file ? request.trusted_ca_file->string() : std::string {};
    if (request.trusted_ca_file)
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    transfer.answer.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.answer.status);
    char* location = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
    if (location != nullptr)
        transfer.answer.location = std::string(location);
    return transfer.answer;
}

}
