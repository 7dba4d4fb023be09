/*
 * Measures the resident memory of this process and its descendants from /proc. read_process_table
 * turns each process into a sample, summarize_process_memory picks out the tree and adds it up,
 * and cached_process_memory keeps the last result in a slot shared through RuntimeState.
 * process_memory_snapshot is the asynchronous way in: it reads the App Server's pid, then runs the
 * cached lookup as blocking work. The slot's mutex guards both the lookup and the sampling.
 */
#include "diagnostics/performance.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/async_runtime.hpp"
#include "base/process/process_tree.hpp"
#include "runtimes/common/runtime_state.hpp"

namespace tavrin_vazi_lib {

namespace {

nlohmann::ordered_json optional_number(const std::optional<std::uint64_t>& value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Reads the leading digits and ignores what follows, so "12ab" gives 12. Text without a leading
// digit, or a value beyond 64 bits, gives nullopt. A caller that needs the whole text to be a
// number has to check that itself.
std::optional<std::uint64_t> parse_number(std::string_view text)
{
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data())
        return std::nullopt;
    return value;
}

// A file that cannot be opened gives an empty string, which is what a process that ended after
// being listed looks like to the caller.
std::string read_file(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

}

nlohmann::ordered_json to_json(const ProcessMemorySnapshot& snapshot)
{
    return {
        { "hostResidentBytes", optional_number(snapshot.host_resident_bytes) },
        { "managedProcessTreeResidentBytes", optional_number(snapshot.managed_process_tree_resident_bytes) },
        { "managedProcessCount", snapshot.managed_process_count },
        { "appServerResidentBytes", optional_number(snapshot.app_server_resident_bytes) },
        { "sampledAgeMs", snapshot.sampled_age_ms },
        { "cached", snapshot.cached },
    };
}

ProcessMemorySnapshot summarize_process_memory(const std::vector<ProcessSample>& samples, std::uint32_t own_pid,
    std::optional<std::uint32_t> app_server_pid)
{
    std::map<std::uint32_t, std::uint64_t> start_times;
    for (const auto& sample : samples)
        start_times[sample.pid] = sample.start_time;

    std::set<std::uint32_t> tree;
    if (start_times.contains(own_pid))
        tree.insert(own_pid);
    // Repeats until a pass adds nothing, because a child may be listed before its parent. With own
    // pid 10 and samples 30 (parent 20) then 20 (parent 10), the first pass adds 20, the second
    // adds 30 and the third ends the loop. Every repeat needs a new pid in the set, so even a
    // cycle of parents ends.
    for (bool grew = !tree.empty(); grew;) {
        grew = false;
        for (const auto& sample : samples) {
            if (!sample.parent_pid || !tree.contains(*sample.parent_pid) || tree.contains(sample.pid))
                continue;
            // A process that started before its "parent" is a reused pid, not a child.
            std::uint64_t parent_start = start_times[*sample.parent_pid];
            // A start time of 0 means unknown and cannot rule a child out. Equal times pass too,
            // since whole seconds cannot order two starts within the same second.
            if (sample.start_time != 0 && parent_start != 0 && sample.start_time < parent_start)
                continue;
            tree.insert(sample.pid);
            grew = true;
        }
    }

    ProcessMemorySnapshot snapshot;
    std::uint64_t total = 0;
    for (const auto& sample : samples) {
        if (sample.pid == own_pid)
            snapshot.host_resident_bytes = sample.resident_bytes;
        if (!tree.contains(sample.pid))
            continue;
        ++snapshot.managed_process_count;
        total += sample.resident_bytes;
        // The App Server's figure is set only when its pid is inside the tree; a pid that is not a
        // descendant leaves it empty.
        if (app_server_pid && sample.pid == *app_server_pid)
            snapshot.app_server_resident_bytes = sample.resident_bytes;
    }
    // With no process found the total stays empty and becomes null in JSON, so it cannot be
    // mistaken for a measured 0.
    if (snapshot.managed_process_count > 0)
        snapshot.managed_process_tree_resident_bytes = total;
    return snapshot;
}

std::vector<ProcessSample> read_process_table()
{
    std::vector<ProcessSample> samples;
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    const long page_size = sysconf(_SC_PAGESIZE);
    // Without a boot time the start times count from boot instead. They still compare correctly
    // with each other, which is all the tree building needs.
    const std::uint64_t boot_time = boot_time_seconds().value_or(0);
    std::error_code error;
    // If /proc cannot be opened, the error code keeps this from throwing and the loop has no
    // entries.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        auto name = entry.path().filename().string();
        auto pid = parse_number(name);
        // Turning the number back into text rejects names that merely begin with digits, which
        // parse_number would accept.
        if (!pid || std::to_string(*pid) != name)
            continue;
        // Fields after the command name, which may itself hold spaces and parentheses.
        std::string stat = read_file(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        // Skipping the parenthesis and the space after it makes the third field of stat index 0.
        // The parent pid, field 4, is then index 1 and the start time, field 22, is index 19,
        // hence the minimum of 20 values.
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> values;
        for (std::string field; fields >> field;)
            values.push_back(field);
        if (values.size() < 20)
            continue;
        ProcessSample sample;
        sample.pid = static_cast<std::uint32_t>(*pid);
        if (auto parent = parse_number(values[1]); parent && *parent != 0)
            sample.parent_pid = static_cast<std::uint32_t>(*parent);
        // Ticks since boot become whole seconds: at 100 ticks per second, 12345 ticks add 123
        // seconds to the boot time.
        if (auto ticks = parse_number(values[19]); ticks && ticks_per_second > 0)
            sample.start_time = boot_time + *ticks / static_cast<std::uint64_t>(ticks_per_second);
        std::istringstream statm(read_file(entry.path() / "statm"));
        std::uint64_t size = 0;
        std::uint64_t resident = 0;
        if (statm >> size >> resident)
            sample.resident_bytes = resident * static_cast<std::uint64_t>(page_size);
        samples.push_back(sample);
    }
    return samples;
}

ProcessMemorySnapshot sample_process_table(std::optional<std::uint32_t> app_server_pid)
{
    return summarize_process_memory(read_process_table(), static_cast<std::uint32_t>(getpid()), app_server_pid);
}

ProcessMemorySnapshot cached_process_memory(PerformanceSample& slot, std::optional<std::uint32_t> app_server_pid,
    const std::function<ProcessMemorySnapshot(std::optional<std::uint32_t>)>& sample)
{
    // Held while sampling as well, so callers arriving together wait and then reuse the one fresh
    // result instead of each walking /proc.
    std::lock_guard lock(slot.mutex);
    auto now = std::chrono::steady_clock::now();
    if (slot.last && slot.last->app_server_pid == app_server_pid) {
        auto age = now >= slot.last->at ? std::chrono::duration_cast<std::chrono::milliseconds>(now - slot.last->at).count() : 0;
        // Age is cut to whole milliseconds and the limit is inclusive: 5000 reuses the sample,
        // 5001 takes a new one. A sample reused after 3200 ms reports cached as true and an age of
        // 3200.
        if (age <= 5'000) {
            ProcessMemorySnapshot reused = slot.last->snapshot;
            reused.cached = true;
            reused.sampled_age_ms = static_cast<std::uint64_t>(age);
            return reused;
        }
    }
    ProcessMemorySnapshot fresh = sample(app_server_pid);
    fresh.cached = false;
    fresh.sampled_age_ms = 0;
    // Stored only after sampling succeeded, so a sampler that throws leaves the earlier entry in
    // place. The time was read before sampling began, so the age includes the time the sampling
    // took.
    slot.last = PerformanceSample::Taken { fresh, app_server_pid, now };
    return fresh;
}

boost::asio::awaitable<std::expected<ProcessMemorySnapshot, std::string>> process_memory_snapshot(RuntimeState& state)
{
    // The published identity, not the runtime slot: a start holds the slot through its
    // whole handshake, and the snapshot must not wait for it.
    std::optional<std::uint32_t> app_server_pid;
    if (state.codex_identity)
        if (auto identity = state.codex_identity->read())
            app_server_pid = identity->process_id;
    try {
        // The pid is captured by value, but the runtime state by reference, so the state must
        // outlive the work.
        auto work = [&state, app_server_pid] {
            return cached_process_memory(state.performance_sample, app_server_pid, sample_process_table);
        };
        auto pending = run_blocking(std::move(work));
        auto snapshot = co_await std::move(pending);
        co_return snapshot;
    } catch (const std::exception& error) {
        co_return std::unexpected(fmt::format("Process memory snapshot task failed: {}", error.what()));
    }
}

}
