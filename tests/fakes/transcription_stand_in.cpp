/*
 * Accepts TLS connections on one thread and serves each on a thread of its own, answering HTTP
 * requests and WebSocket sessions from a script. A connection runs through the handshake, one
 * request and the bearer check, then gets either a single HTTP answer or a realtime message loop.
 * It copies the script once, after reading the request, so a changed script reaches later requests
 * but not a session already running. One mutex guards the script, the log, the upload counter and
 * the lists of threads and sockets. The destructor must stop accepting before it shuts the sockets
 * and joins the threads, because they all use the same Impl.
 */
#include "transcription_stand_in.hpp"

#include <chrono>
#include <fstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/evp.h>

namespace tavrin_test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using nlohmann::json;

// EVP_DecodeBlock writes three bytes for every four characters and counts padding as zero bytes,
// so the padding is subtracted afterwards. For "QQ==" the buffer has 6 bytes, the call returns 3,
// the padding is 2, and one byte remains. Text it rejects gives an empty string, just as empty
// text does.
std::string decode_base64(const std::string& text)
{
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (length < 0)
        return {};
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    bytes.resize(static_cast<std::size_t>(length) - padding);
    return bytes;
}

// Reads four bytes as a little-endian number, starting with the highest: 80 BB 00 00 gives 0xBB80,
// which is 48000. The caller must make sure that at + 3 lies inside the string. The cast to
// unsigned char keeps bytes above 0x7F from being sign-extended.
std::uint32_t u32(const std::string& bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// What a multipart upload held: its boundary, the model, and the file.
struct Upload {
    std::string boundary;
    std::string model;
    std::string response_format;
    std::string file;
    // True only when the whole body equals the expected one byte for byte.
    bool exact = false;
};

// Picks the parts out by their exact headers, then rebuilds the body from what it found and
// compares the two. A content type that doesn't start with the expected prefix returns an empty
// upload with exact left false.
Upload parse_upload(const std::string& content_type, const std::string& body)
{
    Upload upload;
    const std::string prefix = "multipart/form-data; boundary=";
    if (!content_type.starts_with(prefix))
        return upload;
    upload.boundary = content_type.substr(prefix.size());
    // The value starts after the part's blank line and runs to the next CRLF, or to the end of the
    // body if there is none. A part that is absent, or has any additional header, yields an empty
    // string.
    auto field = [&](const std::string& name) {
        auto head = "--" + upload.boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
        auto at = body.find(head);
        if (at == std::string::npos)
            return std::string();
        auto start = at + head.size();
        return body.substr(start, body.find("\r\n", start) - start);
    };
    upload.model = field("model");
    upload.response_format = field("response_format");
    auto file_head = "--" + upload.boundary
        + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"recording.wav\"\r\nContent-Type: audio/wav\r\n\r\n";
    auto tail = "\r\n--" + upload.boundary + "--\r\n";
    auto at = body.find(file_head);
    // The file's end is measured back from the closing boundary instead of searched for, because
    // audio bytes may themselves contain CRLF.
    if (at != std::string::npos && body.ends_with(tail)) {
        auto start = at + file_head.size();
        upload.file = body.substr(start, body.size() - tail.size() - start);
    }
    // Fixes the order model, response_format, file, and the literal format "json". Another order,
    // an extra part or a different format still fills the fields but leaves exact false.
    auto expected = "--" + upload.boundary + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n" + upload.model
        + "\r\n--" + upload.boundary + "\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n"
        + file_head + upload.file + tail;
    upload.exact = body == expected;
    return upload;
}

// Uppercase digits fail too.
bool hex32(const std::string& text)
{
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}

struct TranscriptionStandIn::Impl {
    ssl::context tls { ssl::context::tls_server };
    // Never run: the accepts, reads and writes here are all blocking calls, so no handlers are
    // queued on it.
    asio::io_context io;
    tcp::acceptor acceptor { io };
    std::filesystem::path log_path;
    // Not recursive, so no caller may hold it when calling write_log or current.
    mutable std::mutex mutex;
    TranscriptionScript script;
    std::vector<json> lines;
    // Threads of finished connections stay here until the destructor joins them.
    std::vector<std::thread> threads;
    // Weak, so that the list doesn't keep a socket open once its serving thread has ended.
    std::vector<std::weak_ptr<tcp::socket>> sockets;
    // Atomic because the accept loop and the serving threads read it without taking the mutex.
    std::atomic<bool> stopping { false };
    std::thread acceptor_thread;
    int uploads = 0;

    // Appends to the file and to the list under one lock, so both hold the lines in the same
    // order. The temporary stream closes after each line, so another process can read the line
    // straight away.
    void write_log(json line)
    {
        std::lock_guard lock(mutex);
        std::ofstream(log_path, std::ios::app) << line.dump() << "\n";
        lines.push_back(std::move(line));
    }

    TranscriptionScript current() const
    {
        std::lock_guard lock(mutex);
        return script;
    }

    // Blocks in accept until a client connects. The second look at stopping is for the
    // destructor's own connection, which must end the loop and not be served.
    void accept_loop()
    {
        while (!stopping) {
            auto socket = std::make_shared<tcp::socket>(io);
            beast::error_code error;
            acceptor.accept(*socket, error);
            if (error || stopping)
                return;
            // The thread starts while the lock is held, so its first log line may have to wait
            // until both lists are updated.
            std::lock_guard lock(mutex);
            sockets.push_back(socket);
            threads.emplace_back([this, socket] { serve(socket); });
        }
    }

    // Turns any exception from the handshake, a read or a write into a "failure" line; one that
    // left the thread would end the whole process. During shutdown the errors are expected, since
    // the destructor cuts the sockets, and they aren't logged.
    void serve(std::shared_ptr<tcp::socket> socket)
    {
        try {
            beast::ssl_stream<tcp::socket&> stream(*socket, tls);
            stream.handshake(ssl::stream_base::server);
            beast::flat_buffer buffer;
            http::request_parser<http::string_body> parser;
            // Raises the limit to 64 MiB, as Beast's default for request bodies is about 1 MB and
            // a recording can be larger.
            parser.body_limit(64u << 20);
            http::read(stream, buffer, parser);
            auto request = parser.release();
            auto script_now = current();
            // A missing header reads as an empty string, which never equals "Bearer " plus a key.
            std::string authorization(request[http::field::authorization]);
            bool authorized = authorization == "Bearer " + script_now.key;
            if (websocket::is_upgrade(request)) {
                serve_realtime(stream, std::move(request), authorized, script_now);
                return;
            }
            serve_http(stream, request, authorized, script_now);
        } catch (const std::exception& error) {
            if (!stopping)
                write_log({ { "kind", "failure" }, { "error", error.what() } });
        }
    }

    // Closes after each answer, since serve reads only one request per connection. prepare_payload
    // sets the Content-Length from the body, so the body must be assigned first.
    template<typename Stream>
    void answer(Stream& stream, int status, std::string body)
    {
        http::response<http::string_body> response { static_cast<http::status>(status), 11 };
        response.set(http::field::content_type, "application/json");
        response.body() = std::move(body);
        response.prepare_payload();
        response.keep_alive(false);
        http::write(stream, response);
    }

    // Each route logs its line before answering, so a test that has received the response can
    // already find the request in the log.
    template<typename Stream>
    void serve_http(Stream& stream, const http::request<http::string_body>& request, bool authorized,
        const TranscriptionScript& script_now)
    {
        std::string target(request.target());
        json line { { "kind", "http" }, { "method", std::string(request.method_string()) }, { "target", target },
            { "authorized", authorized }, { "xTitle", std::string(request["X-Title"]) } };
        if (request.method() == http::verb::get && target == "/v1/models") {
            write_log(line);
            if (!authorized)
                return answer(stream, 401, R"({"error":{"message":"bad key"}})");
            json data = json::array();
            for (auto id : { "tts-1", "gpt-live-transcribe", "whisper-1", "gpt-transcribe", "gpt-4o" })
                data.push_back({ { "id", id }, { "object", "model" } });
            return answer(stream, 200, json { { "data", data } }.dump());
        }
        // Matches by prefix, so a query string is accepted here, whereas /v1/models must match
        // exactly. This list is served without a valid key too; the log still shows whether the
        // key was right.
        if (request.method() == http::verb::get && target.starts_with("/api/v1/models")) {
            write_log(line);
            json entry { { "id", "openai/whisper-large-v3" }, { "name", "Whisper Large V3" },
                { "architecture", { { "input_modalities", { "audio" } }, { "output_modalities", { "transcription" } } } } };
            return answer(stream, 200, json { { "data", json::array({ entry }) } }.dump());
        }
        if (request.method() == http::verb::post
            && (target == "/v1/audio/transcriptions" || target == "/api/v1/audio/transcriptions")) {
            auto upload = parse_upload(std::string(request[http::field::content_type]), request.body());
            // "tavrin-" has 7 characters, and the rest must be 32 hex digits. The prefix test
            // comes first because substr(7) would throw on a shorter boundary.
            line["boundaryOk"] = upload.boundary.starts_with("tavrin-") && hex32(upload.boundary.substr(7));
            line["multipartExact"] = upload.exact;
            line["model"] = upload.model;
            line["responseFormat"] = upload.response_format;
            line["fileBytes"] = upload.file.size();
            // A canonical WAV header takes 44 bytes, with "WAVE" and "fmt " at offset 8. The rate
            // is a four-byte field at 24. Channels at 22 and sample width at 34 are two-byte
            // fields of which only the low byte is read, enough for values up to 255. An upload
            // that doesn't match is logged without these fields and isn't saved.
            if (upload.file.size() >= 44 && upload.file.starts_with("RIFF") && upload.file.substr(8, 8) == "WAVEfmt ") {
                line["sampleRate"] = u32(upload.file, 24);
                line["channels"] = static_cast<unsigned char>(upload.file[22]);
                line["bitsPerSample"] = static_cast<unsigned char>(upload.file[34]);
                // The samples, so that a test can compare the recording with what was spoken.
                int number;
                {
                    // Locked for the counter alone, because write_log below takes the same mutex.
                    std::lock_guard lock(mutex);
                    number = ++uploads;
                }
                auto saved = log_path.parent_path() / ("upload-" + std::to_string(number) + ".wav");
                std::ofstream(saved, std::ios::binary) << upload.file;
                line["saved"] = saved.string();
            }
            write_log(line);
            // Checked only now, so that a refused upload is logged and saved as well.
            if (!authorized)
                return answer(stream, 401, R"({"error":{"message":"bad key"}})");
            if (script_now.upload_status != 200)
                return answer(stream, script_now.upload_status, R"({"error":{"message":"scripted"}})");
            return answer(stream, 200, json { { "text", script_now.transcript } }.dump());
        }
        write_log(line);
        answer(stream, 404, R"({"error":{"message":"not found"}})");
    }

    template<typename Stream>
    void serve_realtime(Stream& stream, http::request<http::string_body> request, bool authorized,
        const TranscriptionScript& script_now)
    {
        std::string target(request.target());
        write_log({ { "kind", "upgrade" }, { "target", target }, { "authorized", authorized } });
        // A wrong key wins over the scripted status. The refusal goes out as a plain HTTP answer,
        // before any WebSocket handshake.
        int refusal = !authorized ? 401 : script_now.realtime_status;
        if (refusal != 0)
            return answer(stream, refusal, R"({"error":{"message":"refused"}})");
        websocket::stream<Stream&> socket(stream);
        socket.accept(request);
        // Bytes received since the last commit, while commits numbers the items and held keeps
        // completions that wait for the next commit.
        std::size_t appended = 0;
        std::size_t commits = 0;
        std::vector<std::string> held;
        for (;;) {
            // A fresh buffer each round, because read appends and the previous message would
            // otherwise still be in front.
            beast::flat_buffer buffer;
            beast::error_code error;
            socket.read(buffer, error);
            // Taken before decoding and logging, so their cost doesn't count towards the arrival
            // time.
            auto received = std::chrono::steady_clock::now();
            if (error) {
                write_log({ { "kind", "closed" }, { "error", error.message() } });
                return;
            }
            auto text = beast::buffers_to_string(buffer.data());
            // Parses without exceptions: text that isn't JSON gives a value that is no object, so
            // it is logged with an empty type and the loop goes on.
            auto message = json::parse(text, nullptr, false);
            auto type = message.is_object() ? message.value("type", "") : "";
            json line { { "kind", "message" }, { "type", type } };
            auto send = [&](const json& event) {
                socket.text(true);
                socket.write(asio::buffer(event.dump()));
            };
            if (type == "session.update") {
                line["message"] = message;
                write_log(line);
                // The message is logged but gets no reply, and the loop keeps reading, so the
                // client is left waiting on an open connection.
                if (script_now.stall)
                    continue;
                send({ { "type", "session.created" } });
                send({ { "type", "session.updated" } });
                if (script_now.ping)
                    socket.ping("are-you-there");
                const auto& then = script_now.after_configured;
                socket.text(true);
                if (then == "non-json") {
                    socket.write(asio::buffer(std::string("this is not json")));
                } else if (then == "close") {
                    // This way out writes no "closed" line, unlike a connection the client ends.
                    socket.close(websocket::close_code::normal);
                    return;
                } else if (then == "oversize") {
                    // The text alone has 2,100,000 characters, slightly above 2 MiB (2,097,152).
                    socket.write(asio::buffer(json { { "type", "padding" }, { "text", std::string(2'100'000, 'x') } }.dump()));
                } else if (then == "error") {
                    send({ { "type", "error" }, { "error", { { "message", "scripted" } } } });
                } else if (then == "wrong-type") {
                    send({ { "type", "conversation.item.input_audio_transcription.delta" }, { "item_id", "item_0" }, { "delta", 5 } });
                } else if (then == "ignored") {
                    // Three messages in a row: an array, an object with a numeric type, and a type
                    // of no use to a transcription. The session then carries on as usual.
                    socket.write(asio::buffer(std::string("[1,2]")));
                    send({ { "type", 7 } });
                    send({ { "type", "rate_limits.updated" } });
                }
                continue;
            }
            if (type == "input_audio_buffer.append") {
                auto audio = decode_base64(message.value("audio", ""));
                appended += audio.size();
                line["bytes"] = audio.size();
                // Audio that is empty or couldn't be decoded also counts as silent, since no
                // non-zero byte is found. Appends get no reply.
                line["silent"] = audio.find_first_not_of('\0') == std::string::npos;
                // When it arrived, on this process's steady clock (for the append benchmark).
                line["receivedNs"] = std::chrono::duration_cast<std::chrono::nanoseconds>(received.time_since_epoch()).count();
                write_log(line);
                continue;
            }
            if (type == "input_audio_buffer.commit") {
                line["bufferedBytes"] = appended;
                write_log(line);
                appended = 0;
                auto item = "item_" + std::to_string(commits);
                json committed { { "type", "input_audio_buffer.committed" }, { "item_id", item } };
                // Null for the first item; item_1 names item_0, and so on.
                committed["previous_item_id"] = commits == 0 ? json() : json("item_" + std::to_string(commits - 1));
                send(committed);
                const auto& texts = script_now.live_texts;
                // Audio past the scripted sentences (the silence a finish commits) holds no words.
                auto spoken = commits < texts.size() ? texts[commits] : std::string();
                // The delta carries just the first word: "First sentence." sends "First". Text
                // without a space goes out whole, because substr then gets npos.
                auto words = spoken.substr(0, spoken.find(' '));
                send({ { "type", "conversation.item.input_audio_transcription.delta" }, { "item_id", item }, { "delta", words } });
                json completed { { "type", "conversation.item.input_audio_transcription.completed" }, { "item_id", item },
                    { "transcript", spoken } };
                // Only the completion of item_0 is held back; its committed and delta events have
                // already gone out. The next commit sends the completion of item_1 and then the
                // held one, so a session with a single commit never gets its completion.
                if (script_now.completions_out_of_order && commits == 0) {
                    held.push_back(completed.dump());
                } else {
                    send(completed);
                    for (const auto& late : held)
                        send(json::parse(late));
                    held.clear();
                }
                ++commits;
                continue;
            }
            write_log(line);
        }
    }
};

// Certificates, log path and script are set before the accept thread starts, so no lock is needed
// here. Port 0 lets the system choose a free port, which is why m_port can be read only after the
// bind.
TranscriptionStandIn::TranscriptionStandIn(
    std::filesystem::path certificate, std::filesystem::path key, std::filesystem::path log, TranscriptionScript script)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->tls.use_certificate_chain_file(certificate.string());
    m_impl->tls.use_private_key_file(key.string(), ssl::context::pem);
    m_impl->log_path = std::move(log);
    m_impl->script = std::move(script);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    m_impl->acceptor.open(endpoint.protocol());
    m_impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_impl->acceptor.bind(endpoint);
    m_impl->acceptor.listen();
    m_port = m_impl->acceptor.local_endpoint().port();
    m_impl->acceptor_thread = std::thread([impl = m_impl.get()] { impl->accept_loop(); });
}

// The flag must be set before the wake-up connection, or the loop would serve that connection and
// block again. Once the accept thread is joined, neither list can grow, so the sockets and threads
// found below are complete.
TranscriptionStandIn::~TranscriptionStandIn()
{
    m_impl->stopping = true;
    beast::error_code ignored;
    // Wake the blocked accept with a connection of our own.
    {
        tcp::socket poke(m_impl->io);
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(m_port)), ignored);
    }
    m_impl->acceptor_thread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_impl->mutex);
        for (auto& weak : m_impl->sockets) {
            if (auto socket = weak.lock()) {
                // Makes a read that is blocked on this connection return, so its thread can
                // finish.
                socket->shutdown(tcp::socket::shutdown_both, ignored);
                socket->close(ignored);
            }
        }
        threads = std::move(m_impl->threads);
    }
    // Joined outside the lock, because a serving thread may still need the mutex to log its last
    // line, and waiting for it with the mutex held would deadlock.
    for (auto& thread : threads)
        thread.join();
}

void TranscriptionStandIn::set_script(TranscriptionScript script)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->script = std::move(script);
}

TranscriptionScript TranscriptionStandIn::script() const
{
    return m_impl->current();
}

std::vector<nlohmann::json> TranscriptionStandIn::log() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->lines;
}

}
