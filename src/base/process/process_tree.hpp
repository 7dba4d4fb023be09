#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace tavrin_vazi_lib {

/// What the process table says of one process.
struct ProcessIdentity {
    /// The parent process id; absent when the table names none.
    std::optional<std::uint32_t> parent;
    /// Start time in whole seconds since the Unix epoch.
    std::uint64_t start_time = 0;

    bool operator==(const ProcessIdentity&) const = default;
};

/// When the system booted, in seconds since the Unix epoch ("btime" of /proc/stat).
std::optional<std::uint64_t> boot_time_seconds();

/// Sends SIGKILL to the process group led by `pid`, or to the process alone when the
/// group cannot be signalled. Does not wait for the exit. Ids of 1 (init) or less are refused.
std::expected<void, std::string> kill_process_tree(std::int32_t pid);

/// Looks one process up in the process table; absent when there is no such process.
std::optional<ProcessIdentity> process_identity(std::uint32_t pid);

/// The rule applied before signalling a process id recorded earlier: the process exists,
/// its parent is this process, and the start times are equal or one of them is 0.
bool is_confirmed_child(std::uint32_t pid, std::uint64_t recorded_start_time);

}
