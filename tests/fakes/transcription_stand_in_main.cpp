// The transcription stand-in as a program for the window's journeys: makes its test
// certificates, prints {"port", "ca", "log"} as one JSON line, and serves until killed.
// A "script.json" in its folder (re-read every 100 ms) changes what it answers.

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>

#include "support/https_server.hpp"
#include "transcription_stand_in.hpp"

namespace {

// Lays the file's values over the script passed in. A missing file, or one that isn't a JSON
// object, returns that script unchanged. The after_configured and stall settings aren't read from
// the file.
tavrin_test::TranscriptionScript read_script(const std::filesystem::path& file, tavrin_test::TranscriptionScript script)
{
    std::ifstream input(file);
    auto value = nlohmann::json::parse(input, nullptr, false);
    if (!value.is_object())
        return script;
    script.key = value.value("key", script.key);
    script.transcript = value.value("transcript", script.transcript);
    script.upload_status = value.value("uploadStatus", script.upload_status);
    script.realtime_status = value.value("realtimeStatus", script.realtime_status);
    script.completions_out_of_order = value.value("completionsOutOfOrder", script.completions_out_of_order);
    script.ping = value.value("ping", script.ping);
    if (value.contains("liveTexts") && value["liveTexts"].is_array())
        script.live_texts = value["liveTexts"].get<std::vector<std::string>>();
    return script;
}

// The signal handlers only set this flag; the loop in main notices it at its next round and
// returns, which runs the server's destructor.
std::atomic<bool> stop { false };

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: transcription_stand_in FOLDER\n";
        return 2;
    }
    std::filesystem::path folder(argv[1]);
    std::signal(SIGTERM, [](int) { stop = true; });
    std::signal(SIGINT, [](int) { stop = true; });
    const auto& certificates = tavrin_test::TestCertificates::shared();
    auto log = folder / "requests.jsonl";
    auto script_file = folder / "script.json";
    tavrin_test::TranscriptionScript base;
    // Reads the script before the server starts, so even the first connection gets the file's
    // answers.
    tavrin_test::TranscriptionStandIn stand_in(certificates.server_certificate, certificates.server_key, log,
        read_script(script_file, base));
    // std::endl flushes, so a parent reading the pipe sees the port at once.
    std::cout << nlohmann::json { { "port", stand_in.port() }, { "ca", certificates.ca_file.string() }, { "log", log.string() } }.dump()
              << std::endl;
    std::filesystem::file_time_type seen {};
    while (!stop) {
        std::error_code error;
        auto changed = std::filesystem::last_write_time(script_file, error);
        // A missing file sets the error and leaves the current script in force.
        if (!error && changed != seen) {
            seen = changed;
            // Starts again from the defaults, not from the current script, so a key removed from
            // the file falls back to its default.
            stand_in.set_script(read_script(script_file, base));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}
