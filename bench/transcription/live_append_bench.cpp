// Live dictation's appends: 60 seconds of 24 kHz audio in 100 ms packets, each handed to
// transcription_live_append at real-time pace, timed from the call to the stand-in's receipt of
// its "input_audio_buffer.append" message; beside a bare Beast WebSocket client over TLS that
// sends the same messages on its own connection to the same stand-in.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "ipc/shared_state.hpp"
#include "platform/credential_store.hpp"
#include "support/async_support.hpp"
#include "support/https_server.hpp"
#include "support/memory_credential_store.hpp"
#include "transcription/keys.hpp"
#include "transcription/live_commands.hpp"
#include "transcription/live_connection.hpp"
#include "transcription_stand_in.hpp"

namespace {

using namespace tavrin_vazi_lib;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Follows from the format: 24,000 samples a second × 0.1 s × 2 bytes. It has to stay even, since
// packets() writes two bytes per sample, and has to change together with packet_interval, or the
// audio no longer goes out at the speed it would play.
constexpr std::size_t packet_bytes = 4'800;  // 100 ms of 24 kHz 16-bit mono
constexpr auto packet_interval = std::chrono::milliseconds(100);

// Builds the whole recording before any timing starts, so that making audio costs nothing in
// either loop. Sixty seconds give 600 packets; zero or fewer give none, which main later reports
// as missing packets.
std::vector<std::string> packets(int seconds)
{
    std::vector<std::string> all;
    std::size_t sample = 0;
    for (int i = 0; i < seconds * 10; ++i) {
        std::string bytes(packet_bytes, '\0');
        // The sample count runs on from packet to packet (the second starts at sample 2400), so
        // the tone has no jump where packets meet.
        for (std::size_t at = 0; at < packet_bytes; at += 2, ++sample) {
            // One period is about 75.4 samples, a tone near 318 Hz; the peak of 8000 stays well
            // inside 16 bits.
            auto value = static_cast<std::int16_t>(8000 * std::sin(static_cast<double>(sample) / 12.0));
            // Low byte first: 8000, or 0x1F40, is stored as 40 1F. The masks do the same for
            // negative values, so -2 becomes FE FF.
            bytes[at] = static_cast<char>(value & 0xFF);
            bytes[at + 1] = static_cast<char>((value >> 8) & 0xFF);
        }
        all.push_back(std::move(bytes));
    }
    return all;
}

// Counts from the steady clock's own epoch, so the result means something only when subtracted
// from another reading of the same clock, as latencies() does with the receipt times.
std::int64_t nanoseconds(Clock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// The receipt times of the append messages the stand-in logged, from line `first` on.
std::vector<std::int64_t> receipts(const tavrin_test::TranscriptionStandIn& stand_in, std::size_t first)
{
    std::vector<std::int64_t> found;
    auto lines = stand_in.log();
    for (std::size_t i = first; i < lines.size(); ++i) {
        // value() yields an empty string for a line without a type, so such lines are passed over;
        // the contains() test keeps the read below from failing on an append that has no time.
        if (lines[i].value("type", "") == "input_audio_buffer.append" && lines[i].contains("receivedNs"))
            found.push_back(lines[i]["receivedNs"].get<std::int64_t>());
    }
    return found;
}

// Nearest rank: with 600 values, 0.99 gives ceil(594) - 1 = 593, the 594th smallest, and 0.5 gives
// index 299. The list must not be empty, because size() - 1 would wrap; main checks that first. It
// sorts its own copy and leaves the caller's order alone.
double quantile(std::vector<double> values, double q)
{
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size()))) - 1;
    return values[std::min(values.size() - 1, index)];
}

// Milliseconds from each send to its receipt; empty when a packet went missing.
std::vector<double> latencies(const std::vector<std::int64_t>& sent, const std::vector<std::int64_t>& received)
{
    std::vector<double> all;
    // Sends and receipts are paired by position alone, so after one loss nothing tells which
    // receipt belongs to which send, and the whole set is given up.
    if (sent.size() != received.size())
        return all;
    for (std::size_t i = 0; i < sent.size(); ++i)
        all.push_back(static_cast<double>(received[i] - sent[i]) / 1e6);
    return all;
}

}

int main(int argc, char** argv)
{
    int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const auto& certificates = tavrin_test::TestCertificates::shared();
    auto folder = std::filesystem::temp_directory_path() / fmt::format("tavrin-live-append-bench-{}", ::getpid());
    std::filesystem::create_directories(folder);
    tavrin_test::TranscriptionScript script;
    tavrin_test::TranscriptionStandIn stand_in(certificates.server_certificate, certificates.server_key, folder / "log.jsonl", script);
    auto store = std::make_shared<tavrin_test::MemoryCredentialStore>();
    platform::install_credential_store(store);
    store->put("dev.tavrin.zedi", transcription::openai_key_account, script.key);
    auto audio = packets(seconds);

    // Ours: the append command into a live session that the start opened.
    auto state = std::make_shared<transcription::TranscriptionState>();
    auto keys = std::make_shared<transcription::TranscriptionKeys>();
    transcription::TranscriptionEndpoints endpoints;
    endpoints.openai_base = "https://api.openai.com";
    endpoints.trusted_ca_file = certificates.ca_file;
    endpoints.connect_to = { fmt::format("api.openai.com:443:127.0.0.1:{}", stand_in.port()) };
    // The callback discards whatever it is handed and answers true.
    transcription::LiveContext context { state, keys, endpoints, [](std::string_view, const nlohmann::ordered_json&) { return true; } };
    SharedState app;
    auto id = *state->issue_request_id();
    auto started = tavrin_test::run_task(transcription::live_start(context, "main", id, transcription::TranscriptionProvider::openai, "gpt-live-transcribe"));
    if (!started) {
        std::fprintf(stderr, "live start failed: %s\n", started.error().c_str());
        return 1;
    }
    // Taken after the start and before the first append, so receipts() skips what opening the
    // session logged.
    std::size_t first = stand_in.log().size();
    std::vector<std::int64_t> ours_sent;
    auto begin = Clock::now();
    for (std::size_t i = 0; i < audio.size(); ++i) {
        // Each deadline is counted from begin, not from the previous packet, so small delays don't
        // add up: packet 10 is due at exactly one second. A late packet goes out at once and the
        // schedule holds.
        std::this_thread::sleep_until(begin + packet_interval * i);
        RawBody body;
        body.bytes.assign(audio[i].begin(), audio[i].end());
        body.headers = { { "Tavrin-Transcription-Id", id }, { "Tavrin-Audio-Sequence", std::to_string(i) }, { "Tavrin-Audio-Commit", "0" } };
        CommandInvocation call("transcription_live_append", "main", std::move(body), app);
        // Read once the body and the call are built, so copying the audio into them is outside the
        // measured time.
        ours_sent.push_back(nanoseconds(Clock::now()));
        if (auto appended = transcription::live_append(call, *state); !appended) {
            std::fprintf(stderr, "append %zu failed: %s\n", i, appended.error().c_str());
            return 1;
        }
    }
    // Gives the last messages time to reach the log; one missing receipt would empty the whole
    // result.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto ours = latencies(ours_sent, receipts(stand_in, first));
    std::string configuration;
    // Keeps the last session.update our session sent, so that the bare client can configure its
    // own session with the same message.
    for (const auto& line : stand_in.log()) {
        if (line.value("type", "") == "session.update")
            configuration = line["message"].dump();
    }
    (void)tavrin_test::run_task(transcription::live_finish(*state, "main", id));

    // The floor: a bare client on its own TLS WebSocket, the same messages, the same pace.
    asio::io_context io;
    ssl::context tls(ssl::context::tls_client);
    tls.load_verify_file(certificates.ca_file.string());
    websocket::stream<ssl::stream<tcp::socket>> socket(io, tls);
    tcp::resolver resolver(io);
    asio::connect(socket.next_layer().next_layer(), resolver.resolve("127.0.0.1", std::to_string(stand_in.port())));
    // Without this, Nagle's algorithm could hold back a small write until earlier data is
    // acknowledged, and the floor would measure that wait.
    socket.next_layer().next_layer().set_option(tcp::no_delay(true));
    // The connection was made to an IP address, so the server name has to be given by hand, and
    // before the TLS handshake that carries it.
    SSL_set_tlsext_host_name(socket.next_layer().native_handle(), "api.openai.com");
    socket.next_layer().set_verify_mode(ssl::verify_peer);
    socket.next_layer().set_verify_callback(ssl::host_name_verification("api.openai.com"));
    socket.next_layer().handshake(ssl::stream_base::client);
    // Has to be set before the WebSocket handshake, since it adds the key to the upgrade request.
    socket.set_option(websocket::stream_base::decorator(
        [&](websocket::request_type& request) { request.set(beast::http::field::authorization, "Bearer " + script.key); }));
    socket.handshake("api.openai.com", "/v1/realtime?intent=transcription");
    socket.text(true);
    socket.write(asio::buffer(configuration));
    beast::flat_buffer acknowledgement;
    socket.read(acknowledgement);
    // Both halves write to the same log; moving the start forward keeps our appends out of the
    // floor's receipts.
    first = stand_in.log().size();
    std::vector<std::int64_t> floor_sent;
    begin = Clock::now();
    for (std::size_t i = 0; i < audio.size(); ++i) {
        std::this_thread::sleep_until(begin + packet_interval * i);
        // Read before the message is built, so the floor's time includes the base64 step (4,800
        // bytes become 6,400 characters) and the JSON dump.
        floor_sent.push_back(nanoseconds(Clock::now()));
        nlohmann::ordered_json message;
        message["type"] = "input_audio_buffer.append";
        message["audio"] = transcription::base64(audio[i]);
        socket.write(asio::buffer(message.dump()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto floor = latencies(floor_sent, receipts(stand_in, first));
    beast::error_code ignored;
    // The error code overload keeps a failed close from throwing away results that are already
    // measured.
    socket.close(websocket::close_code::normal, ignored);
    // The stand-in may still note the closed connection in its log.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::error_code kept;
    std::filesystem::remove_all(folder, kept);

    // A side that lost even one packet shows as 0 here, not as the number that arrived, because
    // latencies() returns nothing on a mismatch.
    if (ours.empty() || floor.empty()) {
        std::fprintf(stderr, "packets went missing (ours %zu, floor %zu of %zu)\n", ours.size(), floor.size(), audio.size());
        return 1;
    }
    std::printf("live append, %d s in 100 ms packets, call to the stand-in's receipt: p50 %.3f ms, p99 %.3f ms; "
                "floor bare Beast client p50 %.3f ms, p99 %.3f ms; goal p99 2x; ratio p50 %.2fx, p99 %.2fx\n",
        seconds, quantile(ours, 0.5), quantile(ours, 0.99), quantile(floor, 0.5), quantile(floor, 0.99),
        quantile(ours, 0.5) / quantile(floor, 0.5), quantile(ours, 0.99) / quantile(floor, 0.99));
    return 0;
}
