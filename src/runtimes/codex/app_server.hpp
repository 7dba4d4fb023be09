#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace tavrin_vazi_lib {

/// The running Codex App Server record, as far as runtime management reads it: the
/// executable it was started from, the version recorded for it, whether its process is
/// still considered running, and its count of commands in progress. The Codex runtime
/// adds its process, identity and message loop.
struct AppServer {
    std::filesystem::path executable_path;
    std::string version_text;
    /// The server's process id once it runs; the memory snapshot counts its tree apart.
    std::optional<std::uint32_t> process_id;
    /// Stays set while the process is considered running; a clear flag counts as no server.
    std::atomic<bool> running { true };
    /// Guards the counters below; taken while the App Server slot is held.
    std::mutex mutex;
    std::uint64_t commands_in_progress = 0;
};

}
