// Relay throughput beside a direct read of the same fake upstream streaming flat out, the
// latency each event gains through the relay at a model's pace, memory with 16 streams at
// once, and request cleaning beside a bare parse and dump.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/bounded_json.hpp"
#include "base/https_get.hpp"
#include "provider_auth/openrouter_relay.hpp"
#include "provider_auth/openrouter_usage.hpp"
#include "support/https_server.hpp"

namespace tv = tavrin_vazi_lib;
using Clock = std::chrono::steady_clock;
using tavrin_test::HttpsTestServer;

namespace {

/// The paced answer: this many events, one every interval.
constexpr std::size_t paced_events = 1'000;
constexpr auto paced_interval = std::chrono::milliseconds(2);

struct Stream {
    std::vector<Clock::time_point> sent;
};

std::vector<std::string> events(std::size_t count)
{
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < count; ++i) {
        auto line = fmt::format(R"(data: {{"id":"gen-1","object":"chat.completion.chunk","choices":[{{"index":0,"delta":{{"content":"{}"}}}}],"n":{}}})",
            std::string(180, 'w'), i);
        chunks.push_back(line + "\n\n");
    }
    chunks.push_back(R"(data: {"id":"gen-1","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":9000,"cost":0.0123}})" "\n\n");
    chunks.push_back("data: [DONE]\n\n");
    return chunks;
}

double cpu_seconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    return 0;
}

long current_rss_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6));
    return 0;
}

struct Reading {
    double first_byte_ms = 0;
    std::vector<double> latency_ms;
    double seconds = 0;
    double cpu = 0;
    std::size_t bytes = 0;
};

// Reads one stream whole with the given client (which keeps its connection between reads).
Reading read_stream(tv::HttpsSession& session, const std::string& url, const tv::ModelServiceSettings& settings)
{
    tv::HttpsGetRequest request;
    request.url = url;
    request.method = "POST";
    request.body = R"({"model":"m","stream":true})";
    request.headers = { "Content-Type: application/json", "Accept: text/event-stream", "Expect:" };
    request.allow_http = true;
    request.trusted_ca_file = settings.trusted_ca_file;
    request.connect_to = settings.connect_to;
    request.cap = SIZE_MAX;
    Reading reading;
    auto start = Clock::now();
    auto cpu_start = cpu_seconds();
    request.on_data = [&](std::string_view piece) {
        if (reading.bytes == 0)
            reading.first_byte_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        reading.bytes += piece.size();
    };
    auto answer = session.get(request);
    if (answer.code != 0 || answer.status != 200)
        std::fprintf(stderr, "read failed: %d %ld %s\n", answer.code, answer.status, answer.error.c_str());
    reading.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    reading.cpu = cpu_seconds() - cpu_start;
    return reading;
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()))];
}

void report(const char* name, const Reading& reading)
{
    double megabytes = reading.bytes / 1e6;
    std::printf("%-8s first byte %7.3f ms  event latency p50 %7.3f ms p99 %7.3f ms  %7.1f MB/s  CPU %6.1f ms/MB\n", name,
        reading.first_byte_ms, percentile(reading.latency_ms, 0.5), percentile(reading.latency_ms, 0.99),
        megabytes / reading.seconds, reading.cpu * 1000 / megabytes);
}

nlohmann::json tools_document(std::size_t target)
{
    nlohmann::json tools = nlohmann::json::array();
    std::size_t i = 0;
    // Every tool has the same size: measure one, then add as many as the target needs.
    std::size_t each = 0;
    while (each == 0 || i * each < target) {
        nlohmann::json properties;
        for (int p = 0; p < 12; ++p)
            properties[fmt::format("field_{}", p)] = { { "type", "string" }, { "description", std::string(60, 'd') } };
        tools.push_back({ { "type", "function" },
            { "function",
                { { "name", fmt::format("tool_{}", i++) }, { "description", std::string(200, 't') },
                    { "parameters",
                        { { "type", "object" }, { "properties", properties },
                            { "required", { "field_0", "field_1", "missing_a", "missing_b" } } } } } } });
        if (each == 0)
            each = tools.dump().size();
    }
    return { { "model", "openai/gpt-4o" }, { "stream", true }, { "tools", tools } };
}

}

int main(int argc, char** argv)
{
    std::size_t count = argc > 1 ? std::stoul(argv[1]) : 10'000;
    auto chunks = events(count);
    std::mutex streams_mutex;
    std::vector<std::shared_ptr<Stream>> streams;
    std::atomic<std::size_t> next_stream { 0 };

    HttpsTestServer upstream(HttpsTestServer::RequestHandler([&](const HttpsTestServer::Request& request) {
        if (request.target.ends_with("?short")) {
            // Two events and the end: for time to first byte.
            HttpsTestServer::Response response;
            response.headers = { { "Content-Type", "text/event-stream" } };
            response.chunks = { chunks[0], chunks[1], chunks.back() };
            return response;
        }
        auto stream = std::make_shared<Stream>();
        // "?paced": a model's pace, one event every 2 ms; else as fast as the reader takes them.
        bool paced = request.target.ends_with("?paced");
        HttpsTestServer::Response response;
        response.headers = { { "Content-Type", "text/event-stream" } };
        if (paced) {
            response.chunks.assign(chunks.begin(), chunks.begin() + std::min(paced_events, chunks.size() - 2));
            response.chunks.insert(response.chunks.end(), chunks.end() - 2, chunks.end());
        } else
            response.chunks = chunks;
        stream->sent.resize(response.chunks.size());
        {
            std::lock_guard lock(streams_mutex);
            streams.push_back(stream);
        }
        ++next_stream;
        response.before_chunk = [stream, paced, began = Clock::now()](std::size_t index) {
            if (paced)
                std::this_thread::sleep_until(began + index * paced_interval);
            stream->sent[index] = Clock::now();
        };
        return response;
    }));
    // OpenRouter keeps connections open between requests; so does the fake.
    upstream.set_keep_alive(true);
    tv::ModelServiceSettings settings;
    settings.trusted_ca_file = tavrin_test::TestCertificates::shared().ca_file;
    settings.connect_to = { fmt::format("openrouter.ai:443:127.0.0.1:{}", upstream.port()) };
    std::atomic<int> notices { 0 };
    auto relay = tv::start_openrouter_relay([&](std::string_view, nlohmann::json) { ++notices; }, "sk-or-bench", settings);
    if (!relay) {
        std::fprintf(stderr, "%s\n", relay.error().c_str());
        return 1;
    }

    auto stream_for = [&](std::size_t index) {
        // The server registers a stream as the request arrives; the reader looks it up by
        // order, which is enough for one stream at a time.
        while (true) {
            {
                std::lock_guard lock(streams_mutex);
                if (streams.size() > index)
                    return streams[index];
            }
            std::this_thread::yield();
        }
    };
    std::printf("OpenRouter relay: %zu events of about %zu bytes\n", count, chunks[0].size());
    // Each path has its own client that keeps its connection, as Codex does with the relay
    // and the relay with OpenRouter. Warm both paths once.
    std::string direct_url = "https://openrouter.ai/api/v1/chat/completions";
    std::string relay_url = (*relay)->base_url() + "/chat/completions";
    tv::HttpsSession direct_client;
    tv::HttpsSession relay_client;
    read_stream(direct_client, direct_url, settings);
    read_stream(relay_client, relay_url, settings);

    // Direct and relayed, with per-event latency measured against the server's send times.
    auto measure = [&](const char* which, const std::string& suffix) {
        std::string url = (std::string(which) == "direct" ? "https://openrouter.ai/api/v1/chat/completions"
                                                          : (*relay)->base_url() + "/chat/completions") + suffix;
        std::size_t index = next_stream.load();
        // The send stamps are written by the server thread as it sends; the reader compares
        // against them as events arrive, which is after they were written.
        Stream* live = nullptr;
        tv::HttpsSession& session = std::string(which) == "direct" ? direct_client : relay_client;
        Reading reading;
        {
            tv::HttpsGetRequest request;
            request.url = url;
            request.method = "POST";
            request.body = R"({"model":"m","stream":true})";
            request.headers = { "Content-Type: application/json", "Accept: text/event-stream", "Expect:" };
            request.allow_http = true;
            request.trusted_ca_file = settings.trusted_ca_file;
            request.connect_to = settings.connect_to;
            request.cap = SIZE_MAX;
            std::size_t seen = 0;
            char last = 0;
            auto start = Clock::now();
            auto cpu_start = cpu_seconds();
            request.on_data = [&](std::string_view piece) {
                auto now = Clock::now();
                if (live == nullptr)
                    live = stream_for(index).get();
                if (reading.bytes == 0)
                    reading.first_byte_ms = std::chrono::duration<double, std::milli>(now - start).count();
                reading.bytes += piece.size();
                for (char c : piece) {
                    if (c == '\n' && last == '\n') {
                        if (seen < live->sent.size())
                            reading.latency_ms.push_back(std::chrono::duration<double, std::milli>(now - live->sent[seen]).count());
                        ++seen;
                    }
                    last = c;
                }
            };
            session.get(request);
            reading.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            reading.cpu = cpu_seconds() - cpu_start;
        }
        return reading;
    };
    // As fast as the reader takes them: throughput, and how long events wait in the buffers
    // along the way (a flood fills every socket buffer between the stages).
    auto flood_direct = measure("direct", "");
    report("direct", flood_direct);
    auto flood_relay = measure("relay", "");
    report("relay", flood_relay);
    double throughput = (flood_relay.bytes / flood_relay.seconds) / (flood_direct.bytes / flood_direct.seconds);
    std::printf("verdict relay throughput: %.2fx the floor (direct read of the same upstream), goal >= 0.80x: %s\n",
        throughput, throughput >= 0.8 ? "met" : "missed");
    // "flood" as the second argument stops here (for profiling the relay under a flood).
    if (argc > 2 && std::string(argv[2]) == "flood")
        return 0;
    // At a model's pace: what each event's passage through the relay adds.
    auto paced_direct = measure("direct", "?paced");
    report("direct", paced_direct);
    auto paced_relay = measure("relay", "?paced");
    report("relay", paced_relay);
    double added_p50 = percentile(paced_relay.latency_ms, 0.5) - percentile(paced_direct.latency_ms, 0.5);
    double added_p99 = percentile(paced_relay.latency_ms, 0.99) - percentile(paced_direct.latency_ms, 0.99);
    std::printf("verdict relay event latency, %zu events at %.0f a second: added p50 %.3f ms, p99 %.3f ms beside the floor "
                "(direct read), goal p99 < 2 ms: %s\n",
        std::min(paced_events, count), 1000.0 / std::chrono::duration<double, std::milli>(paced_interval).count(), added_p50,
        added_p99, added_p99 < 2 ? "met" : "missed");
    std::printf("charge notices so far: %d (one per relayed answer)\n", notices.load());

    // Time to first byte of short answers, alternating the two paths.
    std::vector<double> direct_first;
    std::vector<double> relay_first;
    for (int i = 0; i < 200; ++i) {
        direct_first.push_back(read_stream(direct_client, direct_url + "?short", settings).first_byte_ms);
        relay_first.push_back(read_stream(relay_client, relay_url + "?short", settings).first_byte_ms);
    }
    std::vector<double> added;
    for (std::size_t i = 0; i < direct_first.size(); ++i)
        added.push_back(relay_first[i] - direct_first[i]);
    std::printf("first byte over kept connections, 200 each: direct p50 %.3f p99 %.3f ms, relay p50 %.3f p99 %.3f ms, "
                "added p50 %.3f p99 %.3f ms\n",
        percentile(direct_first, 0.5), percentile(direct_first, 0.99), percentile(relay_first, 0.5),
        percentile(relay_first, 0.99), percentile(added, 0.5), percentile(added, 0.99));

    // 16 streams at once, directly and through the relay. The fake upstream holds each
    // answer whole, so the direct run is the floor the relay's memory is counted above.
    auto sixteen = [&](const std::string& url) {
        // Peak RSS starts again from the current RSS.
        std::ofstream("/proc/self/clear_refs") << "5";
        long before = current_rss_kib();
        std::vector<std::thread> readers;
        for (int i = 0; i < 16; ++i)
            readers.emplace_back([&] {
                tv::HttpsSession session;
                read_stream(session, url, settings);
            });
        for (auto& reader : readers)
            reader.join();
        return peak_rss_kib() - before;
    };
    long direct_kib = sixteen("https://openrouter.ai/api/v1/chat/completions");
    long relay_kib = sixteen((*relay)->base_url() + "/chat/completions");
    std::printf("16 streams: peak RSS +%ld KiB direct, +%ld KiB through the relay (%.1f KiB per stream above direct)\n",
        direct_kib, relay_kib, (relay_kib - direct_kib) / 16.0);

    // Cleaning and re-encoding a 2 MiB tools document beside a bare parse and dump.
    auto text = tools_document(2 * 1024 * 1024).dump();
    constexpr int rounds = 20;
    auto timed = [&](auto work) {
        auto start = Clock::now();
        std::size_t total = 0;
        for (int i = 0; i < rounds; ++i)
            total += work();
        auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
        return std::pair(ms, total);
    };
    auto [bare_ms, bare_total] = timed([&] { return nlohmann::json::parse(text).dump().size(); });
    auto [clean_ms, clean_total] = timed([&] {
        if (tv::json_nesting_exceeds(text, 128))
            return std::size_t { 0 };
        auto document = nlohmann::json::parse(text);
        tv::sanitize_json_schema(document);
        return document.dump().size();
    });
    std::printf("cleaning %.2f MiB: %.2f ms per document, bare parse and dump %.2f ms (%.2fx) [%zu %zu]\n",
        text.size() / 1048576.0, clean_ms, bare_ms, clean_ms / bare_ms, bare_total / rounds, clean_total / rounds);
    return 0;
}
