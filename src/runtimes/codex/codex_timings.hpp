#pragma once

#include <chrono>
#include <functional>

namespace tavrin_vazi_lib {

/// The monotonic clock and the waits of the Codex runtime, in one place so that tests can
/// read a clock of their own and shrink the waits.
struct CodexTimings {
    using Clock = std::chrono::steady_clock;

    /// The monotonic now.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    /// How long a process-tree stop waits for the server's exit.
    std::chrono::milliseconds cutoff_wait { 2'000 };
    /// The write deadline of every request, and the response deadline of all but commands.
    std::chrono::milliseconds request_deadline { 120'000 };
    /// The response deadline of a command without a time-out of its own.
    std::chrono::milliseconds command_deadline { 330'000 };
    /// How much longer than its own time-out a command's answer may take.
    std::chrono::milliseconds command_grace { 30'000 };
    /// How long an unheld refresh reservation would last; held ones never expire.
    std::chrono::milliseconds refresh_reservation { 300'000 };
    /// How long the page's restart reservation lasts.
    std::chrono::milliseconds restart_reservation { 60'000 };
    /// How long the exit shutdown waits for the runtime slot.
    std::chrono::milliseconds exit_slot_wait { 500 };
};

}
