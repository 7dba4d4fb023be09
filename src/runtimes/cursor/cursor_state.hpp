#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/async_mutex.hpp"
#include "runtimes/common/native_start_registry.hpp"
#include "runtimes/cursor/cursor_account_state.hpp"
#include "runtimes/cursor/cursor_lookup.hpp"
#include "runtimes/cursor/cursor_timeouts.hpp"
#include "runtimes/cursor/cursor_turn_options.hpp"

namespace tavrin_vazi_lib::cursor {

class CursorProcess;

/// The agent process of each thread, at most one per thread.
using CursorProcessTable = process::AsyncLocked<std::map<std::string, std::shared_ptr<CursorProcess>>>;

/// One agent process the application started, as the exit finds it by id.
struct CursorExitProcess {
    /// The process's start time when it was spawned (0 when it could not be read).
    std::uint64_t start_time = 0;
};

/// Every agent process until its end is confirmed, by process id, behind a plain mutex: the
/// exit reaches them even while the process table stays locked, and also those that never
/// entered it (model lists, starts still setting up).
struct CursorExitList {
    std::mutex mutex;
    std::map<std::uint32_t, CursorExitProcess> by_pid;
};

/// The Cursor agent runtime's shared state: processes, starts and turns, the sign-in
/// generation, and the caches of the executable lookup and the status check.
struct CursorState {
    /// The agent processes by thread; shared with the prompt tasks.
    std::shared_ptr<CursorProcessTable> processes = std::make_shared<CursorProcessTable>();
    /// Cursor starts still in flight, by thread.
    std::shared_ptr<NativeStartRegistry> start_registry = NativeStartRegistry::create();
    /// The last turn started in each thread.
    process::AsyncLocked<std::map<std::string, CursorTurnState>> turn_states;
    std::shared_ptr<CursorExitList> exit_processes = std::make_shared<CursorExitList>();
    CursorTimeouts timeouts;
    /// The longest line taken from an agent's output.
    std::size_t output_line_cap = 64u << 20;
    /// The executable the last lookup found.
    CursorExecutableCache executable_cache;
    CursorAuthRecord auth;
    /// Admits one status check at a time, from before it starts until its result is stored.
    process::AsyncMutex status_check;
    CursorStatusCache status_cache;
};

}
