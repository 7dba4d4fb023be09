#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tavrin_vazi_lib::startup_guard {

/// The page's start-up stages, in the order the page passes them.
enum class StartupStage {
    Bootstrap,
    Entry,
    Hydration,
    AppImport,
    Mount,
    Render,
};

/// The start of one watched window, from just before it is built until it is destroyed.
struct StartupRecord {
    std::chrono::steady_clock::time_point started;
    /// Every later action checks it, so one meant for a removed record never touches a
    /// newer one.
    std::uint64_t token = 0;
    bool ready = false;
    bool deadline_reached = false;
    std::optional<StartupStage> failed_stage;
};

/// Start-up records per window label and the next record token.
struct StartupGuardState {
    std::mutex mutex;
    std::map<std::string, StartupRecord, std::less<>> records;
    std::uint64_t next_token = 0;
};

}
