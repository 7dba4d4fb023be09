#include "support/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/test_support.hpp"

namespace tavrin_test {

namespace {

void run_openssl(const std::vector<std::string>& arguments)
{
    auto outcome = run_program("/usr/bin/openssl", arguments, { { "PATH", "/usr/bin:/bin" } });
    if (outcome.exit_status != 0)
        throw std::runtime_error("openssl failed: " + outcome.standard_error);
}

void make_authority(const std::filesystem::path& folder, const std::string& name)
{
    run_openssl({ "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
        (folder / (name + ".key")).string(), "-out", (folder / (name + ".pem")).string(), "-days", "3", "-subj",
        "/CN=Tavrin Test " + name });
}

}

const TestCertificates& TestCertificates::shared()
{
    static TestCertificates* certificates = [] {
        // Kept for the whole test process and removed when it exits (by that process only:
        // a forked child that exits must not take the files away from its parent).
        // Not under TMPDIR: tests point TMPDIR at folders that go away with them.
        static std::string pattern = "/tmp/tavrin-test-ca-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        static const pid_t owner = ::getpid();
        std::atexit([] {
            if (::getpid() == owner) {
                std::error_code ignored;
                std::filesystem::remove_all(pattern, ignored);
            }
        });
        std::filesystem::path folder(pattern);
        make_authority(folder, "ca");
        make_authority(folder, "other");
        auto extensions = folder / "server.ext";
        {
            std::FILE* file = std::fopen(extensions.c_str(), "w");
            std::fputs("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n", file);
            std::fclose(file);
        }
        run_openssl({ "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            (folder / "server.key").string(), "-out", (folder / "server.csr").string(), "-subj", "/CN=localhost" });
        run_openssl({ "x509", "-req", "-in", (folder / "server.csr").string(), "-CA", (folder / "ca.pem").string(), "-CAkey",
            (folder / "ca.key").string(), "-CAcreateserial", "-out", (folder / "server.pem").string(), "-days", "3",
            "-extfile", extensions.string() });
        auto* made = new TestCertificates();
        made->ca_file = folder / "ca.pem";
        made->server_certificate = folder / "server.pem";
        made->server_key = folder / "server.key";
        made->other_ca_file = folder / "other.pem";
        return made;
    }();
    return *certificates;
}

HttpsTestServer::HttpsTestServer(Handler handler)
    : m_handler(std::move(handler))
{
    const auto& certificates = TestCertificates::shared();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(context, certificates.server_certificate.c_str(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_use_PrivateKey_file(context, certificates.server_key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("could not load the test certificate");
    m_context = context;

    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 16) != 0)
        throw std::runtime_error("could not listen");
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { serve(); });
}

HttpsTestServer::~HttpsTestServer()
{
    m_stopping = true;
    m_acceptor.join();
    {
        std::lock_guard lock(m_workers_mutex);
        for (auto& worker : m_workers)
            worker.join();
    }
    ::close(m_listener);
    SSL_CTX_free(static_cast<SSL_CTX*>(m_context));
}

std::string HttpsTestServer::base_url() const
{
    return "https://localhost:" + std::to_string(m_port);
}

void HttpsTestServer::serve()
{
    while (!m_stopping) {
        pollfd waiting { m_listener, POLLIN, 0 };
        if (::poll(&waiting, 1, 50) <= 0)
            continue;
        int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::lock_guard lock(m_workers_mutex);
        m_workers.emplace_back([this, client] { answer(client); });
    }
}

void HttpsTestServer::answer(int client)
{
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_context));
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            int got = SSL_read(ssl, buffer, sizeof buffer);
            if (got <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        auto first_space = request.find(' ');
        auto second_space = request.find(' ', first_space + 1);
        if (first_space != std::string::npos && second_space != std::string::npos) {
            ++m_requests;
            auto path = request.substr(first_space + 1, second_space - first_space - 1);
            auto response = m_handler(path);
            if (response.delay.count() > 0) {
                auto until = std::chrono::steady_clock::now() + response.delay;
                while (!m_stopping && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::string head = "HTTP/1.1 " + std::to_string(response.status) + " Test\r\nConnection: close\r\n";
            for (const auto& [name, value] : response.headers)
                head += name + ": " + value + "\r\n";
            if (!response.omit_length)
                head += "Content-Length: "
                    + std::to_string(response.declared_length ? response.declared_length : response.body.size()) + "\r\n";
            head += "\r\n";
            std::string whole = head + response.body;
            std::size_t sent = 0;
            while (sent < whole.size()) {
                int wrote = SSL_write(ssl, whole.data() + sent, static_cast<int>(std::min<std::size_t>(whole.size() - sent, 1 << 16)));
                if (wrote <= 0)
                    break;
                sent += static_cast<std::size_t>(wrote);
            }
            SSL_shutdown(ssl);
        }
    }
    SSL_free(ssl);
    ::close(client);
}

}
