#pragma once

#include <chrono>

namespace tavrin_vazi_lib::cursor {

/// Every time limit of the Cursor runtime in one place, so tests can shorten them.
struct CursorTimeouts {
    /// One line written to the agent, the wait for the input lock included.
    std::chrono::milliseconds write { 60'000 };
    /// The answer to a request other than the three below.
    std::chrono::milliseconds request_answer { 45'000 };
    /// The answer to "session/new" and "session/load" ("session/prompt" has no limit).
    std::chrono::milliseconds session_answer { 180'000 };
    /// From the kill of a cut-off to the confirmed exit.
    std::chrono::milliseconds cutoff { 2'000 };
    /// After the agent's output ended: the wait for its exit before it is cut off.
    std::chrono::milliseconds exit_after_output { 5'000 };
    /// After the agent's output ended: how long the standard-error reader may take to finish.
    std::chrono::milliseconds stderr_join { 1'000 };
    /// At application exit: the wait for the process table, and per process.
    std::chrono::milliseconds exit_table_lock { 500 };
    std::chrono::milliseconds exit_per_process { 2'000 };
    /// How long the agent's status command may run.
    std::chrono::milliseconds status { 15'000 };
};

}
