#pragma once

namespace tavrin_vazi_lib {

class SharedState;

/// Stops the Codex app server at exit and returns once it has stopped.
// FIXME: the app-server runtime is not built yet; until it is there is nothing to stop.
void shutdown_codex_at_exit(SharedState& state);

}
