#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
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

/// A loopback HTTPS server that answers each request with what the handler says.
class HttpsTestServer {
public:
    struct Response {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        /// Declare this length instead of the body's own (0: the real length).
        std::size_t declared_length = 0;
        /// Send no Content-Length at all (the body ends with the connection).
        bool omit_length = false;
        std::chrono::milliseconds delay { 0 };
    };
    using Handler = std::function<Response(const std::string& path)>;

    explicit HttpsTestServer(Handler handler);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    /// "https://localhost:PORT"
    std::string base_url() const;
    int port() const { return m_port; }
    int requests() const { return m_requests.load(); }

private:
    void serve();
    void answer(int client);

    Handler m_handler;
    int m_listener = -1;
    int m_port = 0;
    void* m_context = nullptr;
    std::atomic<bool> m_stopping { false };
    std::atomic<int> m_requests { 0 };
    std::thread m_acceptor;
    std::mutex m_workers_mutex;
    std::vector<std::thread> m_workers;
};

}
