#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tavrin_vazi_lib {

/// Memory of the application and the processes it manages.
struct ProcessMemorySnapshot {
    std::optional<std::uint64_t> host_resident_bytes;
    std::optional<std::uint64_t> managed_process_tree_resident_bytes;
    std::uint64_t managed_process_count = 0;
    std::optional<std::uint64_t> app_server_resident_bytes;
    std::uint64_t sampled_age_ms = 0;
    bool cached = false;
};

/// The last memory sample, reused for up to 5 seconds for the same App Server.
struct PerformanceSample {
    struct Taken {
        ProcessMemorySnapshot snapshot;
        std::optional<std::uint32_t> app_server_pid;
        std::chrono::steady_clock::time_point at;
    };
    // Held while a fresh sample is taken (on the blocking pool), so concurrent callers
    // wait for that one sample.
    std::mutex mutex;
    std::optional<Taken> last;
};

}
