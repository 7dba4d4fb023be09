/*
 * Carries one live dictation session over a TLS WebSocket: queued audio goes out as base64 inside
 * JSON, and transcript events come back and are passed on to the session's window. A detached
 * coroutine owns the whole session: it reads the key, connects, sends the configuration, runs the
 * loop and finally settles the start and result outcomes. A reader coroutine and a cancel watcher
 * run beside the loop; they share one reference-counted connection, whose inbox and wake signal
 * are the way into the loop. Audio stays queued until the service confirms the configuration.
 * After a finish, the session ends with its text once the transcript is complete for the commits
 * sent.
 */
#include "transcription/live_connection.hpp"

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "base/async_runtime.hpp"
#include "transcription/live_transcript.hpp"

namespace tavrin_vazi_lib::transcription {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Clock = TranscriptionLimits::Clock;
using live_transcription::LiveEvent;
using live_transcription::Transcript;

// 2 MiB. A longer service message makes the read fail, which ends the session as a lost
// connection.
constexpr std::size_t most_message_bytes = 2'097'152;
// 100 ms at the configured rate: 2,400 of 24,000 samples per second. It has to change together
// with the rate in configuration().
constexpr std::uint64_t commit_samples = 2'400;

// Also compared by text in run_live_session, where it keeps a canceled session from emitting an
// error event.
constexpr const char* canceled_sentence = "Live dictation canceled.";
// Answers malformed or unexpected service messages too, not just a broken socket.
constexpr const char* connection_lost_sentence = "Live dictation lost its connection. Text already received has been kept; "
                                        "start dictation again to continue.";
constexpr const char* service_failed = "OpenAI could not continue live dictation. Text already received has been "
                                       "kept. Check the selected model and your API account, then try again.";
constexpr const char* time_limit = "Live dictation reached its time limit. Text already received has been kept.";

// Asio's TLS stream, not Beast's wrapper: with the wrapper, clang finds two equally good teardowns.
using WebSocket = websocket::stream<ssl::stream<beast::tcp_stream>>;

// What the reader hands the loop.
struct Incoming {
    enum class Kind {
        // The one kind that fills the text field.
        text,
        other,
        // Stands for any control frame except Close, so a Pong arrives as this kind too.
        ping,
        // The last thing the reader delivers; it returns right after.
        failed,
    };
    Kind kind;
    std::string text;
};

// Wakes the loop: a message from the service, audio from the page, or the cancel signal.
class Wake {
public:
    // The flag covers a loop that is busy, the event one that is already waiting. The event is
    // copied under the lock and fired outside it, so nothing that runs because of the firing meets
    // a held mutex.
    void notify()
    {
        process::OneShotEvent event;
        {
            std::lock_guard lock(m_mutex);
            m_pending = true;
            event = m_event;
        }
        event.fire();
    }

    /// Waits for a notification at most `limit`; one that came since the last wait counts at once.
    asio::awaitable<void> wait(Clock::duration limit)
    {
        process::OneShotEvent event;
        {
            std::lock_guard lock(m_mutex);
            // Several notifications collapse into one wake-up. That is enough because the loop
            // looks at its inbox, the audio queue and the cancel signal again on every round,
            // instead of counting wake-ups.
            if (std::exchange(m_pending, false))
                co_return;
            // A one-shot event that has fired would end every later wait at once, so it is
            // replaced before waiting again.
            if (m_event.fired())
                m_event = process::OneShotEvent();
            event = m_event;
        }
        co_await event.wait(std::max(limit, Clock::duration::zero()));
        std::lock_guard lock(m_mutex);
        // Clears the flag of the notification that ended this wait; otherwise the next wait would
        // return at once for nothing. Senders store their data before they notify, so a flag
        // cleared here still has its data found on the next round.
        m_pending = false;
    }

private:
    std::mutex m_mutex;
    bool m_pending = false;
    process::OneShotEvent m_event;
};

// The connection and everything the session's coroutines share.
struct Connection {
    Connection(asio::any_io_executor executor, ssl::context& context)
        : socket(executor, context)
    {
    }
    WebSocket socket;
    Wake wake;
    std::mutex inbox_mutex;
    std::deque<Incoming> inbox;

    // The message is queued before the wake-up, so a woken loop finds it. The inbox lock is
    // released first and the two mutexes are never held together here.
    void deliver(Incoming incoming)
    {
        {
            std::lock_guard lock(inbox_mutex);
            inbox.push_back(std::move(incoming));
        }
        wake.notify();
    }
    std::optional<Incoming> take()
    {
        std::lock_guard lock(inbox_mutex);
        if (inbox.empty())
            return std::nullopt;
        auto incoming = std::move(inbox.front());
        inbox.pop_front();
        return incoming;
    }
    // Closes the TCP socket directly, with no WebSocket close or TLS shutdown that might wait for
    // the peer. Pending reads and writes then complete with an error, which is how the reader and
    // a stuck send come to an end. Errors are ignored, so a second call does no harm.
    void drop()
    {
        beast::error_code ignored;
        beast::get_lowest_layer(socket).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(socket).socket().close(ignored);
    }
};

// Reads service messages until the connection fails or is dropped.
asio::awaitable<void> read_messages(std::shared_ptr<Connection> connection)
{
    // The coroutine holds a shared pointer, so the connection lives until a read fails. Whoever
    // ends a session after starting the reader must therefore call drop(), or the reader would
    // wait on.
    for (;;) {
        beast::flat_buffer buffer;
        beast::error_code error;
        co_await connection->socket.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            connection->deliver({ Incoming::Kind::failed, {} });
            co_return;
        }
        if (connection->socket.got_text())
            connection->deliver({ Incoming::Kind::text, beast::buffers_to_string(buffer.data()) });
        else
            connection->deliver({ Incoming::Kind::other, {} });
    }
}

// One message out, within the send limit; a timeout drops the connection.
asio::awaitable<std::expected<void, std::string>> send_realtime_message(
    std::shared_ptr<Connection> connection, std::string text, Clock::duration limit)
{
    // Shared with the timer handler, which can still run after this coroutine has returned; for
    // the same reason the handler holds the connection itself.
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(limit);
    timer.async_wait([connection, timed_out](beast::error_code error) {
        if (!error) {
            *timed_out = true;
            connection->drop();
        }
    });
    connection->socket.text(true);
    beast::error_code error;
    // The text is a by-value parameter and so stays alive in the coroutine frame during the write.
    // Beast allows one write at a time, so callers must await each send before beginning the next.
    co_await connection->socket.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, error));
    timer.cancel();
    // The flag is checked as well as the error, because a write may succeed just as the timer
    // drops the connection.
    if (error || *timed_out)
        co_return std::unexpected(connection_lost_sentence);
    co_return std::expected<void, std::string> {};
}

// Builds the first message of a session. The nested braces become JSON objects because each inner
// pair starts with a string. With turn detection null, the service does not split the speech
// itself: segments end where this side sends a commit, and the loop's commit count relies on that.
std::string configuration(const std::string& model)
{
    nlohmann::ordered_json input;
    input["format"] = { { "type", "audio/pcm" }, { "rate", 24000 } };
    input["transcription"] = { { "model", model }, { "delay", "low" } };
    input["turn_detection"] = nullptr;
    nlohmann::ordered_json session;
    session["type"] = "transcription";
    session["audio"] = { { "input", input } };
    nlohmann::ordered_json message;
    message["type"] = "session.update";
    message["session"] = std::move(session);
    return message.dump();
}

std::string append_message(std::string_view audio)
{
    nlohmann::ordered_json message;
    message["type"] = "input_audio_buffer.append";
    message["audio"] = base64(audio);
    return message.dump();
}

const std::string commit_message = R"({"type":"input_audio_buffer.commit"})";

using Outcome = std::expected<std::string, std::string>;

// Opens the WebSocket: name resolution, TCP, TLS with the host name checked, and the upgrade.
asio::awaitable<std::expected<void, std::string>> open_connection(
    std::shared_ptr<Connection> connection, const RealtimeAddress& address, const std::string& authorization,
    Clock::duration limit)
{
    auto deadline = Clock::now() + limit;
    constexpr const char* no_connection = "Could not connect to OpenAI for live dictation. Check your internet connection.";
    constexpr const char* timed_out = "The OpenAI live dictation connection timed out.";
    auto& socket = connection->socket;
    // One deadline covers all the steps. The stream's expiry governs connecting and the TLS
    // handshake but not the resolver, so after a failed lookup the clock decides which sentence is
    // given.
    auto& lowest = beast::get_lowest_layer(socket);
    lowest.expires_at(deadline);

    beast::error_code error;
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto endpoints = co_await resolver.async_resolve(
        address.connect_host, address.connect_port, asio::redirect_error(asio::use_awaitable, error));
    if (error)
        co_return std::unexpected(Clock::now() >= deadline ? timed_out : no_connection);
    co_await lowest.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, error));
    if (error)
        co_return std::unexpected(error == beast::error::timeout ? timed_out : no_connection);
    lowest.socket().set_option(tcp::no_delay(true), error);

    // The peer must prove the real host's name: the key goes to nobody else.
    if (!SSL_set_tlsext_host_name(socket.next_layer().native_handle(), address.host.c_str()))
        co_return std::unexpected(no_connection);
    socket.next_layer().set_verify_mode(ssl::verify_peer);
    // Checks the certificate against the configured host, not connect_host, so a connection
    // redirected by a connect_to entry must still present a certificate for the original name.
    socket.next_layer().set_verify_callback(ssl::host_name_verification(address.host));
    co_await socket.next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, error));
    if (error)
        co_return std::unexpected(error == beast::error::timeout ? timed_out : no_connection);

    // The WebSocket layer has its own timeouts, and Beast requires the TCP stream's timer to be
    // off while they are used. The upgrade gets what is left of the limit: if 4 of 10 seconds are
    // spent, 6 remain. The floor of 1 ms keeps the value positive when the deadline has passed.
    lowest.expires_never();
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(deadline - Clock::now(), Clock::duration(std::chrono::milliseconds(1))));
    // No idle timeout here, since RealtimeLoop keeps its own idle deadline, which audio sent also
    // extends.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    socket.set_option(timeouts);
    socket.set_option(websocket::stream_base::decorator(
        [authorization](websocket::request_type& request) { request.set(beast::http::field::authorization, authorization); }));
    socket.read_message_max(most_message_bytes);
    // The socket stores this callback and the connection owns the socket, so a shared pointer here
    // would be a cycle that never frees the connection. Close is left out because the pending read
    // then fails and reports the end.
    socket.control_callback([weak = std::weak_ptr<Connection>(connection)](websocket::frame_type kind, beast::string_view) {
        // Beast answers a Ping itself; any control frame still shows that the service is there.
        if (auto alive = weak.lock(); alive && kind != websocket::frame_type::close)
            alive->deliver({ Incoming::Kind::ping, {} });
    });
    websocket::response_type response;
    // The Host header leaves out the default HTTPS port: host "h" gives "h" with port 443 and
    // "h:8443" with port 8443.
    auto host = address.port == "443" ? address.host : address.host + ":" + address.port;
    co_await socket.async_handshake(response, host, "/v1/realtime?intent=transcription",
        asio::redirect_error(asio::use_awaitable, error));
    // The server answered but refused to switch protocols, so the HTTP status selects the
    // sentence; failures without such an answer are handled below.
    if (error == websocket::error::upgrade_declined) {
        auto status = response.result_int();
        if (status == 401 || status == 403)
            co_return std::unexpected(
                "OpenAI denied this transcription key access to live dictation. Check Settings \u203a Voice input.");
        if (status == 429)
            co_return std::unexpected("OpenAI's live dictation limit was reached. Try again later.");
        co_return std::unexpected("OpenAI could not start live dictation. Try again later.");
    }
    if (error)
        co_return std::unexpected(error == beast::error::timeout ? timed_out : no_connection);
    co_return std::expected<void, std::string> {};
}

// The state of one connection's loop.
class RealtimeLoop {
public:
    RealtimeLoop(const LiveContext& context, std::shared_ptr<LiveSession> session, std::shared_ptr<Connection> connection,
        std::uint64_t key_generation, process::OutcomeSetter<LiveStart>& start)
        : m_context(context)
        , m_session(std::move(session))
        , m_connection(std::move(connection))
        , m_key_generation(key_generation)
        , m_start(start)
        , m_idle_deadline(Clock::now() + context.state->limits().live_idle)
    {
    }

    /// Runs until the session ends: its text or its error.
    asio::awaitable<Outcome> run(Clock::time_point session_deadline)
    {
        const auto& limits = m_context.state->limits();
        auto next_tick = Clock::now() + limits.live_tick;
        for (;;) {
            // Every round starts with the cancel, key and deadline checks, and each handled item
            // leads back here through continue. A long backlog therefore cannot postpone them.
            if (m_session->cancel.fired())
                co_return std::unexpected(canceled_sentence);
            if (live_openai_key_generation(*m_context.keys) != m_key_generation)
                co_return std::unexpected("The transcription key changed. Text already received has been kept.");
            // Once finishing, the fixed finish deadline replaces the idle one, so incoming
            // messages no longer buy more time.
            auto deadline = m_finish_deadline.value_or(m_idle_deadline);
            auto now = Clock::now();
            if (now >= deadline)
                co_return std::unexpected(m_finishing
                        ? "Live dictation did not finish in time. Text already received has been kept."
                        : connection_lost_sentence);
            // Service messages go before audio, so a failure or an error event is seen before more
            // audio is sent.
            if (auto incoming = m_connection->take()) {
                auto handled = co_await handle(std::move(*incoming));
                if (handled)
                    co_return std::move(*handled);
                continue;
            }
            // Packets that arrive before the service confirmed the configuration wait in the
            // queue. After the finish nothing more is popped.
            if (m_configured && !m_finishing) {
                if (auto audio = m_session->audio->try_pop()) {
                    auto handled = co_await handle(std::move(*audio));
                    if (handled)
                        co_return std::move(*handled);
                    continue;
                }
            }
            if (now >= session_deadline)
                co_return std::unexpected(time_limit);
            // A key change does not wake the loop. The tick limits how long it sleeps, so the
            // generation check above is repeated even when nothing arrives.
            if (now >= next_tick)
                next_tick = now + limits.live_tick;
            auto waiting = m_connection->wake.wait(std::min({ deadline, next_tick, session_deadline }) - now);
            co_await std::move(waiting);
        }
    }

private:
    // Each handler answers the session's end, or nothing to go on.
    using Step = std::optional<Outcome>;

    asio::awaitable<Step> send(std::string text)
    {
        auto sending = send_realtime_message(m_connection, std::move(text), m_context.state->limits().live_send);
        auto sent = co_await std::move(sending);
        if (!sent)
            co_return Step(std::unexpected(std::move(sent).error()));
        co_return std::nullopt;
    }

    asio::awaitable<Step> handle(Incoming incoming)
    {
        // Any sign of the service counts, including control frames and messages that are otherwise
        // ignored.
        m_idle_deadline = Clock::now() + m_context.state->limits().live_idle;
        switch (incoming.kind) {
        case Incoming::Kind::failed:
            co_return Step(std::unexpected(connection_lost_sentence));
        case Incoming::Kind::other:
        case Incoming::Kind::ping:
            co_return std::nullopt;
        case Incoming::Kind::text:
            break;
        }
        // Parsing without exceptions: invalid JSON comes back as a discarded value and ends the
        // session. Valid JSON without a string "type" is ignored.
        auto event = nlohmann::json::parse(incoming.text, nullptr, false);
        if (event.is_discarded())
            co_return Step(std::unexpected(connection_lost_sentence));
        if (event.is_object() && event.contains("type") && event["type"].is_string()) {
            auto step = handle_event(event, event["type"].get_ref<const std::string&>());
            if (step)
                co_return step;
            // Set by the event handlers that touched the transcript, so at most one transcript
            // event is emitted per service message.
            if (m_changed) {
                m_changed = false;
                if (!emit_transcript())
                    co_return Step(std::unexpected("The dictation window closed."));
            }
        }
        co_return completion();
    }

    Step handle_event(const nlohmann::json& event, const std::string& type)
    {
        auto string_member = [&](const char* name, bool non_empty) -> std::optional<std::string> {
            if (!event.contains(name) || !event[name].is_string())
                return std::nullopt;
            const auto& value = event[name].get_ref<const std::string&>();
            if (non_empty && value.empty())
                return std::nullopt;
            return value;
        };
        // The first confirmation reports a successful start and opens the way for audio; later
        // ones change nothing.
        if (type == "session.updated") {
            if (!m_configured) {
                m_configured = true;
                m_start.set(std::nullopt);
            }
            return std::nullopt;
        }
        // The item id must have 1 to 256 bytes. A previous_item_id that is missing or null means
        // no predecessor, and any other type than a string ends the session.
        if (type == "input_audio_buffer.committed") {
            auto item = string_member("item_id", false);
            if (!item || item->empty() || item->size() > 256)
                return Step(std::unexpected(connection_lost_sentence));
            std::optional<std::string> previous;
            if (event.contains("previous_item_id") && !event["previous_item_id"].is_null()) {
                if (!event["previous_item_id"].is_string())
                    return Step(std::unexpected(connection_lost_sentence));
                previous = event["previous_item_id"].get<std::string>();
            }
            auto committed = m_transcript.commit(*item, previous);
            if (!committed)
                return Step(std::unexpected(std::move(committed).error()));
            // The service cannot have committed more segments than were requested. An early
            // confirmation is not miscounted: it waits in the inbox until the loop has finished
            // the send and raised m_commits_sent.
            if (m_transcript.committed_count() > m_commits_sent)
                return Step(std::unexpected(connection_lost_sentence));
            m_changed = true;
            return std::nullopt;
        }
        bool delta = type == "conversation.item.input_audio_transcription.delta";
        if (delta || type == "conversation.item.input_audio_transcription.completed") {
            auto item = string_member("item_id", true);
            auto text = string_member(delta ? "delta" : "transcript", false);
            if (!item || !text)
                return Step(std::unexpected(connection_lost_sentence));
            // Both event types share this path; the last argument is true for the completed text
            // and false for a delta.
            auto updated = m_transcript.update(*item, *text, !delta);
            if (!updated)
                return Step(std::unexpected(std::move(updated).error()));
            m_changed = true;
            return std::nullopt;
        }
        if (type == "conversation.item.input_audio_transcription.failed" || type == "error")
            return Step(std::unexpected(service_failed));
        return std::nullopt;
    }

    // Sends the combined text so far rather than the latest piece. A false answer from the emitter
    // ends the session.
    bool emit_transcript()
    {
        auto event = LiveEvent::transcript_of(m_session->id, m_transcript.combined());
        return m_context.emit(m_session->window_label, live_transcription::to_json(event));
    }

    // Asked after audio as well as after service messages. If the last transcript arrived before
    // the finish, no further message might come to end the session.
    Step completion()
    {
        if (m_finishing && m_transcript.complete(m_commits_sent))
            return Step(m_transcript.combined().first);
        return std::nullopt;
    }

    asio::awaitable<Step> handle(LiveAudio audio)
    {
        const auto& limits = m_context.state->limits();
        m_idle_deadline = Clock::now() + limits.live_idle;
        bool commit = false;
        if (auto* chunk = std::get_if<LiveAudio::Chunk>(&audio.message)) {
            // A packet may be empty and only carry the commit flag.
            if (!chunk->audio.empty()) {
                // Samples have 16 bits, so 4,800 bytes count as 2,400 samples. The sum covers the
                // audio since the last commit.
                m_pending_samples += chunk->audio.size() / 2;
                std::string_view bytes(reinterpret_cast<const char*>(chunk->audio.data()), chunk->audio.size());
                auto step = co_await send(append_message(bytes));
                if (step)
                    co_return step;
            }
            commit = chunk->commit;
        } else {
            // Any message that is not a chunk is the finish. It starts the finish deadline and
            // commits whatever is still pending.
            m_finishing = true;
            m_finish_deadline = Clock::now() + limits.live_finish_wait;
            commit = true;
        }
        // With nothing pending no commit is sent or counted. A finish right after a committed
        // packet thus does not wait for a segment that will never exist.
        if (commit && m_pending_samples > 0) {
            if (m_pending_samples < commit_samples) {
                // The service refuses a commit of less than 100 ms of audio: pad with silence.
                std::string padding(static_cast<std::size_t>(2 * (commit_samples - m_pending_samples)), '\0');
                auto step = co_await send(append_message(padding));
                if (step)
                    co_return step;
            }
            auto step = co_await send(commit_message);
            if (step)
                co_return step;
            ++m_commits_sent;
            m_pending_samples = 0;
        }
        co_return completion();
    }

    const LiveContext& m_context;
    std::shared_ptr<LiveSession> m_session;
    std::shared_ptr<Connection> m_connection;
    std::uint64_t m_key_generation;
    process::OutcomeSetter<LiveStart>& m_start;
    Transcript m_transcript;
    bool m_configured = false;
    bool m_finishing = false;
    bool m_changed = false;
    std::uint64_t m_pending_samples = 0;
    std::uint64_t m_commits_sent = 0;
    Clock::time_point m_idle_deadline;
    std::optional<Clock::time_point> m_finish_deadline;
};

asio::awaitable<Outcome> run_realtime_connection(const LiveContext& context, std::shared_ptr<LiveSession> session,
    process::OutcomeSetter<LiveStart>& start, Clock::time_point session_deadline)
{
    const auto& limits = context.state->limits();
    // Taken before the key is read, so a change during the read shows up in the comparison below.
    // It is compared again after connecting and on every round of the loop.
    auto key_generation = live_openai_key_generation(*context.keys);
    auto reading = read_transcription_key(*context.keys, limits, TranscriptionProvider::openai);
    auto key = co_await std::move(reading);
    if (key.kind == provider_auth::ApiKeyLookup::Kind::Unavailable)
        co_return std::unexpected("The transcription key could not be read from the OS credential store.");
    if (key.kind == provider_auth::ApiKeyLookup::Kind::Missing)
        co_return std::unexpected("No OpenAI transcription key is saved. Add one in Settings \u203a Voice input.");
    if (live_openai_key_generation(*context.keys) != key_generation)
        co_return std::unexpected("The transcription key changed. Start dictation again.");
    auto address = realtime_address(context.endpoints);
    if (!address)
        co_return std::unexpected("Could not prepare live dictation.");
    SecretText authorization(fmt::format("Bearer {}", std::string_view(key.key)));
    wipe(key.key);
    // The value becomes an HTTP header, where control characters such as line breaks are not
    // allowed; tab is the exception. The unsigned type matters: bytes from 0x80 up would be
    // negative as signed char and fall under the first test.
    for (unsigned char c : authorization) {
        if ((c < 0x20 && c != 0x09) || c == 0x7F)
            co_return std::unexpected("The OpenAI transcription key is invalid.");
    }
    if (session->cancel.fired())
        co_return std::unexpected(canceled_sentence);

    ssl::context tls(ssl::context::tls_client);
    beast::error_code error;
    if (context.endpoints.trusted_ca_file)
        tls.load_verify_file(context.endpoints.trusted_ca_file->string(), error);
    else
        tls.set_default_verify_paths(error);
    if (error)
        co_return std::unexpected("Could not prepare live dictation.");
    auto executor = co_await asio::this_coro::executor;
    auto connection = std::make_shared<Connection>(executor, tls);

    // The cancel signal and the session's time limit drop the connection wherever it stands.
    asio::co_spawn(executor,
        [weak = std::weak_ptr<Connection>(connection), cancel = session->cancel,
            limit = session_deadline - Clock::now()]() mutable -> asio::awaitable<void> {
            auto waiting = cancel.wait(limit);
            co_await std::move(waiting);
            if (auto alive = weak.lock()) {
                alive->wake.notify();
                if (cancel.fired())
                    alive->drop();
            }
        },
        asio::detached);

    auto opening = open_connection(connection, *address, authorization, limits.connect);
    auto opened = co_await std::move(opening);
    wipe(authorization);
    // Tested before the result of opening, because a cancel closes the socket and would otherwise
    // be reported as a connection failure.
    if (session->cancel.fired())
        co_return std::unexpected(canceled_sentence);
    if (!opened)
        co_return std::unexpected(std::move(opened).error());
    if (live_openai_key_generation(*context.keys) != key_generation) {
        connection->drop();
        co_return std::unexpected("The transcription key changed. Start dictation again.");
    }
    // From here on each way out has to drop the connection so that the reader ends. It starts
    // before the configuration is sent, so the reply and any control frames are already being
    // read.
    asio::co_spawn(executor, read_messages(connection), asio::detached);
    auto configuring = send_realtime_message(connection, configuration(session->model), limits.live_send);
    auto configured = co_await std::move(configuring);
    if (!configured) {
        connection->drop();
        co_return std::unexpected(std::move(configured).error());
    }
    // The audio queue wakes the loop as packets arrive.
    session->audio->set_waker([weak = std::weak_ptr<Connection>(connection)] {
        if (auto alive = weak.lock())
            alive->wake.notify();
    });
    RealtimeLoop loop(context, session, connection, key_generation, start);
    auto running = loop.run(session_deadline);
    auto outcome = co_await std::move(running);
    session->audio->set_waker(nullptr);
    connection->drop();
    co_return outcome;
}

asio::awaitable<void> run_live_session(LiveContext context, std::shared_ptr<LiveSession> session, LiveTranscriptionLease lease)
{
    // The setters are moved out of the shared session into this frame, which settles both at the
    // end whether the connection returned or threw.
    auto start = std::move(*session->start_setter);
    auto result = std::move(*session->result_setter);
    session->start_setter.reset();
    session->result_setter.reset();
    auto session_deadline = Clock::now() + context.state->limits().live_session;

    Outcome outcome = std::unexpected(canceled_sentence);
    try {
        auto running = run_realtime_connection(context, session, start, session_deadline);
        outcome = co_await std::move(running);
    } catch (const std::exception&) {
        outcome = std::unexpected(connection_lost_sentence);
    }
    // A cancel wins over any other outcome, even over a text that was completed just before.
    if (session->cancel.fired())
        outcome = std::unexpected(canceled_sentence);
    // Emitted before the outcomes are set. A canceled session ends without an error event.
    if (!outcome && outcome.error() != canceled_sentence)
        context.emit(session->window_label, live_transcription::to_json(LiveEvent::error_of(session->id, outcome.error())));
    // Answers a start that is still waiting because the session ended before the service confirmed
    // the configuration.
    if (outcome)
        start.set(std::nullopt);
    else
        start.set(outcome.error());
    // The result comes last, so whoever waits for it finds the audio queue closed and the lease
    // released.
    session->audio->close();
    lease.release();
    result.set(std::move(outcome));
}

}

std::string base64(std::string_view bytes)
{
    // Four characters for every three bytes begun: 4 bytes give 4 * (6 / 3) = 8. EVP_EncodeBlock
    // also writes a terminating NUL, which lands on the string's own terminator, and returns the
    // length without it. The input size must fit an int.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    auto written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

std::optional<RealtimeAddress> realtime_address(const TranscriptionEndpoints& endpoints)
{
    constexpr std::string_view scheme = "https://";
    std::string_view base = endpoints.openai_base;
    if (!base.starts_with(scheme))
        return std::nullopt;
    auto authority = base.substr(scheme.size());
    authority = authority.substr(0, authority.find('/'));
    RealtimeAddress address;
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
        address.host = std::string(authority);
        address.port = "443";
    } else {
        address.host = std::string(authority.substr(0, colon));
        address.port = std::string(authority.substr(colon + 1));
    }
    if (address.host.empty() || address.port.empty())
        return std::nullopt;
    address.connect_host = address.host;
    address.connect_port = address.port;
    // Test builds: "host:port:address:port" keeps the name for TLS and connects elsewhere.
    auto prefix = address.host + ":" + address.port + ":";
    // For host "h" and port 443, the entry "h:443:other:9000" connects to "other" on port 9000.
    // The target is split at its last colon, and entries without one are skipped. The search goes
    // on after a match, so the last matching entry counts.
    for (const auto& entry : endpoints.connect_to) {
        if (!entry.starts_with(prefix))
            continue;
        std::string_view target(entry);
        target.remove_prefix(prefix.size());
        auto last = target.rfind(':');
        if (last == std::string_view::npos)
            continue;
        address.connect_host = std::string(target.substr(0, last));
        address.connect_port = std::string(target.substr(last + 1));
    }
    return address;
}

// Returns at once. The coroutine takes its arguments by value, so its frame owns the context, the
// session reference and the lease until the session ends; the outcome reaches callers through the
// session's setters.
void spawn_live_session(LiveContext context, std::shared_ptr<LiveSession> session, LiveTranscriptionLease lease)
{
    asio::co_spawn(AsyncRuntime::shared().executor(),
        run_live_session(std::move(context), std::move(session), std::move(lease)), asio::detached);
}

}
