#pragma once

namespace tavrin_vazi_lib {

class SharedState;

/// Stops every running Claude Zedi process at exit and returns once they have stopped.
// FIXME: the Claude runtime is not built yet; until it is there is nothing to stop.
void shutdown_claude_at_exit(SharedState& state);

}
