#pragma once

#include <chrono>

namespace tavrin_vazi_lib {

/// Every time limit of a Claude Zedi turn in one place, so tests can shorten them.
struct ClaudeTimeouts {
    /// From the initialize request to the first user message written.
    std::chrono::milliseconds initialize_exchange { 60'000 };
    /// How long a refused start waits for standard error to be read to its end.
    std::chrono::milliseconds refusal_stderr_wait { 500 };
    /// From the kill of a cut-off to the confirmed exit.
    std::chrono::milliseconds cutoff { 2'000 };
    /// Silence on standard output after which the output reader asks whether the process exited.
    std::chrono::milliseconds output_idle_check { 1'000 };
    /// At the end of a turn: the wait for the process to exit after a final result, and
    /// without one, before it is killed.
    std::chrono::milliseconds exit_wait_after_result { 10'000 };
    std::chrono::milliseconds exit_wait { 5'000 };
    /// At the end of a turn: how long the standard-error reader may take to finish.
    std::chrono::milliseconds stderr_join { 1'000 };
    /// At application exit: the wait for the running-turn registry, and per running turn.
    std::chrono::milliseconds exit_registry_lock { 500 };
    std::chrono::milliseconds exit_per_turn { 1'000 };
    /// After an interrupt request: how long the turn may still run before it is cut off.
    std::chrono::milliseconds interrupt_watchdog { 10'000 };
};

}
