#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tavrin_vazi_lib {

/// The failure of one update-service fetch.
struct UpdateFetchError {
    /// The complete sentence shown to the user.
    std::string message;
    /// True when a second attempt may succeed.
    bool retryable = false;
};

/// How one caller fetches from the update services. Only HTTPS is spoken, and redirects
/// are followed only over HTTPS.
struct UpdateClientSettings {
    std::chrono::milliseconds connect_timeout { 10'000 };
    std::chrono::milliseconds request_timeout { 20'000 };
    /// A certificate bundle trusted instead of the system's (tests).
    std::optional<std::filesystem::path> trusted_ca_file;
    /// When not empty, redirects may only lead to these hosts.
    std::vector<std::string> allowed_redirect_hosts;
    /// Only a 200 answer with a non-empty body counts (installer scripts).
    bool require_ok_with_body = false;
};

/// One client's settings, checked; fails with the "prepare" sentence.
class UpdateHttpClient {
public:
    static std::expected<UpdateHttpClient, UpdateFetchError> create(UpdateClientSettings settings);
    const UpdateClientSettings& settings() const { return m_settings; }

private:
    explicit UpdateHttpClient(UpdateClientSettings settings)
        : m_settings(std::move(settings))
    {
    }
    UpdateClientSettings m_settings;
};

inline constexpr const char* prepare_update_connection_failed = "Couldn’t prepare the update connection. Try again.";

/// One GET of `url` with a byte cap: the body as trimmed text, or a sentence with whether
/// trying again may help.
boost::asio::awaitable<std::expected<std::string, UpdateFetchError>> fetch_update_service_text(
    const UpdateHttpClient& client, std::string url, std::size_t cap);

/// The same, blocking the calling thread (for the blocking pool).
std::expected<std::string, UpdateFetchError> fetch_update_service_text_blocking(
    const UpdateClientSettings& settings, const std::string& url, std::size_t cap);

/// The sentence and retry flag for a transport failure (a libcurl result code).
UpdateFetchError runtime_transport_error(int curl_code, bool reading_body);

}
