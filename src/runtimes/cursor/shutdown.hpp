#pragma once

namespace tavrin_vazi_lib {
class SharedState;
}

namespace tavrin_vazi_lib::cursor {

/// Stops every running Cursor agent process at exit and returns once they have stopped.
// FIXME: the Cursor runtime is not built yet; until it is there is nothing to stop.
void shutdown_cursor_at_exit(SharedState& state);

}
