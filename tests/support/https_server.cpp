/*
 * Runs a small HTTP/1.1 server on loopback for tests. The constructor binds a free port and starts
 * an acceptor thread; serve() gives each accepted connection a worker thread, and answer() takes
 * it through the optional CONNECT exchange, the TLS handshake and one or more requests. The
 * handler's Response decides what is sent and how the connection ends, including deliberately
 * broken endings. Idle waits poll in 50 ms steps and look at m_stopping, which lets the destructor
 * join the threads. The TLS files come from TestCertificates::shared(), which calls the openssl
 * program once per process.
 */
#include "support/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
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
    // Throwing here stops the setup at the step that failed, with openssl's own message, before a
    // later step trips over a missing file.
    if (outcome.exit_status != 0)
        throw std::runtime_error("openssl failed: " + outcome.standard_error);
}

void make_authority(const std::filesystem::path& folder, const std::string& name)
{
    // -x509 makes the certificate self-signed, and -nodes leaves the key unencrypted so that
    // signing with it needs no passphrase. The name "ca" gives ca.key, ca.pem and the subject
    // "Tavrin Test ca".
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
        // mkdtemp replaces the X characters in place, so from here on `pattern` is the real folder
        // path that the exit handler removes.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        static const pid_t owner = ::getpid();
        // atexit takes a plain function, which cannot capture, hence the static variables. Being
        // registered after `pattern` was constructed, the handler runs before that string is
        // destroyed.
        std::atexit([] {
            if (::getpid() == owner) {
                // With an error code remove_all reports failure without throwing; an exception
                // leaving an exit handler would end the process through std::terminate.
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
            // Clients check the host they asked for against these alternative names, so a test
            // that reaches the server under a new host name must add it here.
            std::fputs("subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:openrouter.ai,DNS:cursor.com,DNS:developers.openai.com,DNS:api.openai.com,"
                       "DNS:platform.claude.com,DNS:github.com,DNS:raw.githubusercontent.com\n"
                       "basicConstraints=CA:FALSE\n", file);
            std::fclose(file);
        }
        // The request holds just the key and subject; the alternative names enter through -extfile
        // in the signing step below.
        run_openssl({ "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            (folder / "server.key").string(), "-out", (folder / "server.csr").string(), "-subj", "/CN=localhost" });
        run_openssl({ "x509", "-req", "-in", (folder / "server.csr").string(), "-CA", (folder / "ca.pem").string(), "-CAkey",
            (folder / "ca.key").string(), "-CAcreateserial", "-out", (folder / "server.pem").string(), "-days", "3",
            "-extfile", extensions.string() });
        // Never deleted, so references to it stay valid even while other statics are being
        // destroyed.
        auto* made = new TestCertificates();
        made->ca_file = folder / "ca.pem";
        made->server_certificate = folder / "server.pem";
        made->server_key = folder / "server.key";
        made->other_ca_file = folder / "other.pem";
        return made;
    }();
    return *certificates;
}

std::optional<std::string> HttpsTestServer::Request::header(std::string_view name) const
{
    for (const auto& [field, value] : headers) {
        // Equal sizes keep std::equal within `name`, and the casts matter because tolower is
        // undefined for negative char values.
        if (field.size() == name.size()
            && std::equal(field.begin(), field.end(), name.begin(),
                [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); }))
            return value;
    }
    return std::nullopt;
}

HttpsTestServer::HttpsTestServer(Handler handler)
    : HttpsTestServer(RequestHandler([path_handler = std::move(handler)](const Request& request) {
        // A path handler sees the target alone; method, headers and body are dropped, and the mode
        // is the default, TLS.
        return path_handler(request.target);
    }))
{
}

HttpsTestServer::HttpsTestServer(RequestHandler handler, Mode mode)
    : m_handler(std::move(handler))
    , m_mode(mode)
{
    if (m_mode == Mode::Tls) {
        const auto& certificates = TestCertificates::shared();
        SSL_CTX* context = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_file(context, certificates.server_certificate.c_str(), SSL_FILETYPE_PEM) != 1
            || SSL_CTX_use_PrivateKey_file(context, certificates.server_key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("could not load the test certificate");
        m_context = context;
    }

    // Close-on-exec keeps programs started by a test from inheriting the listening socket and
    // holding the port.
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one, for
    // base_url() and proxy_url().
    address.sin_port = 0;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 16) != 0)
        throw std::runtime_error("could not listen");
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // Started last, because serve() and the workers use the listener, context and mode without a
    // lock.
    m_acceptor = std::thread([this] { serve(); });
}

HttpsTestServer::~HttpsTestServer()
{
    // The order matters: once the acceptor has been joined no worker can be added, and once the
    // workers have been joined nothing uses the socket or the TLS context, so both can be
    // released.
    m_stopping = true;
    m_acceptor.join();
    {
        std::lock_guard lock(m_workers_mutex);
        for (auto& worker : m_workers)
            worker.join();
    }
    ::close(m_listener);
    if (m_context != nullptr)
        SSL_CTX_free(static_cast<SSL_CTX*>(m_context));
}

std::string HttpsTestServer::base_url() const
{
    if (m_mode == Mode::Plain)
        return "http://127.0.0.1:" + std::to_string(m_port);
    return "https://localhost:" + std::to_string(m_port);
}

std::string HttpsTestServer::proxy_url() const
{
    // Plain http even in TLS mode, because the CONNECT exchange comes before the handshake.
    return "http://127.0.0.1:" + std::to_string(m_port);
}

std::vector<std::string> HttpsTestServer::tunnels() const
{
    // Workers append while a test reads, so the caller gets a copy made under the lock.
    std::lock_guard lock(m_tunnels_mutex);
    return m_tunnels;
}

bool HttpsTestServer::open_tunnel(int client)
{
    // A client sends nothing more before the proxy's answer, so the head is all there is to
    // read here; byte by byte keeps the TLS hello that follows out of it.
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
        pollfd waiting { client, POLLIN, 0 };
        if (m_stopping)
            return false;
        if (::poll(&waiting, 1, 50) <= 0)
            continue;
        char byte = 0;
        if (::recv(client, &byte, 1, 0) != 1)
            return false;
        head.push_back(byte);
    }
    // For "CONNECT localhost:443 HTTP/1.1" the spaces are at 7 and 21, so the target is the 13
    // characters from position 8.
    auto first_space = head.find(' ');
    auto second_space = head.find(' ', first_space + 1);
    if (head.rfind("CONNECT ", 0) != 0 || second_space == std::string::npos)
        return false;
    {
        // Recorded before the 200 goes out, so a client that has its answer finds its target in
        // tunnels().
        std::lock_guard lock(m_tunnels_mutex);
        m_tunnels.push_back(head.substr(first_space + 1, second_space - first_space - 1));
    }
    std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
    return ::send(client, established.data(), established.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(established.size());
}

void HttpsTestServer::serve()
{
    // TLS writes go through plain write(2): a client that hung up early must give this
    // thread EPIPE, not end the test binary with SIGPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // Threads inherit the signal mask of the thread that creates them, so blocking here covers the
    // workers too.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    while (!m_stopping) {
        pollfd waiting { m_listener, POLLIN, 0 };
        if (::poll(&waiting, 1, 50) <= 0)
            continue;
        int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Each write goes out at once, as from a real server: a chunk that waited for the
        // client's delayed acknowledgement of the previous one would add 40 ms.
        int on = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard lock(m_workers_mutex);
        // A finished worker stays in the list until the destructor joins it.
        m_workers.emplace_back([this, client] { answer(client); });
    }
}

void HttpsTestServer::answer(int client)
{
    if (m_connect_front && !open_tunnel(client)) {
        ::close(client);
        return;
    }
    SSL* ssl = nullptr;
    if (m_mode == Mode::Tls) {
        ssl = SSL_new(static_cast<SSL_CTX*>(m_context));
        SSL_set_fd(ssl, client);
        // A connection that fails here or in open_tunnel is closed before m_connections is raised,
        // so connections() leaves it out.
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            ::close(client);
            return;
        }
    }
    auto read_some = [&](char* buffer, int size) {
        return ssl != nullptr ? SSL_read(ssl, buffer, size) : static_cast<int>(::recv(client, buffer, static_cast<std::size_t>(size), 0));
    };
    auto write_all = [&](std::string_view bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // SSL_write takes an int length, so pieces are capped at 65,536 bytes: 150,000 bytes
            // go out as 65,536, 65,536 and 18,928 when each write is complete.
            int size = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 16));
            int wrote = ssl != nullptr ? SSL_write(ssl, bytes.data() + sent, size)
                                       : static_cast<int>(::send(client, bytes.data() + sent, static_cast<std::size_t>(size), MSG_NOSIGNAL));
            if (wrote <= 0)
                return false;
            sent += static_cast<std::size_t>(wrote);
        }
        return true;
    };

    // Waits until there is something to read; false when the server stops first.
    auto readable = [&] {
        while (!m_stopping) {
            // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll alone
            // could wait for data that is already here.
            if (ssl != nullptr && SSL_pending(ssl) > 0)
                return true;
            pollfd waiting { client, POLLIN, 0 };
            if (::poll(&waiting, 1, 50) > 0)
                return true;
        }
        return false;
    };
    // Waits for the client to hang up; false when the server stops first.
    auto wait_for_hang_up = [&](char* buffer, int size) {
        while (!m_stopping) {
            pollfd waiting { client, POLLIN, 0 };
            if (::poll(&waiting, 1, 50) <= 0)
                continue;
            // Readable does not yet mean closed: data from the client is read and thrown away
            // until a read returns zero or an error.
            if (read_some(buffer, size) <= 0)
                return true;
        }
        return false;
    };

    ++m_connections;
    // Lives across the loop, since one read may bring the end of one request and the start of the
    // next.
    std::string received;
    char buffer[16384];
    bool shut_down_cleanly = true;
    while (true) {
        while (received.find("\r\n\r\n") == std::string::npos) {
            // A kept connection may stay quiet: the server must still be able to stop.
            if (!readable())
                break;
            int got = read_some(buffer, sizeof buffer);
            if (got <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(got));
        }
        auto head_end = received.find("\r\n\r\n");
        auto first_space = received.find(' ');
        auto second_space = received.find(' ', first_space + 1);
        // The breaks above leave just the reading loop; a closed connection, a stopping server or
        // an incomplete head ends the connection here. In "GET / HTTP/1.1" the spaces are at 3 and
        // 5, which gives the target "/".
        if (head_end == std::string::npos || first_space == std::string::npos || second_space == std::string::npos
            || second_space >= head_end)
            break;
        // Counted before the handler runs, so a handler that reads requests() sees its own request
        // included.
        ++m_requests;
        Request request;
        request.method = received.substr(0, first_space);
        request.target = received.substr(first_space + 1, second_space - first_space - 1);
        std::size_t line_start = received.find("\r\n") + 2;
        // The last header line ends at head_end, so the next start is head_end + 2 and the loop
        // stops; a request without headers skips it entirely.
        while (line_start < head_end) {
            auto line_end = received.find("\r\n", line_start);
            auto line = std::string_view(received).substr(line_start, line_end - line_start);
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                auto value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ')
                    value.remove_prefix(1);
                request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
            }
            line_start = line_end + 2;
        }
        std::string rest = received.substr(head_end + 4);
        std::size_t expected = 0;
        if (auto length = request.header("Content-Length"))
            expected = std::stoul(*length);
        // Part of the body may have arrived with the head, so only the remainder is read. A client
        // that hangs up early leaves a shorter body for the handler.
        while (rest.size() < expected) {
            int got = read_some(buffer, sizeof buffer);
            if (got <= 0)
                break;
            rest.append(buffer, static_cast<std::size_t>(got));
        }
        // With a Content-Length of 5 and 12 bytes at hand, the body takes 5 and the other 7 stay
        // in `received`.
        request.body = rest.substr(0, expected);
        // What follows belongs to the next request on this connection.
        received = rest.size() > expected ? rest.substr(expected) : std::string {};

        auto response = m_handler(request);
        if (response.delay.count() > 0) {
            auto until = std::chrono::steady_clock::now() + response.delay;
            // Slept in 10 ms slices so that a long delay does not hold up the destructor.
            while (!m_stopping && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // `keep` is what the client is told and `kept` what really happens. With drop_connection
        // in keep-alive mode they differ: no "Connection: close" is sent, yet the loop ends after
        // this answer.
        bool keep = m_keep_alive && !response.omit_length && !response.close_mid_body && !response.hold_until_hang_up;
        bool kept = keep && !response.drop_connection;
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " Test\r\n";
        if (!keep)
            head += "Connection: close\r\n";
        for (const auto& [name, value] : response.headers)
            head += name + ": " + value + "\r\n";
        // Chunks take precedence over declared_length and omit_length when the framing header is
        // chosen. Without chunks, a body of 5 bytes declared as 10 leaves the client expecting 5
        // more.
        bool chunked = !response.chunks.empty();
        if (chunked)
            head += "Transfer-Encoding: chunked\r\n";
        else if (!response.omit_length)
            head += "Content-Length: "
                + std::to_string(response.declared_length ? response.declared_length : response.body.size()) + "\r\n";
        head += "\r\n";
        bool open = true;
        if (!chunked && response.hold_until_hang_up) {
            // Not even the head has been sent at this point, and the index is not looked at. A
            // stopping server ends the wait without counting a hang-up.
            if (wait_for_hang_up(buffer, sizeof buffer))
                ++m_hang_ups;
            open = false;
        } else if (!chunked) {
            std::string_view body = response.body;
            // The Content-Length above still gives the full size unless it was omitted: for 11
            // bytes the client gets 5 and then the end of the connection.
            if (response.close_mid_body)
                body = body.substr(0, body.size() / 2);
            open = write_all(head + std::string(body));
        } else if ((open = write_all(head))) {
            for (std::size_t i = 0; open && i < response.chunks.size(); ++i) {
                // With index 2, chunks 0 and 1 have gone out. An index past the last chunk never
                // matches, so the whole body is sent.
                if (response.hold_until_hang_up && *response.hold_until_hang_up == i) {
                    if (wait_for_hang_up(buffer, sizeof buffer))
                        ++m_hang_ups;
                    open = false;
                    break;
                }
                if (response.before_chunk)
                    response.before_chunk(i);
                const auto& chunk = response.chunks[i];
                char size[32];
                // The chunk size goes out in hexadecimal, so 26 bytes are announced as "1a".
                std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
                // An empty chunk is skipped, as a size of 0 would tell the client that the body is
                // complete; before_chunk has still been called for it.
                open = chunk.empty() || write_all(std::string(size) + chunk + "\r\n");
            }
            // Leaving out the final zero chunk is how a chunked client can tell that the body was
            // cut off.
            if (open && !response.close_mid_body)
                open = write_all("0\r\n\r\n");
        }
        // Without the TLS closing message from SSL_shutdown, the client sees the stream break off
        // and not an orderly end.
        if (response.close_mid_body || response.hold_until_hang_up)
            shut_down_cleanly = false;
        if (!open || !kept)
            break;
    }
    if (ssl != nullptr && shut_down_cleanly)
        SSL_shutdown(ssl);
    // SSL_set_fd does not pass on ownership of the socket, so it is closed separately after the
    // TLS object is freed.
    if (ssl != nullptr)
        SSL_free(ssl);
    ::close(client);
}

}
