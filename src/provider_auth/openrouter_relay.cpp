#include "provider_auth/openrouter_relay.hpp"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/async_runtime.hpp"
#include "base/bounded_json.hpp"
#include "base/random_token.hpp"
#include "provider_auth/openrouter_usage.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t relay_body_limit = 2'097'152;
/// Body bytes gathered before they go to Codex even though libcurl's pass goes on; a slow
/// reader holds the upstream read back, since the transfer thread waits for it.
constexpr std::size_t send_bytes = 65'536;
/// Nesting the cleaner and the encoder walk; deeper bodies are forwarded unchanged.
constexpr std::size_t max_json_depth = 128;

struct UpstreamHead {
    long status = 0;
    HttpHeaders headers;
    std::optional<std::string> content_type;
};

struct UpstreamEnd {
    int code = 0;
    std::string error;
};

using UpstreamEvent = std::variant<UpstreamHead, UpstreamEnd>;
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

bool relay_header_is(std::string_view name, std::string_view wanted)
{
    if (name.size() != wanted.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != wanted[i])
            return false;
    return true;
}

const std::string* relay_first_header(const HttpHeaders& headers, std::string_view lower_name)
{
    for (const auto& [name, value] : headers)
        if (relay_header_is(name, lower_name))
            return &value;
    return nullptr;
}

// Whether the request path begins with "/" and the token; compared in constant time.
std::optional<std::string_view> rest_after_token(std::string_view path, const std::string& token)
{
    std::size_t prefix = token.size() + 1;
    if (path.size() < prefix || path[0] != '/')
        return std::nullopt;
    if (CRYPTO_memcmp(path.data() + 1, token.data(), token.size()) != 0)
        return std::nullopt;
    return path.substr(prefix);
}

// The body as it goes upstream: a JSON document cleaned and written compactly with sorted
// keys; anything else byte for byte.
std::expected<std::string, std::string> upstream_body(std::string body)
{
    if (json_nesting_exceeds(body, max_json_depth))
        return body;
    auto document = nlohmann::json::parse(body, nullptr, false);
    if (document.is_discarded())
        return body;
    sanitize_json_schema(document);
    try {
        return document.dump();
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

}

/// The upstream answer of one request: a transfer on a thread of its own. Its head goes to
/// the writer to Codex, which sends it and hands over the connection (`attach`); from then
/// on the transfer thread moves the body itself: each piece it reads is watched for the
/// charge and gathered, and what one pass over the upstream connection brought goes to
/// Codex as one chunk from the same thread, so no piece waits for a hand-over between
/// threads. The writer hears of the end alone. Dropping it ends the transfer.
class UpstreamStream {
public:
    explicit UpstreamStream(asio::any_io_executor executor)
        : m_wake(std::move(executor), 1)
    {
    }
    ~UpstreamStream()
    {
        stop();
        if (m_unblock >= 0)
            ::close(m_unblock);
    }

    /// Ends the transfer (within libcurl's next progress call, or at once while it waits
    /// for Codex to take bytes) and the reader's wait.
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_cancel = true;
            release_connection();
        }
        m_handed_over_or_stopped.notify_all();
        m_wake.close();
    }

    /// Hands over the connection once the head is written: `socket` (a descriptor of its
    /// own, closed here) gets the body's chunks from the transfer thread, `observer` sees
    /// every piece and `charge` gets its receipt.
    void attach(int socket, std::optional<openrouter_usage::ReceiptObserver> observer,
        std::function<void(const openrouter_usage::ChargeReceipt&)> charge)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_cancel) {
                ::close(socket);
                return;
            }
            m_socket = socket;
            m_observer = std::move(observer);
            m_charge = std::move(charge);
            m_handed_over = true;
        }
        m_handed_over_or_stopped.notify_all();
    }

    /// Takes the connection back: the transfer thread writes nothing more to it.
    void detach()
    {
        std::lock_guard lock(m_mutex);
        release_connection();
    }

    /// The answer's head first, then its end (every body byte is written to Codex by then);
    /// an error once stopped or once Codex could not be written to.
    asio::awaitable<std::expected<UpstreamEvent, std::string>> next()
    {
        while (true) {
            {
                std::lock_guard lock(m_mutex);
                if (m_cancel)
                    co_return std::unexpected(std::string("the answer was dropped"));
                if (m_head) {
                    UpstreamEvent head = std::move(*m_head);
                    m_head.reset();
                    co_return head;
                }
                if (m_end)
                    co_return UpstreamEvent(*m_end);
                m_waiting = true;
            }
            auto [error] = co_await m_wake.async_receive(asio::as_tuple(asio::use_awaitable));
            if (error)
                co_return std::unexpected(error.message());
        }
    }

    /// Runs the transfer on its own thread: a long answer streams for minutes, which must
    /// hold neither a runtime thread nor the blocking pool.
    static void start(std::shared_ptr<UpstreamStream> self, HttpsGetRequest request, std::shared_ptr<HttpsSessionPool> sessions)
    {
        std::thread([self = std::move(self), request = std::move(request), sessions = std::move(sessions)]() mutable {
            self->run(std::move(request), *sessions);
        }).detach();
    }

private:
    // Hands something to the reader (under the lock) and wakes it if it waits; false once
    // the answer is dropped.
    template <typename Change>
    bool deliver(Change change)
    {
        bool wake = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_cancel)
                return false;
            change();
            wake = std::exchange(m_waiting, false);
        }
        if (wake)
            m_wake.try_send(boost::system::error_code {});
        return true;
    }

    // One piece of the answer's body, on the transfer thread: watched for the charge and
    // gathered. It goes out when libcurl has handled all the upstream connection had ready
    // (`send_gathered` from its progress call): a model's event on its own at once, the
    // events of a burst or of one upstream read together in one write.
    bool take_piece(std::string_view piece)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_cancel || m_released)
                return false;
            if (m_handed_over)
                observe(piece);
            else
                m_unobserved += piece.size();
        }
        m_gathered.append(piece);
        return m_gathered.size() < send_bytes || send_gathered();
    }

    // Writes what gathered to Codex as one chunk, waiting while the socket is full; false
    // once that failed (the transfer then ends) or the answer is dropped. Bytes that came
    // before the hand-over (only when libcurl tells the head after the body) wait for it.
    bool send_gathered()
    {
        int socket = -1;
        {
            std::lock_guard lock(m_mutex);
            if (m_cancel || m_released) {
                m_gathered.clear();
                return false;
            }
            if (m_gathered.empty() || !m_handed_over)
                return true;
            if (m_unobserved > 0)
                observe(std::string_view(m_gathered).substr(0, std::exchange(m_unobserved, 0)));
            m_writing = true;
            socket = m_socket;
        }
        char head[24];
        std::size_t head_size = chunk_head(m_gathered.size(), head);
        iovec parts[] = {
            { head, head_size },
            { m_gathered.data(), m_gathered.size() },
            { const_cast<char*>("\r\n"), 2 },
        };
        bool sent = write_all(socket, parts);
        m_gathered.clear();
        {
            std::lock_guard lock(m_mutex);
            m_writing = false;
            if (m_released)
                close_connection();
        }
        if (!sent)
            fail();
        return sent;
    }

    // Chunk framing: the size in hexadecimal and CRLF, the bytes, CRLF.
    static std::size_t chunk_head(std::size_t size, char (&head)[24])
    {
        auto [end, error] = std::to_chars(head, head + 20, size, 16);
        (void)error;
        end[0] = '\r';
        end[1] = '\n';
        return static_cast<std::size_t>(end + 2 - head);
    }

    // Writes the parts whole to the handed-over socket, waiting while it is full; false
    // when it fails or the connection is taken back meanwhile.
    bool write_all(int socket, std::span<iovec> parts)
    {
        while (!parts.empty()) {
            msghdr message {};
            message.msg_iov = parts.data();
            message.msg_iovlen = parts.size();
            auto sent = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR)
                    continue;
                if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_writable(socket))
                    return false;
                continue;
            }
            auto left = static_cast<std::size_t>(sent);
            while (!parts.empty() && left >= parts.front().iov_len) {
                left -= parts.front().iov_len;
                parts = parts.subspan(1);
            }
            if (!parts.empty()) {
                parts.front().iov_base = static_cast<char*>(parts.front().iov_base) + left;
                parts.front().iov_len -= left;
            }
        }
        return true;
    }

    // Waits until Codex takes bytes again; false once the connection is taken back (which
    // wakes this wait through `m_unblock`).
    bool wait_writable(int socket)
    {
        int unblock = -1;
        {
            std::lock_guard lock(m_mutex);
            if (m_cancel || m_released)
                return false;
            if (m_unblock < 0)
                m_unblock = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            unblock = m_unblock;
        }
        pollfd waits[] = { { socket, POLLOUT, 0 }, { unblock, POLLIN, 0 } };
        while (::poll(waits, unblock >= 0 ? 2 : 1, -1) < 0)
            if (errno != EINTR)
                return false;
        return (waits[1].revents & POLLIN) == 0;
    }

    // Codex cannot be written to: the transfer ends and the writer gives up.
    void fail()
    {
        {
            std::lock_guard lock(m_mutex);
            m_cancel = true;
        }
        m_wake.close();
    }

    void observe(std::string_view piece)
    {
        if (!m_observer)
            return;
        if (auto receipt = m_observer->push(piece); receipt && m_charge)
            m_charge(*receipt);
    }

    // Under the lock. The descriptor is closed now, or by the transfer thread as soon as
    // the write it is in gives up.
    void release_connection()
    {
        m_released = true;
        m_observer.reset();
        m_charge = nullptr;
        if (!m_writing) {
            close_connection();
        } else if (m_unblock >= 0) {
            std::uint64_t one = 1;
            (void)!::write(m_unblock, &one, sizeof one);
        }
    }

    // Under the lock.
    void close_connection()
    {
        if (m_socket >= 0)
            ::close(m_socket);
        m_socket = -1;
    }

    void run(HttpsGetRequest request, HttpsSessionPool& sessions)
    {
        HttpsSession session = sessions.take();
        if (!session) {
            deliver([this] { m_end = UpstreamEnd { -1, "libcurl could not make a handle" }; });
            return;
        }
        request.cancel = &m_cancel;
        request.on_headers = [this](long status, const HttpHeaders& headers) {
            UpstreamHead head { status, headers, std::nullopt };
            if (auto* type = relay_first_header(headers, "content-type")) {
                bool visible = std::all_of(type->begin(), type->end(), [](char c) {
                    auto byte = static_cast<unsigned char>(c);
                    return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
                });
                if (visible)
                    head.content_type = *type;
            }
            deliver([&] { m_head = std::move(head); });
            // The body is read once the connection is handed over, so that it goes straight on.
            std::unique_lock lock(m_mutex);
            m_handed_over_or_stopped.wait(lock, [this] { return m_cancel || m_handed_over; });
        };
        request.on_data = [this](std::string_view piece) { take_piece(piece); };
        request.on_progress = [this] { send_gathered(); };
        auto answer = session.get(request);
        // The request's header lines hold the key.
        wipe(request.headers);
        // What the last pass brought.
        send_gathered();
        // A finished transfer leaves its connection open for the next request (given back
        // before the end is told, so that a request that follows at once finds it); an
        // aborted one has closed it.
        sessions.give_back(std::move(session));
        deliver([&] { m_end = UpstreamEnd { answer.code, answer.error }; });
    }

    std::mutex m_mutex;
    std::condition_variable m_handed_over_or_stopped;
    std::atomic<bool> m_cancel { false };
    bool m_waiting = false;
    std::optional<UpstreamHead> m_head;
    std::optional<UpstreamEnd> m_end;
    /// Set by `attach`, never cleared.
    bool m_handed_over = false;
    /// Set once the connection is taken back (`detach`, `stop`).
    bool m_released = false;
    /// The transfer thread writes to `m_socket` outside the lock.
    bool m_writing = false;
    int m_socket = -1;
    /// Made when a write first waits for Codex; written to end that wait.
    int m_unblock = -1;
    std::optional<openrouter_usage::ReceiptObserver> m_observer;
    std::function<void(const openrouter_usage::ChargeReceipt&)> m_charge;
    /// Body bytes read and not yet written (the transfer thread's alone).
    std::string m_gathered;
    /// Of those, the first ones that came before the hand-over and are still to be watched.
    std::size_t m_unobserved = 0;
    /// One wake-up at most is outstanding: it is sent only to a reader that said it waits.
    WakeChannel m_wake;
};

RelayResponse plain_text_response(unsigned status, std::string text)
{
    RelayResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    response.body = std::move(text);
    return response;
}

RelayResponse static_text_response(unsigned status, std::string_view text)
{
    return plain_text_response(status, std::string(text));
}

asio::awaitable<RelayResponse> openrouter_compatibility_handler(
    std::shared_ptr<const OpenRouterCompatibilityState> state, RelayRequest request)
{
    std::string_view target = request.target;
    auto question = target.find('?');
    std::string_view path = target.substr(0, question);
    if (path.empty())
        path = "/";
    auto rest = rest_after_token(path, state->token);
    if (!rest)
        co_return static_text_response(404, "Not found");
    std::string forwarded_path = rest->empty() ? std::string("/") : std::string(*rest);
    if (forwarded_path.front() != '/')
        co_return static_text_response(404, "Not found");

    std::string url = state->client.openrouter_base + "/api/v1" + forwarded_path;
    if (question != std::string_view::npos)
        url += target.substr(question);

    auto body = upstream_body(std::move(request.body));
    if (!body)
        co_return plain_text_response(400, fmt::format("Could not prepare OpenRouter request: {}", body.error()));

    HttpsGetRequest upstream;
    upstream.url = std::move(url);
    upstream.method = request.method;
    if (!body->empty() || request.method != "GET")
        upstream.body = std::move(*body);
    // Built in place at its final size: a growing string would leave parts of the key in
    // the blocks it gave up.
    std::string authorization;
    authorization.reserve(22 + state->api_key.size());
    authorization.append("Authorization: Bearer ").append(state->api_key);
    upstream.headers.reserve(8);
    upstream.headers.push_back(std::move(authorization));
    for (const char* name : { "accept", "content-type", "user-agent", "http-referer", "x-title" }) {
        if (auto* value = relay_first_header(request.headers, name))
            upstream.headers.push_back(fmt::format("{}: {}", name, *value));
        else if (std::string_view(name) != "user-agent" && std::string_view(name) != "http-referer"
            && std::string_view(name) != "x-title")
            // Keeps libcurl from adding its own Accept or form Content-Type.
            upstream.headers.push_back(fmt::format("{}:", name));
    }
    upstream.headers.emplace_back("Expect:");
    upstream.connect_timeout = std::chrono::seconds(20);
    upstream.trusted_ca_file = state->client.trusted_ca_file;
    upstream.connect_to = state->client.connect_to;
    upstream.cap = SIZE_MAX;

    auto executor = co_await asio::this_coro::executor;
    // Any way out of here but the relayed answer, a cancellation included, ends the transfer.
    struct StopUnlessRelayed {
        std::shared_ptr<UpstreamStream> stream;
        ~StopUnlessRelayed()
        {
            if (stream)
                stream->stop();
        }
    } guard { std::make_shared<UpstreamStream>(executor) };
    auto& stream = guard.stream;
    UpstreamStream::start(stream, std::move(upstream), state->sessions);
    auto receiving = stream->next();
    auto first = co_await std::move(receiving);
    if (!first)
        co_return plain_text_response(502, fmt::format("Could not reach OpenRouter: {}", first.error()));
    if (auto* end = std::get_if<UpstreamEnd>(&*first))
        co_return plain_text_response(502, fmt::format("Could not reach OpenRouter: {}", end->error));
    auto* head = std::get_if<UpstreamHead>(&*first);
    if (head == nullptr || head->status < 100 || head->status > 999)
        co_return static_text_response(502, "Could not stream OpenRouter response");

    RelayResponse response;
    response.status = static_cast<unsigned>(head->status);
    for (auto& [name, value] : head->headers) {
        if (relay_header_is(name, "connection") || relay_header_is(name, "content-length") || relay_header_is(name, "transfer-encoding"))
            continue;
        response.headers.emplace_back(std::move(name), std::move(value));
    }
    std::string_view type = head->content_type ? std::string_view(*head->content_type) : std::string_view {};
    response.event_stream = type.starts_with("text/event-stream");
    response.observe = head->status >= 200 && head->status <= 299
        && (forwarded_path == "/chat/completions" || forwarded_path == "/responses")
        && (response.event_stream || type.starts_with("application/json"));
    response.stream = std::exchange(guard.stream, nullptr);
    co_return response;
}

// ---- The service ----

struct OpenRouterRelay::Service {
    std::shared_ptr<const OpenRouterCompatibilityState> state;
    asio::any_io_executor executor;
    tcp::acceptor acceptor;
    std::atomic<bool> stopped { false };

    struct Connection {
        beast::tcp_stream stream;
        std::shared_ptr<UpstreamStream> upstream;
        explicit Connection(tcp::socket socket)
            : stream(std::move(socket))
        {
        }
    };
    std::mutex mutex;
    std::vector<std::weak_ptr<Connection>> connections;

    Service(std::shared_ptr<const OpenRouterCompatibilityState> shared, asio::any_io_executor on)
        : state(std::move(shared))
        , executor(on)
        , acceptor(on)
    {
    }
};

namespace {

using Service = OpenRouterRelay::Service;
using Connection = Service::Connection;

asio::awaitable<bool> relay_write_text(Connection& connection, const RelayResponse& response, unsigned version, bool keep_alive)
{
    http::response<http::string_body> message { static_cast<http::status>(response.status), version };
    for (const auto& [name, value] : response.headers)
        message.insert(name, value);
    message.body() = response.body;
    message.keep_alive(keep_alive);
    message.prepare_payload();
    boost::system::error_code error;
    co_await http::async_write(connection.stream, message, asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

void emit_charge(const OpenRouterCompatibilityState& state, const openrouter_usage::ChargeReceipt& receipt)
{
    if (!state.app)
        return;
    try {
        state.app("codex-event",
            nlohmann::json { { "method", "tavrin/openrouterCharge" }, { "params", openrouter_usage::to_json(receipt) } });
    } catch (...) {
        // A notice that cannot be delivered changes nothing for the answer.
    }
}

// Streams a relayed answer; false when the connection cannot go on.
asio::awaitable<bool> relay_write_stream(const OpenRouterCompatibilityState& state, Connection& connection,
    RelayResponse& response, unsigned version, bool keep_alive)
{
    http::response<http::empty_body> head { static_cast<http::status>(response.status), version };
    for (const auto& [name, value] : response.headers)
        head.insert(name, value);
    head.keep_alive(keep_alive);
    head.chunked(true);
    http::response_serializer<http::empty_body> serializer { head };
    int socket = ::fcntl(connection.stream.socket().native_handle(), F_DUPFD_CLOEXEC, 0);
    if (socket < 0) {
        auto answer = static_text_response(502, "Could not stream OpenRouter response");
        auto writing = relay_write_text(connection, answer, version, keep_alive);
        co_return co_await std::move(writing);
    }
    boost::system::error_code error;
    co_await http::async_write_header(connection.stream, serializer, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
        ::close(socket);
        co_return false;
    }
    std::optional<openrouter_usage::ReceiptObserver> observer;
    if (response.observe)
        observer.emplace(response.event_stream);
    // The connection is handed to the transfer thread, which writes the body's chunks itself
    // as it reads them (with a descriptor of its own, so that it never writes to one this
    // side closed and another connection reused); taken back on every way out of here.
    struct TakeBack {
        UpstreamStream& stream;
        ~TakeBack() { stream.detach(); }
    } take_back { *response.stream };
    response.stream->attach(socket, std::move(observer), [&state](const openrouter_usage::ChargeReceipt& receipt) { emit_charge(state, receipt); });
    // Only the end comes here: the body is all written by then.
    auto receiving = response.stream->next();
    auto event = co_await std::move(receiving);
    if (!event)
        co_return false;
    auto* end = std::get_if<UpstreamEnd>(&*event);
    if (end == nullptr || end->code != 0)
        // The upstream answer broke off: so does this one.
        co_return false;
    co_await asio::async_write(connection.stream, http::make_chunk_last(), asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

// Waits while a request is answered: ends only when the client hangs up, so that the
// upstream transfer stops at once instead of at the next write, which may be minutes
// away while a model thinks. A pipelined next request is left for later.
asio::awaitable<void> watch_for_hang_up(Connection& connection)
{
    auto& socket = connection.stream.socket();
    while (true) {
        boost::system::error_code error;
        co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, error));
        if (!error) {
            char byte = 0;
            auto got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            if (got > 0) {
                // The client sent its next request already: it is still there.
                asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
                co_await never.async_wait(asio::redirect_error(asio::use_awaitable, error));
            }
        }
        // Gone, or the answer is complete and the watch was called off.
        co_return;
    }
}

// After a refused body: answer, stop sending and read what the client still sends, so
// that it sees the answer instead of a reset connection.
asio::awaitable<void> refuse_and_close(Connection& connection, unsigned status, std::string text, unsigned version)
{
    auto response = plain_text_response(status, std::move(text));
    auto writing = relay_write_text(connection, response, version, false);
    co_await std::move(writing);
    boost::system::error_code error;
    connection.stream.socket().shutdown(tcp::socket::shutdown_send, error);
    connection.stream.expires_after(std::chrono::seconds(5));
    std::array<char, 16384> sink;
    for (std::size_t drained = 0; drained < 4 * relay_body_limit;) {
        auto got = co_await connection.stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, error));
        if (error)
            break;
        drained += got;
    }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Service> service, std::shared_ptr<Connection> connection)
{
    beast::flat_buffer buffer;
    while (!service->stopped) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(relay_body_limit);
        boost::system::error_code error;
        co_await http::async_read(connection->stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
        if (error == http::error::body_limit) {
            auto refusing = refuse_and_close(*connection, 413,
                fmt::format("Failed to buffer the request body: the body is larger than {} bytes", relay_body_limit),
                parser.get().version());
            co_await std::move(refusing);
            break;
        }
        if (error) {
            if (parser.is_header_done()) {
                auto refusing = refuse_and_close(*connection, 400,
                    fmt::format("Failed to buffer the request body: {}", error.message()), parser.get().version());
                co_await std::move(refusing);
            }
            break;
        }
        auto message = parser.release();
        RelayRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        for (const auto& field : message)
            request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        request.body = std::move(message.body());
        bool keep_alive = message.keep_alive();

        // The watch ends first only when the client is gone; the other side is then called
        // off, which stops its upstream transfer.
        auto handling = openrouter_compatibility_handler(service->state, std::move(request));
        auto handled = co_await (std::move(handling) || watch_for_hang_up(*connection));
        if (handled.index() != 0)
            break;
        auto response = std::move(std::get<0>(handled));
        bool ok = false;
        if (response.stream) {
            connection->upstream = response.stream;
            auto streaming = relay_write_stream(*service->state, *connection, response, message.version(), keep_alive);
            auto finished = co_await (std::move(streaming) || watch_for_hang_up(*connection));
            ok = finished.index() == 0 && std::get<0>(finished);
            response.stream->stop();
            connection->upstream.reset();
        } else {
            auto writing = relay_write_text(*connection, response, message.version(), keep_alive);
            ok = co_await std::move(writing);
        }
        if (!ok || !keep_alive)
            break;
    }
    boost::system::error_code ignored;
    connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    connection->stream.socket().close(ignored);
}

asio::awaitable<void> accept_connections(std::shared_ptr<Service> service)
{
    while (!service->stopped) {
        auto strand = AsyncRuntime::shared().executor();
        boost::system::error_code error;
        auto socket = co_await service->acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            if (service->stopped || error == asio::error::operation_aborted || error == asio::error::bad_descriptor)
                co_return;
            continue;
        }
        // Chunks go out as they are written, without waiting for the client's delayed
        // acknowledgement of the previous one.
        socket.set_option(tcp::no_delay(true), error);
        auto connection = std::make_shared<Connection>(std::move(socket));
        {
            std::lock_guard lock(service->mutex);
            std::erase_if(service->connections, [](const auto& weak) { return weak.expired(); });
            service->connections.push_back(connection);
        }
        asio::co_spawn(strand, serve_connection(service, std::move(connection)), asio::detached);
    }
}

}

OpenRouterRelay::OpenRouterRelay(std::shared_ptr<Service> service, std::string base_url)
    : m_service(std::move(service))
    , m_base_url(std::move(base_url))
{
}

OpenRouterRelay::~OpenRouterRelay()
{
    auto service = m_service;
    service->stopped = true;
    asio::post(service->executor, [service] {
        boost::system::error_code ignored;
        service->acceptor.close(ignored);
    });
    std::lock_guard lock(service->mutex);
    for (const auto& weak : service->connections) {
        auto connection = weak.lock();
        if (!connection)
            continue;
        asio::post(connection->stream.get_executor(), [connection] {
            if (connection->upstream)
                connection->upstream->stop();
            boost::system::error_code ignored;
            connection->stream.socket().close(ignored);
        });
    }
}

std::string OpenRouterRelay::address() const
{
    auto base = std::string_view(m_base_url).substr(std::string_view("http://").size());
    return std::string(base.substr(0, base.find('/')));
}

const std::string& OpenRouterRelay::token() const
{
    return m_service->state->token;
}

std::expected<std::unique_ptr<OpenRouterRelay>, std::string> start_openrouter_relay(
    EventSink app, std::string api_key, ModelServiceSettings settings)
{
    auto executor = AsyncRuntime::shared().executor();
    auto state = std::make_shared<OpenRouterCompatibilityState>();
    state->app = std::move(app);
    state->api_key = std::move(api_key);
    state->client = std::move(settings);
    auto service = std::make_shared<Service>(nullptr, executor);

    boost::system::error_code error;
    tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
    service->acceptor.open(loopback.protocol(), error);
    if (!error)
        service->acceptor.bind(loopback, error);
    if (!error)
        service->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return std::unexpected(fmt::format("Could not start the OpenRouter compatibility service: {}", error.message()));
    auto bound = service->acceptor.local_endpoint(error);
    if (error)
        return std::unexpected(fmt::format("Could not read the OpenRouter compatibility address: {}", error.message()));
    auto token = random_hex_token();
    if (!token)
        return std::unexpected(token.error());
    state->token = std::move(*token);
    if (!HttpsSession())
        return std::unexpected(std::string("Could not create the OpenRouter compatibility client: libcurl could not make a handle"));
    service->state = state;

    auto base_url = fmt::format("http://127.0.0.1:{}/{}", bound.port(), state->token);
    asio::co_spawn(executor, accept_connections(service), asio::detached);
    return std::make_unique<OpenRouterRelay>(service, std::move(base_url));
}

}
