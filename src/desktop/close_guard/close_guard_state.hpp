#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tavrin_vazi_lib::close_guard {

enum class ClosePhase {
    /// No close request in progress.
    Idle,
    /// The page has been asked to save and report.
    AwaitingPage,
    /// The native prompt is shown or about to be.
    Prompting,
    /// The window is being destroyed.
    Closing,
};

struct CloseWindowRecord {
    std::uint64_t request_id = 0;
    ClosePhase phase = ClosePhase::Idle;
    std::uint64_t generation = 0;
    /// Set once the window's page can no longer answer (its web process ended).
    bool display_stopped = false;
};

/// A release-QA fault that turns the page's next "saved" report into "failed" once.
struct SaveFailureFault {
    std::string nonce;
    std::string label;
    std::uint64_t generation = 0;
    /// 0 until bound to a close request.
    std::uint64_t request_id = 0;
};

/// Close-confirmation records per window.
struct CloseGuardState {
    std::mutex mutex;
    std::map<std::string, CloseWindowRecord, std::less<>> windows;
    std::uint64_t generation_counter = 0;
    /// Request ids start at 1 and are never reused within a process.
    std::uint64_t last_request_id = 0;
    std::optional<SaveFailureFault> fault;
    bool fault_used = false;
};

}
