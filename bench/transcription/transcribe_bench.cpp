// transcription_transcribe of a 600-second 16 kHz WAV (19.2 MB) to the loopback stand-in,
// beside curl posting the same multipart body to the same stand-in: the time of each (median
// of eight) and the peak memory the uploads add, round by round (it must not grow).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "platform/credential_store.hpp"
#include "support/async_support.hpp"
#include "support/https_server.hpp"
#include "support/memory_credential_store.hpp"
#include "support/test_support.hpp"
#include "transcription/keys.hpp"
#include "transcription/upload.hpp"
#include "transcription_stand_in.hpp"
#include <nlohmann/json.hpp>

namespace {

using namespace tavrin_vazi_lib;
using Clock = std::chrono::steady_clock;

// Makes a mono 16-bit PCM WAV in memory: a 44-byte header, then the samples. For 600 seconds that
// is 44 + 600 × 16,000 × 2 = 19,200,044 bytes.
std::string recording(std::size_t seconds)
{
    const std::uint32_t rate = 16'000;
    // The zero fill matters: the 16-bit header fields below get only their low byte written and
    // rely on the high byte being zero already.
    std::string bytes(44 + seconds * rate * 2, '\0');
    // WAV numbers are little-endian: 16,000, or 0x3E80, is written as 80 3E 00 00.
    auto put32 = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<char>(value >> (8 * i));
    };
    bytes.replace(0, 4, "RIFF");
    // The RIFF size leaves out its own first 8 bytes, and the data size at offset 40 leaves out
    // the full 44-byte header.
    put32(4, static_cast<std::uint32_t>(bytes.size() - 8));
    bytes.replace(8, 8, "WAVEfmt ");
    put32(16, 16);
    bytes[20] = 1;
    bytes[22] = 1;
    put32(24, rate);
    put32(28, rate * 2);
    bytes[32] = 2;
    bytes[34] = 16;
    bytes.replace(36, 4, "data");
    put32(40, static_cast<std::uint32_t>(bytes.size() - 44));
    // A fixed seed gives the same bytes on each run, so runs can be compared. The mask keeps each
    // byte between 0 and 63.
    std::mt19937 random(7);
    for (std::size_t at = 44; at < bytes.size(); ++at)
        bytes[at] = static_cast<char>(random() & 0x3F);
    return bytes;
}

// A high-water mark for the whole process, in kilobytes on Linux. It doesn't drop when memory is
// freed, so only the difference between two readings says anything.
long peak_kilobytes()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// For an even count this takes the upper of the two middle values: of eight, the fifth smallest.
// The list must not be empty.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: transcribe_bench <transcription_stand_in program>\n");
        return 2;
    }
    auto folder = std::filesystem::temp_directory_path() / fmt::format("tavrin-transcribe-bench-{}", ::getpid());
    std::filesystem::create_directories(folder);
    tavrin_test::TranscriptionScript script;
    // The stand-in runs as a program of its own, so that its memory is not counted as ours.
    auto launch = fmt::format("'{}' '{}' & echo $! > '{}'", argv[1], folder.string(), (folder / "pid").string());
    FILE* output = ::popen(launch.c_str(), "r");
    char line[4096] = {};
    if (output == nullptr || std::fgets(line, sizeof line, output) == nullptr) {
        std::fprintf(stderr, "the stand-in did not start\n");
        return 1;
    }
    auto endpoints = nlohmann::json::parse(line);
    struct StandIn {
        int port;
    } stand_in { endpoints["port"].get<int>() };
    std::filesystem::path ca_file = endpoints["ca"].get<std::string>();
    auto store = std::make_shared<tavrin_test::MemoryCredentialStore>();
    platform::install_credential_store(store);
    store->put("dev.tavrin.zedi", transcription::openai_key_account, script.key);

    auto state = std::make_shared<transcription::TranscriptionState>();
    auto keys = std::make_shared<transcription::TranscriptionKeys>();
    transcription::TranscriptionEndpoints service;
    service.trusted_ca_file = ca_file;
    auto connect_to = fmt::format("api.openai.com:443:127.0.0.1:{}", stand_in.port);
    service.connect_to = { connect_to };
    transcription::TranscriptionContext context { *state, *keys, service };

    auto wav = recording(600);
    constexpr int rounds = 8;
    // Read once the recording is in memory, so its 19.2 MB are not counted as added.
    long before = peak_kilobytes();
    std::vector<double> ours;
    for (int round = 0; round < rounds; ++round) {
        // Each round gets a fresh body and request id, both made before the clock starts, so the
        // copy is not timed.
        RawBody body;
        body.bytes.assign(wav.begin(), wav.end());
        body.headers = { { "Tavrin-Transcription-Id", *state->issue_request_id() }, { "Tavrin-Transcription-Provider", "openai" },
            { "Tavrin-Transcription-Model", "gpt-transcribe" } };
        auto started = Clock::now();
        auto text = tavrin_test::run_task(transcription::transcribe(context, body));
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        // As the peak can't fall, the same figure in later rounds means that memory is reused; a
        // steady climb means that rounds hold on to some.
        std::fprintf(stderr, "round %d: peak %.1f MB above the start\n", round, (peak_kilobytes() - before) / 1024.0);
        if (!text) {
            std::fprintf(stderr, "transcribe failed: %s\n", text.error().c_str());
            return 1;
        }
    }
    // The request body held by the page's call (the raw body) is the caller's; what the upload
    // adds is the multipart copy and what the transfer keeps.
    long added = peak_kilobytes() - before;

    // Used in both the body and curl's Content-Type header, which must agree. It can't turn up
    // inside the audio, whose bytes stop at 0x3F, below the letters.
    std::string boundary = "tavrin-0123456789abcdef0123456789abcdef";
    auto body_file = folder / "body.bin";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // curl reads it.
    std::ofstream(body_file, std::ios::binary) << transcription::multipart_body(boundary, "gpt-transcribe", wav);
    std::vector<double> floor;
    for (int round = 0; round < rounds; ++round) {
        // --data-binary sends the file unchanged, and the empty Expect header stops curl from
        // waiting for a 100 Continue before a large body. The floor's time also covers starting
        // the shell and curl and reading the file.
        auto command = fmt::format("curl -sS -o /dev/null --cacert '{}' --connect-to '{}' -H 'Authorization: Bearer {}' "
                                   "-H 'Content-Type: multipart/form-data; boundary={}' -H 'Expect:' --data-binary @'{}' "
                                   "https://api.openai.com/v1/audio/transcriptions",
            ca_file.string(), connect_to, script.key, boundary, body_file.string());
        auto started = Clock::now();
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        floor.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    // The id has to be read before the folder is removed, since its file lives there.
    std::string pid;
    std::ifstream(folder / "pid") >> pid;
    std::system(fmt::format("kill {} 2>/dev/null", pid).c_str());
    ::pclose(output);
    std::filesystem::remove_all(folder);

    auto ours_ms = median(ours);
    auto floor_ms = median(floor);
    std::printf("transcription_transcribe, 600 s WAV (%zu bytes): median %.1f ms; floor curl with the same body %.1f ms; goal 1.2x; ratio %.2fx\n",
        wav.size(), ours_ms, floor_ms, ours_ms / floor_ms);
    // The ratio compares bytes with bytes: 39,063 KB added is 40,000,512 bytes, or 2.08 times the
    // file.
    std::printf("added peak memory of the uploads: %.1f MB; goal under 3x the file (%.1f MB); ratio %.2fx of the file\n",
        added / 1024.0, 3.0 * wav.size() / 1e6, (added * 1024.0) / wav.size());
    return 0;
}
