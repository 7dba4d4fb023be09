#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin_test {

/// A test certificate authority and a server certificate for "localhost" and 127.0.0.1
/// signed by it, made once per test run with the openssl command line.
struct TestCertificates {
    std::filesystem::path ca_file;
    std::filesystem::path server_certificate;
    std::filesystem::path server_key;
    /// A second authority that signed nothing the server shows (for rejected TLS).
    std::filesystem::path other_ca_file;

    static const TestCertificates& shared();
};

/// A loopback HTTPS (or plain HTTP) server that answers each request with what the handler
/// says.
class HttpsTestServer {
public:
    /// One request as it arrived.
    struct Request {
        std::string method;
        /// Path and query as sent.
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        /// The first value of the header (case ignored), or nothing.
        std::optional<std::string> header(std::string_view name) const;
    };
    struct Response {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        /// Declare this length instead of the body's own (0: the real length).
        std::size_t declared_length = 0;
        /// Send no Content-Length at all (the body ends with the connection).
        bool omit_length = false;
        std::chrono::milliseconds delay { 0 };
        /// When not empty, the body goes out in these chunks with chunked encoding (and
        /// `body` is not sent).
        std::vector<std::string> chunks {};
        /// Called before chunk `index` is sent (a test holds a chunk back here).
        std::function<void(std::size_t index)> before_chunk {};
        /// End the connection before the body is complete.
        bool close_mid_body = false;
        /// Before chunk `index` (before the head when there are no chunks), send nothing
        /// until the client hangs up (counted in `hang_ups()`).
        std::optional<std::size_t> hold_until_hang_up {};
        /// In keep-alive mode: close the connection after this answer without saying so.
        bool drop_connection = false;
    };
    using Handler = std::function<Response(const std::string& path)>;
    using RequestHandler = std::function<Response(const Request& request)>;
    enum class Mode { Tls, Plain };

    explicit HttpsTestServer(Handler handler);
    explicit HttpsTestServer(RequestHandler handler, Mode mode = Mode::Tls);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    /// "https://localhost:PORT" ("http://127.0.0.1:PORT" in plain mode)
    std::string base_url() const;
    int port() const { return m_port; }
    int requests() const { return m_requests.load(); }
    /// Connections accepted so far.
    int connections() const { return m_connections.load(); }
    /// Clients that hung up while a chunk was held for `hold_until_hang_up`.
    int hang_ups() const { return m_hang_ups.load(); }
    /// Keep connections open after an answer with a known end and read the next request
    /// on them (the default answers one request per connection).
    void set_keep_alive(bool on) { m_keep_alive = on; }
    /// Meet each connection as an HTTP proxy does: read its CONNECT request, answer 200 and
    /// only then serve TLS (or plain HTTP) inside the tunnel. Set before the first client.
    void set_connect_front(bool on) { m_connect_front = on; }
    /// "http://127.0.0.1:PORT", the server's address as a proxy (with the CONNECT front).
    std::string proxy_url() const;
    /// The targets ("host:port") of the CONNECT requests so far, in order.
    std::vector<std::string> tunnels() const;

private:
    void serve();
    void answer(int client);
    bool open_tunnel(int client);

    RequestHandler m_handler;
    Mode m_mode = Mode::Tls;
    int m_listener = -1;
    int m_port = 0;
    void* m_context = nullptr;
    std::atomic<bool> m_stopping { false };
    std::atomic<int> m_requests { 0 };
    std::atomic<int> m_connections { 0 };
    std::atomic<int> m_hang_ups { 0 };
    std::atomic<bool> m_keep_alive { false };
    std::atomic<bool> m_connect_front { false };
    mutable std::mutex m_tunnels_mutex;
    std::vector<std::string> m_tunnels;
    std::thread m_acceptor;
    std::mutex m_workers_mutex;
    std::vector<std::thread> m_workers;
};

}
