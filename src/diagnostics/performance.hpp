#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "runtimes/common/performance_sample.hpp"

namespace tavrin_vazi_lib {

struct RuntimeState;

/// One process of the process table.
struct ProcessSample {
    std::uint32_t pid = 0;
    std::optional<std::uint32_t> parent_pid;
    std::uint64_t resident_bytes = 0;
    /// Whole seconds; 0 when unknown.
    std::uint64_t start_time = 0;
};

/// The six members in their documented order (the diagnostics report re-sorts them).
nlohmann::ordered_json to_json(const ProcessMemorySnapshot& snapshot);

/// The figures of the application's process tree in a process table. Pure.
ProcessMemorySnapshot summarize_process_memory(const std::vector<ProcessSample>& samples, std::uint32_t own_pid,
    std::optional<std::uint32_t> app_server_pid);

/// Every process of /proc with its parent, resident memory and start time.
std::vector<ProcessSample> read_process_table();

/// Reads the process table and summarizes it (blocking).
ProcessMemorySnapshot sample_process_table(std::optional<std::uint32_t> app_server_pid);

/// The sample of the shared slot when it is at most 5 seconds old and taken for the same
/// App Server, else a fresh one. `sample` stands in for the process table in tests.
ProcessMemorySnapshot cached_process_memory(PerformanceSample& slot, std::optional<std::uint32_t> app_server_pid,
    const std::function<ProcessMemorySnapshot(std::optional<std::uint32_t>)>& sample);

/// The snapshot for the performance command and the diagnostics report.
boost::asio::awaitable<std::expected<ProcessMemorySnapshot, std::string>> process_memory_snapshot(RuntimeState& state);

}
