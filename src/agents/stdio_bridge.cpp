/*
 * Relays JSON-RPC messages between standard input and output and the application's loopback HTTP
 * bridge. A reader thread splits input into lines for the io thread, where `serve` answers simple
 * methods itself and spawns a coroutine for each listing or tool call, which is posted over HTTP.
 * Answers pass through one bounded queue to a single writer coroutine, which hands each line to an
 * output thread and waits for the outcome. Queue, counters and kept connections belong to the io
 * thread, so they carry no locks; other threads reach them by posting to it. The session file must
 * parse before any of this starts, and the end of `serve` stops the io context.
 */
#include "agents/stdio_bridge.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <variant>
#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "agents/bridge_session_file.hpp"
#include "base/utf8.hpp"

namespace tavrin_vazi_lib::agents {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

// Answers waiting for the writer. At this size `push` suspends, and when `serve` is the one
// pushing, no more input is taken until the writer catches up.
constexpr std::size_t queue_capacity = 8;
// Caps the relayed requests running at once and also the idle connections kept for reuse.
constexpr std::size_t max_in_flight = 8;
// Bytes of the id as serialized JSON, so the quotes and escapes of a string id count too.
constexpr std::size_t id_limit = 4096;
// Measured on the whole serialized response, envelope included, and the size must stay below it:
// the largest accepted is 262143 bytes, which the writer's newline brings to 262144.
constexpr std::size_t answer_limit = 262144;
// Covers one post from start to end: connecting, sending, a possible second try and reading the
// answer share this one allowance.
constexpr auto request_limit = std::chrono::seconds(420);
// Kept connections idle for longer are not used again: the server closes them after a
// minute, and one it has just closed would cost the request a second connection.
constexpr auto reuse_limit = std::chrono::seconds(30);

// Gives JSON without line breaks, which the one-message-per-line output depends on. Invalid UTF-8
// inside strings is replaced rather than making `dump` throw.
std::string compact(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// These tools get compact output, a bounded request id and a bounded response; other tools get
// indented output and no size check.
bool is_limited_tool(std::string_view tool)
{
    return tool == "set_commit_message" || tool == "language_tool_query" || tool == "language_tools_status" || tool == "install_language_tool"
        || tool == "read_project_terminal" || tool == "get_commit_message_context";
}

/// Wakes every task waiting on it; waiters check their condition again.
class Signal {
public:
    // The timer is set to the end of time, so a wait ends through `notify` and not by expiring.
    explicit Signal(asio::any_io_executor executor)
        : m_timer(executor, asio::steady_timer::time_point::max())
    {
    }
    // Cancelling completes the waits pending now and leaves no trace for later ones. A task must
    // therefore test its condition right before waiting, on the io thread, with no suspension
    // between the two.
    void notify() { m_timer.cancel(); }
    asio::awaitable<void> wait()
    {
        boost::system::error_code ignored;
        // A cancelled wait reports an error, which here is the normal wake-up; without the
        // redirection it would be thrown into the waiting coroutine.
        co_await m_timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }

private:
    asio::steady_timer m_timer;
};

/// The bounded queue from the answer makers to the one writer.
class AnswerQueue {
public:
    explicit AnswerQueue(asio::any_io_executor executor)
        : m_signal(executor)
    {
    }
    /// Waits for room; false once the queue is closed.
    asio::awaitable<bool> push(json answer)
    {
        // One signal serves both sides of the queue, and several pushers can wake for a single
        // free place, so the size is tested again after each wake.
        while (!m_closed && !m_finishing && m_answers.size() >= queue_capacity)
            co_await m_signal.wait();
        // A pusher that was waiting for room when the queue closed or began finishing ends up here
        // too, and its answer is dropped.
        if (m_closed || m_finishing)
            co_return false;
        m_answers.push_back(std::move(answer));
        m_signal.notify();
        co_return true;
    }
    asio::awaitable<std::optional<json>> pop()
    {
        while (!m_closed && !m_finishing && m_answers.empty())
            co_await m_signal.wait();
        // After `close` the answers still queued are discarded; after `finish` they are handed out
        // first, and nullopt comes only once the queue is empty.
        if (m_closed || m_answers.empty())
            co_return std::nullopt;
        auto answer = std::move(m_answers.front());
        m_answers.pop_front();
        // Wakes pushers waiting for the place just freed.
        m_signal.notify();
        co_return answer;
    }
    void close()
    {
        m_closed = true;
        m_signal.notify();
    }
    /// Takes no more answers; those queued are still handed out.
    void finish()
    {
        m_finishing = true;
        m_signal.notify();
    }

private:
    std::deque<json> m_answers;
    bool m_closed = false;
    bool m_finishing = false;
    Signal m_signal;
};

/// What the thread that reads standard input hands over.
struct InputEvent {
    // `line` carries text only for `Line`; the other two kinds are the last event the reader hands
    // over.
    enum class Kind { Line, End, Failure } kind = Kind::Line;
    std::string line;
};

/// Reads standard input line by line on a thread of its own; the io thread takes the lines.
class InputReader {
public:
    InputReader(asio::io_context& io, Signal& signal)
        : m_io(io)
        , m_signal(signal)
    {
        // The pipe exists only to interrupt `poll` when the reader is destroyed. With -1 in both
        // places `read_all` watches standard input alone.
        if (::pipe2(m_stop, O_CLOEXEC) != 0)
            m_stop[0] = m_stop[1] = -1;
        // Started in the body, after the pipe and the other members are set up, because the thread
        // uses them at once.
        m_thread = std::thread([this] { read_all(); });
    }
    // The thread can be blocked in two places, waiting for room or in `poll`, so the flag is set
    // first and then both are woken. The pipe is closed only after the join, as the thread may
    // still be polling it.
    ~InputReader()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_room.notify_all();
        if (m_stop[1] >= 0)
            (void)!::write(m_stop[1], "x", 1);
        m_thread.join();
        for (int fd : m_stop)
            if (fd >= 0)
                ::close(fd);
    }
    // Does not block: nullopt means that nothing has arrived yet, not that the input ended. Taking
    // an event makes room for a reader held up at 64.
    std::optional<InputEvent> take()
    {
        std::lock_guard lock(m_mutex);
        if (m_events.empty())
            return std::nullopt;
        auto event = std::move(m_events.front());
        m_events.pop_front();
        m_room.notify_all();
        return event;
    }

private:
    // Runs on the reader thread and blocks while 64 events wait, so fast input is held back in the
    // pipe instead of growing in memory. During shutdown the event is dropped.
    void hand_over(InputEvent event)
    {
        std::unique_lock lock(m_mutex);
        m_room.wait(lock, [&] { return m_stopping || m_events.size() < 64; });
        if (m_stopping)
            return;
        m_events.push_back(std::move(event));
        lock.unlock();
        // `Signal` has no lock, so it is notified on the io thread. The handler captures the
        // signal and not the reader, since it may run after the reader is gone.
        asio::post(m_io, [signal = &m_signal] { signal->notify(); });
    }
    bool stopping()
    {
        std::lock_guard lock(m_mutex);
        return m_stopping;
    }
    void read_all()
    {
        std::string pending;
        char chunk[65536];
        for (;;) {
            // The second entry is the stop pipe. It is left out of the count when the pipe could
            // not be made.
            pollfd fds[2] = { { 0, POLLIN, 0 }, { m_stop[0], POLLIN, 0 } };
            int ready = ::poll(fds, m_stop[0] >= 0 ? 2 : 1, -1);
            // Tested before anything is read: a wake-up from the stop pipe alone would otherwise
            // lead to a `read` that blocks on silent input.
            if (stopping())
                return;
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                hand_over({ InputEvent::Kind::Failure, {} });
                return;
            }
            auto count = ::read(0, chunk, sizeof chunk);
            if (count < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                hand_over({ InputEvent::Kind::Failure, {} });
                return;
            }
            if (count == 0) {
                // Text after the last newline still counts as a line, so a final message without a
                // line end is handled.
                if (!pending.empty())
                    hand_over({ InputEvent::Kind::Line, std::move(pending) });
                hand_over({ InputEvent::Kind::End, {} });
                return;
            }
            pending.append(chunk, static_cast<std::size_t>(count));
            std::size_t start = 0;
            // With "a\nb\nc" pending, this hands over "a" and "b" and leaves `start` at 4; the
            // erase below keeps "c" for the next read. A character split between two reads is
            // joined again in `pending` before its line is checked as UTF-8.
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
                hand_over({ InputEvent::Kind::Line, pending.substr(start, end - start) });
                start = end + 1;
            }
            pending.erase(0, start);
        }
    }

    asio::io_context& m_io;
    Signal& m_signal;
    std::mutex m_mutex;
    std::condition_variable m_room;
    std::deque<InputEvent> m_events;
    bool m_stopping = false;
    int m_stop[2] = { -1, -1 };
    std::thread m_thread;
};

/// A connection to the application whose last answer allowed another request.
struct KeptConnection {
    std::unique_ptr<beast::tcp_stream> stream;
    std::chrono::steady_clock::time_point idle_since;
};

/// The bridge's posts to the application. The session's address must be the loopback
/// bridge's: nothing else is ever contacted, no proxy is used and no redirect followed.
/// Requests go over kept connections (one while calls come one at a time, up to one per
/// request in flight); only the io thread touches them.
struct BridgeClient {
    // Empty when the session's address was not accepted; each post then fails with a sentence
    // before any connection is tried.
    std::optional<unsigned short> port;
    // The path of the session's address, from its last slash on.
    std::string target;
    // Used as a stack: connections are added and taken at the back, so the oldest are at the
    // front.
    std::vector<KeptConnection> kept;
};

/// The most recently used kept connection young enough to be used again, if any.
std::unique_ptr<beast::tcp_stream> take_kept_connection(BridgeClient& client)
{
    auto now = std::chrono::steady_clock::now();
    while (!client.kept.empty()) {
        auto connection = std::move(client.kept.back());
        client.kept.pop_back();
        // Connections too old are destroyed, and so closed, as the loop goes on. If the newest was
        // idle for 40 s, those beneath it have waited at least as long and go as well.
        if (now - connection.idle_since < reuse_limit)
            return std::move(connection.stream);
    }
    return nullptr;
}

void keep_connection(BridgeClient& client, std::unique_ptr<beast::tcp_stream> stream)
{
    // Returning destroys the stream, which closes the connection.
    if (client.kept.size() >= max_in_flight)
        return;
    // Removes the deadline of the finished request; the next request sets its own.
    stream->expires_never();
    client.kept.push_back({ std::move(stream), std::chrono::steady_clock::now() });
}

/// The result value, or the sentence of the failure. Failure texts never hold the URL: its
/// path is a secret.
asio::awaitable<std::variant<json, std::string>> post_bridge_request(BridgeClient& client, const json& request)
{
    if (!client.port)
        co_return std::string("Tavrin Zedi is not reachable: the session file does not name a loopback bridge address");
    auto executor = co_await asio::this_coro::executor;
    // Computed once, before the loop, so a second try gets only the time left and not another 420
    // s.
    auto deadline = asio::steady_timer::clock_type::now() + request_limit;
    http::request<http::string_body> message { http::verb::post, client.target, 11 };
    message.set(http::field::host, fmt::format("127.0.0.1:{}", *client.port));
    message.set(http::field::content_type, "application/json");
    message.body() = compact(request);
    message.keep_alive(true);
    // Sets the content length from the body, so it has to come after the body is assigned.
    message.prepare_payload();
    boost::system::error_code error;
    std::unique_ptr<beast::tcp_stream> stream;
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::string_body>> parser;
    bool fresh_only = false;
    for (;;) {
        // Each try starts with an empty buffer and a new parser, because a parser handles only one
        // message.
        buffer.clear();
        parser.reset();
        stream = fresh_only ? nullptr : take_kept_connection(client);
        bool reused = stream != nullptr;
        if (!reused) {
            stream = std::make_unique<beast::tcp_stream>(executor);
            stream->expires_at(deadline);
            co_await stream->async_connect(
                tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), *client.port), asio::redirect_error(asio::use_awaitable, error));
            if (error)
                co_return fmt::format("Tavrin Zedi is not reachable: {}", error.message());
        }
        stream->expires_at(deadline);
        co_await http::async_write(*stream, message, asio::redirect_error(asio::use_awaitable, error));
        if (!error) {
            parser.emplace();
            // Lifts Beast's default cap on the size of a response body.
            parser->body_limit(boost::none);
            // Only the header is read here, so that a connection closed before any response byte
            // can be told from a response that broke off; only the former is tried again.
            co_await http::async_read_header(*stream, buffer, *parser, asio::redirect_error(asio::use_awaitable, error));
        }
        // A kept connection the server closed before it read this request: the request was
        // never handled, so it goes once more over a new connection. The others kept at that
        // moment are as old, and are dropped too.
        if (error && reused && buffer.size() == 0 && !(parser && parser->got_some()) && error != beast::error::timeout) {
            client.kept.clear();
            // Makes the next try open a new connection. `reused` is then false, so the request is
            // repeated at most once.
            fresh_only = true;
            continue;
        }
        if (error)
            co_return fmt::format("Tavrin Zedi is not reachable: {}", error.message());
        break;
    }
    co_await http::async_read(*stream, buffer, *parser, asio::redirect_error(asio::use_awaitable, error));
    if (error)
        co_return fmt::format("Tavrin Zedi returned an unreadable response: {}", error.message());
    // Bytes left over after the response would be taken for the start of the next one, so such a
    // connection is not kept. The status plays no part: a connection that carried a rejection can
    // be used again.
    if (parser->get().keep_alive() && buffer.size() == 0)
        keep_connection(client, std::move(stream));
    auto status = parser->get().result_int();
    json body;
    try {
        body = json::parse(parser->get().body());
    } catch (const json::exception& failure) {
        co_return fmt::format("Tavrin Zedi returned an unreadable response: {}", failure.what());
    }
    auto error_text = [&](const char* fallback) -> std::string {
        if (body.is_object())
            if (auto found = body.find("error"); found != body.end() && found->is_string())
                return found->get<std::string>();
        return fallback;
    };
    if (status >= 200 && status <= 299) {
        // A 2xx status can still carry a failure. Only an explicit `ok` of false counts; a missing
        // `ok` yields null here, which is not equal to false, and is treated as success.
        if (body.is_object() && body.value("ok", json()) == json(false))
            co_return error_text("The sub-agent request failed");
        if (body.is_object())
            if (auto result = body.find("result"); result != body.end())
                co_return std::move(*result);
        // Success without a `result` member, or with a body that is no object, gives an empty
        // object, so callers always get a value.
        co_return json::object();
    }
    co_return error_text("Tavrin Zedi rejected the sub-agent request");
}

// Built outside the coroutine below: brace-built JSON across a suspension trips the compiler.
json bridge_request(const std::string& token, const char* method)
{
    return json { { "session", token }, { "method", method } };
}

json call_request(const std::string& token, const std::string& tool, json arguments)
{
    auto request = bridge_request(token, "call");
    request["tool"] = tool;
    request["arguments"] = std::move(arguments);
    return request;
}

json result_answer(json id, json result)
{
    return json { { "jsonrpc", "2.0" }, { "id", std::move(id) }, { "result", std::move(result) } };
}

json error_object(const std::string& sentence)
{
    return json { { "error", sentence } };
}

// Produces the answer for one message, or nullopt when none is to be sent. Only the two relayed
// methods suspend on the network; `bridge_session_local_response` settles the others.
asio::awaitable<std::optional<json>> handle_stdio_message(const json& message, BridgeClient& client, const BridgeSessionFile& session)
{
    std::string method;
    const json* id = nullptr;
    if (message.is_object()) {
        if (auto found = message.find("method"); found != message.end() && found->is_string())
            method = found->get<std::string>();
        if (auto found = message.find("id"); found != message.end())
            id = &*found;
    }
    auto local = bridge_session_local_response(method, id, session.instructions);
    if (!local.relayed)
        co_return std::move(local.answer);
    // Dereferenced without a test because a message without an id is never marked as relayed.
    json copied = *id;
    if (method == "tools/list") {
        auto answer = co_await post_bridge_request(client, bridge_request(session.session_token, "describe"));
        if (auto* sentence = std::get_if<std::string>(&answer))
            co_return mcp_error(copied, -32603, *sentence);
        auto result = std::get<json>(std::move(answer));
        // The client gets the instructions from the `initialize` answer, which takes them from the
        // session file, so the tool list goes out without them.
        if (result.is_object())
            result.erase("instructions");
        co_return result_answer(copied, std::move(result));
    }
    json params = json::object();
    if (auto found = message.find("params"); found != message.end())
        params = *found;
    std::string tool;
    json arguments = json::object();
    if (params.is_object()) {
        if (auto name = params.find("name"); name != params.end() && name->is_string())
            tool = name->get<std::string>();
        if (auto given = params.find("arguments"); given != params.end())
            arguments = *given;
    }
    // Tested before the post, so a call whose answer could not carry its id is refused without
    // running the tool. The refusal has a null id for the same reason.
    if (is_limited_tool(tool) && compact(copied).size() > id_limit)
        co_return mcp_error(nullptr, -32600, "Project-tool request ID exceeds the supported limit.");
    auto answer = co_await post_bridge_request(client, call_request(session.session_token, tool, std::move(arguments)));
    // A failed call is reported as a tool result marked as an error, so its sentence arrives as
    // tool output; a failed listing above becomes a JSON-RPC error instead.
    if (auto* sentence = std::get_if<std::string>(&answer))
        co_return mcp_call_response(copied, tool, error_object(*sentence), true);
    co_return mcp_call_response(copied, tool, std::get<json>(answer), false);
}

// Gives nullopt for an empty path, a file that cannot be opened or read, and content that is not
// valid UTF-8.
std::optional<std::string> read_session_text(const std::string& path)
{
    if (path.empty())
        return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad())
        return std::nullopt;
    auto content = std::move(text).str();
    if (!utf8::is_valid(content))
        return std::nullopt;
    return content;
}

// An empty line counts as blank. A line that is not valid UTF-8 does not, so it is not silently
// skipped.
bool blank(std::string_view line)
{
    auto decoded = utf8::decode(line);
    if (!decoded)
        return false;
    for (char32_t c : *decoded)
        if (!utf8::is_white_space(c))
            return false;
    return true;
}

// A write to a pipe may take only part of the bytes: if 4 of 10 are taken, the loop goes on with
// the other 6. An interrupted write is repeated; any other error gives false.
bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

// `io` is declared first because the signals and the answer queue are built from its executor. One
// io thread runs all coroutines, so the members need no locks.
struct Bridge : std::enable_shared_from_this<Bridge> {
    asio::io_context io { 1 };
    Signal wake { io.get_executor() };
    AnswerQueue answers { io.get_executor() };
    BridgeSessionFile session;
    BridgeClient client;
    // One entry for each relay that ended, false if it threw or its answer was not queued. The
    // completion handler adds it, and `serve` takes it and lowers `in_flight`.
    std::deque<bool> finished;
    std::size_t in_flight = 0;
    // Tells `serve` that no further answer can go out, either because a write failed or because
    // the queue was drained or closed.
    bool writer_ended = false;
    // Standard output is written on a thread of its own, so a slow reader never stalls the relay.
    // Never destroyed: a write may still block on a full pipe when the bridge returns.
    asio::thread_pool* output = new asio::thread_pool(1);
    Signal written_signal { io.get_executor() };
    // Empty while a write is under way. This single place is enough because `write_answers` waits
    // for each line before it starts the next.
    std::optional<bool> written;
};

/// Writes `line` on the output thread; the outcome comes back to the io thread. The coroutine
/// itself never leaves the io thread. The output thread holds the bridge until its report has
/// been posted: the io thread may finish, and the bridge's owner return, while that post is
/// still unwinding.
asio::awaitable<bool> write_line(Bridge& bridge, std::string line)
{
    // Cleared before the write is posted; otherwise the loop below would return the outcome of the
    // previous line.
    bridge.written.reset();
    asio::post(*bridge.output, [held = bridge.shared_from_this(), line = std::move(line)]() mutable {
        bool ok = write_all(1, line);
        auto* target = held.get();
        // The outcome is set on the io thread, where the coroutine reads it, so neither `written`
        // nor its signal is touched by two threads.
        asio::post(target->io, [target, ok] {
            target->written = ok;
            target->written_signal.notify();
        });
    });
    while (!bridge.written)
        co_await bridge.written_signal.wait();
    co_return *bridge.written;
}

asio::awaitable<void> write_answers(Bridge& bridge)
{
    for (;;) {
        auto answer = co_await bridge.answers.pop();
        if (!answer)
            break;
        if (!co_await write_line(bridge, compact(*answer) + "\n"))
            break;
    }
    bridge.writer_ended = true;
    // Closing releases relays and the input loop if they wait for room that will never come; the
    // notification then lets `serve` see that the writer has ended.
    bridge.answers.close();
    bridge.wake.notify();
}

// False means that the queue no longer takes answers, which makes `serve` end the bridge. A
// message that needs no answer counts as success.
asio::awaitable<bool> relay_one(Bridge& bridge, json message)
{
    auto answer = co_await handle_stdio_message(message, bridge.client, bridge.session);
    if (!answer)
        co_return true;
    co_return co_await bridge.answers.push(std::move(*answer));
}

asio::awaitable<int> serve(Bridge& bridge)
{
    // Local to the coroutine, so its destructor stops and joins the reader thread before the
    // result of `serve` is delivered.
    InputReader input(bridge.io, bridge.wake);
    asio::co_spawn(bridge.io, write_answers(bridge), asio::detached);
    int status = 0;
    // The loop waits for room in the answer queue rather than dropping an answer: a burst of
    // pings must all be answered.
    auto queue = [&](json answer) -> asio::awaitable<bool> { co_return co_await bridge.answers.push(std::move(answer)); };
    for (;;) {
        if (bridge.writer_ended) {
            status = 1;
            break;
        }
        // Ended relays are counted off before new input is taken, so a request arriving just after
        // one has ended finds the slot free.
        if (!bridge.finished.empty()) {
            bool ok = bridge.finished.front();
            bridge.finished.pop_front();
            --bridge.in_flight;
            if (!ok) {
                status = 1;
                break;
            }
            continue;
        }
        auto event = input.take();
        if (!event) {
            // Relays, the reader and the writer share this one signal, so each wake-up starts the
            // loop again and tests all three sources.
            co_await bridge.wake.wait();
            continue;
        }
        if (event->kind == InputEvent::Kind::End) {
            // The answers already made still go out; relays still running get none.
            bridge.answers.finish();
            // `run_stdio_bridge` stops the io context as soon as this coroutine ends, which would
            // cut off answers still queued; hence the wait for the writer.
            while (!bridge.writer_ended)
                co_await bridge.wake.wait();
            break;
        }
        // Bytes that are not UTF-8 end the bridge with status 1, whereas valid text that is not
        // JSON is only answered with an error and the loop goes on.
        if (event->kind == InputEvent::Kind::Failure || !utf8::is_valid(event->line)) {
            status = 1;
            break;
        }
        std::string_view line = event->line;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (blank(line))
            continue;
        json message;
        // Carries the error text out of the handler, since C++ does not allow `co_await` inside a
        // catch block.
        std::optional<std::string> unparseable;
        try {
            message = json::parse(line);
        } catch (const json::exception& failure) {
            unparseable = failure.what();
        }
        if (unparseable) {
            if (!co_await queue(mcp_error(nullptr, -32700, fmt::format("Unparseable request: {}", *unparseable)))) {
                status = 1;
                break;
            }
            continue;
        }
        // Without an id there is nothing to answer to, so notifications are dropped, as are arrays
        // and other values that are not objects. An id of null is present and does get an answer.
        if (!message.is_object() || !message.contains("id"))
            continue;
        auto method = message.find("method");
        bool relayed = method != message.end() && (*method == "tools/list" || *method == "tools/call");
        if (relayed) {
            // With eight relays running, a ninth request is refused at once instead of being held,
            // so the loop stays free to answer pings.
            if (bridge.in_flight >= max_in_flight) {
                if (!co_await queue(mcp_error(message["id"], -32000,
                        "The Tavrin Zedi bridge already has eight requests in flight. Retry this request after an outstanding call returns."))) {
                    status = 1;
                    break;
                }
                continue;
            }
            // Raised here and not in the coroutine, so that the next pass of the loop already
            // counts this request.
            ++bridge.in_flight;
            // Relays run side by side, so answers can leave in another order than their requests
            // came; the client matches them by id.
            asio::co_spawn(bridge.io, relay_one(bridge, std::move(message)), [&bridge](std::exception_ptr failure, bool queued) {
                // An exception is recorded like a failed push; it makes `serve` stop with status
                // 1.
                bridge.finished.push_back(!failure && queued);
                bridge.wake.notify();
            });
            continue;
        }
        auto answer = co_await handle_stdio_message(message, bridge.client, bridge.session);
        if (answer && !co_await queue(std::move(*answer))) {
            status = 1;
            break;
        }
    }
    // On the failure paths this discards queued answers and lets the writer's `pop` return. After
    // a normal end the writer has already closed the queue.
    bridge.answers.close();
    co_return status;
}

}

json mcp_error(json id, std::int64_t code, std::string message)
{
    // JSON-RPC's member name: MCP clients wait out a probe whose error has no "code".
    return json { { "jsonrpc", "2.0" }, { "id", std::move(id) }, { "error", { { "code", code }, { "message", std::move(message) } } } };
}

LocalResponse bridge_session_local_response(std::string_view method, const json* id, const std::string& instructions)
{
    if (id == nullptr)
        return {};
    // `serve` tests for the same two names, and both places must agree: a method relayed only here
    // would be awaited within the input loop and stall it during the post.
    if (method == "tools/list" || method == "tools/call")
        return { true, std::nullopt };
    if (method == "ping")
        return { false, json { { "jsonrpc", "2.0" }, { "id", *id }, { "result", json::object() } } };
    if (method == "initialize")
        return { false,
            json { { "jsonrpc", "2.0" }, { "id", *id },
                { "result",
                    { { "protocolVersion", "2025-06-18" }, { "capabilities", { { "tools", { { "listChanged", false } } } } },
                        { "serverInfo", { { "name", "tavrin_agents" }, { "version", "1.31.5" } } }, { "instructions", instructions } } } } };
    // Any other method that came with an id gets an error, so the client does not wait for an
    // answer in vain.
    return { false, mcp_error(*id, -32601, fmt::format("`{}` is not supported by the Tavrin Zedi bridge", method)) };
}

// Wraps a tool's value as one text item holding its JSON. The size checks apply to the limited
// tools alone.
json mcp_call_response(const json& id, std::string_view tool, const json& value, bool is_error)
{
    auto answer = [&](std::string text, bool error) {
        return json { { "jsonrpc", "2.0" }, { "id", id },
            { "result", { { "content", json::array({ { { "type", "text" }, { "text", std::move(text) } } }) }, { "isError", error } } } };
    };
    if (!is_limited_tool(tool))
        return answer(value.dump(2, ' ', false, json::error_handler_t::replace), is_error);
    if (compact(id).size() > id_limit)
        return mcp_error(nullptr, -32600, "Project-tool request ID exceeds the supported limit.");
    auto whole = answer(compact(value), is_error);
    if (compact(whole).size() < answer_limit)
        return whole;
    // The oversized result is replaced as a whole and not cut, because JSON cut in the middle
    // could not be parsed by the client.
    return answer("Project-tool response exceeds the serialized output limit; the result is incomplete.", true);
}

std::optional<unsigned short> loopback_bridge_port(std::string_view url)
{
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!url.starts_with(prefix))
        return std::nullopt;
    url.remove_prefix(prefix.size());
    auto slash = url.find('/');
    // At most five digits are let through, so the sum below reaches 99999 at most and cannot
    // overflow.
    if (slash == std::string_view::npos || slash == 0 || slash > 5)
        return std::nullopt;
    unsigned port = 0;
    for (char c : url.substr(0, slash)) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    // Rejects 65536 and above as well as a leading zero, so "08080" is refused though its value
    // would fit.
    if (port == 0 || port > 65535 || url[0] == '0')
        return std::nullopt;
    auto token = url.substr(slash + 1);
    if (token.size() != 64)
        return std::nullopt;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    return static_cast<unsigned short>(port);
}

// Blocks until the bridge ends. The result is 1 when the session file is unusable or the relay
// failed, and 0 after the input ended normally.
int run_stdio_bridge(const std::string& path)
{
    ::signal(SIGPIPE, SIG_IGN);
    auto file = parse_bridge_session_file(read_session_text(path));
    if (!file)
        return 1;
    // Shared with the output thread, which may still be reporting its last write when the io
    // thread returns.
    auto held = std::make_shared<Bridge>();
    auto& bridge = *held;
    bridge.session = std::move(*file);
    // An address that is not accepted does not stop the bridge: it still answers `initialize` and
    // `ping`, while relayed requests report the reason.
    bridge.client.port = loopback_bridge_port(bridge.session.url);
    // The accepted token holds hex digits only, so the last slash is the one before it, and the
    // target becomes that slash and the token.
    if (bridge.client.port)
        bridge.client.target = bridge.session.url.substr(bridge.session.url.rfind('/'));
    int status = 1;
    asio::co_spawn(bridge.io, serve(bridge), [&](std::exception_ptr failure, int result) {
        status = failure ? 1 : result;
        // Needed for `run` to return: relays that still wait for the application would otherwise
        // keep it busy after `serve` has ended.
        bridge.io.stop();
    });
    bridge.io.run();
    return status;
}

}
