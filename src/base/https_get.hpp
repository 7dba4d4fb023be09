#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin_vazi_lib {

/// One HTTPS GET without redirects: a caller that follows them checks every hop itself
/// and asks again.
struct HttpsGetRequest {
    std::string url;
    std::chrono::milliseconds connect_timeout { 10'000 };
    /// Limit on the whole transfer.
    std::optional<std::chrono::milliseconds> timeout;
    /// Ends a transfer that moves less than one byte a second for this long.
    std::optional<std::chrono::seconds> stall_timeout;
    /// Empty: none is sent.
    std::string user_agent;
    /// A certificate bundle trusted instead of the system's (tests).
    std::optional<std::filesystem::path> trusted_ca_file;
    /// Most body bytes taken; a larger declared length or body ends the transfer.
    std::size_t cap = 0;
    /// Whether the body of an answer with this status is read; when not, the transfer
    /// ends at its first body byte.
    bool (*reads_body)(long status) = nullptr;
    /// Whether the body of an answer with this status is read and dropped: neither
    /// `on_start` nor `on_data` sees it (the small page a redirect carries).
    bool (*drops_body)(long status) = nullptr;
    /// Called once, before the first body bytes, with the declared length if any.
    std::function<void(std::optional<std::uint64_t> declared_length)> on_start;
    /// Receives the body, a piece at a time.
    std::function<void(std::string_view piece)> on_data;
};

/// What one GET saw.
struct HttpsGetAnswer {
    /// The libcurl result code.
    int code = 0;
    long status = 0;
    /// The body had begun to arrive.
    bool body_started = false;
    /// Ended because `reads_body` refused the status.
    bool status_refused = false;
    /// Ended because the body was larger than the cap.
    bool over_cap = false;
    /// The final answer carried a Retry-After header.
    bool retry_after = false;
    /// Where a redirect points.
    std::optional<std::string> location;
};

/// One libcurl handle, used for the hops of one fetch on one thread. HTTPS only.
class HttpsSession {
public:
    HttpsSession();
    /// False when libcurl could not make a handle.
    explicit operator bool() const { return m_handle != nullptr; }
    HttpsGetAnswer get(const HttpsGetRequest& request);

private:
    struct Cleanup {
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, Cleanup> m_handle;
};

}
