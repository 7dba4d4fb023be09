#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin_vazi_lib {

/// Header fields of an answer in their order, names as the server wrote them.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

/// One HTTPS request (a GET unless told otherwise) without redirects: a caller that follows
/// them checks every hop itself and asks again.
struct HttpsGetRequest {
    std::string url;
    /// The request method; a body goes with any method when present.
    std::string method = "GET";
    std::optional<std::string> body;
    /// Without `body`: a body sent from these pieces in order, never copied into one buffer.
    /// The caller keeps what they view alive until the transfer ends.
    std::vector<std::string_view> body_pieces;
    /// Header lines ("Name: value") sent as given. "Name:" with nothing after it keeps
    /// libcurl from adding a header of its own by that name.
    std::vector<std::string> headers;
    /// Plain http too (a model server on the user's own network); otherwise https only.
    bool allow_http = false;
    /// Tests only: "host:port:address:port" entries that connect elsewhere while the URL,
    /// the Host header and the certificate check keep the named host.
    std::vector<std::string> connect_to;
    /// Read while the transfer runs: once set, the transfer ends.
    const std::atomic<bool>* cancel = nullptr;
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
    /// Called once the final answer's header block is complete, before any body byte.
    std::function<void(long status, const HttpHeaders& headers)> on_headers;
    /// Called each time libcurl has handled all that the connection had ready (right after
    /// the `on_data` calls of that pass), and about once a second while nothing arrives:
    /// where a caller that gathers what `on_data` gets passes it on.
    std::function<void()> on_progress;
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
    /// The URL the answer came from, as libcurl last used it.
    std::string effective_url;
    /// The final answer's header fields.
    HttpHeaders headers;
    /// The final answer's Content-Type when it is visible ASCII (tabs allowed).
    std::optional<std::string> content_type;
    /// libcurl's words for a failed transfer; empty when `code` is 0.
    std::string error;
};

/// One libcurl handle, used for the hops of one fetch on one thread.
class HttpsSession {
public:
    HttpsSession();
    /// False when libcurl could not make a handle.
    explicit operator bool() const { return m_handle != nullptr; }
    HttpsGetAnswer get(const HttpsGetRequest& request);
    /// The same: a request of any method.
    HttpsGetAnswer perform(const HttpsGetRequest& request) { return get(request); }

private:
    struct Cleanup {
        void operator()(void* handle) const;
    };
    std::unique_ptr<void, Cleanup> m_handle;
};

/// Idle sessions kept for reuse: a session keeps its open connections and TLS sessions, so
/// the next request to the same host skips the connect and the handshake. A session is
/// used by one thread at a time; the pool hands each out to one taker.
class HttpsSessionPool {
public:
    explicit HttpsSessionPool(std::size_t most_idle = 8)
        : m_most_idle(most_idle)
    {
    }
    /// An idle session, or a new one (check it: libcurl may fail to make a handle).
    HttpsSession take();
    /// Keeps the session for the next taker, unless enough are idle already.
    void give_back(HttpsSession session);

private:
    std::mutex m_mutex;
    std::vector<HttpsSession> m_idle;
    std::size_t m_most_idle;
};

}
