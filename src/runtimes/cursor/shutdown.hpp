#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tavrin_vazi_lib {
class SharedState;
}

namespace tavrin_vazi_lib::cursor {

struct CursorState;

/// Stops every Cursor agent process at exit, blocking the calling (main) thread; every wait
/// is bounded. Prints nothing; safe to call more than once.
void shutdown_cursor_at_exit(SharedState& state);

/// What the exit did, for the tests.
struct CursorExitReport {
    std::size_t processes = 0;
    std::size_t stopped = 0;
    /// Whether the process table was had within its limit.
    bool table_taken = false;
    /// Listed agents still confirmed as the application's children, whose group was killed.
    std::size_t killed_listed = 0;
};

/// The whole exit of the Cursor state, as a task.
boost::asio::awaitable<CursorExitReport> shut_down_cursor(std::shared_ptr<CursorState> cursor);

}
