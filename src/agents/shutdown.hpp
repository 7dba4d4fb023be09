#pragma once

namespace tavrin_vazi_lib::agents {

struct ChildAgentState;

/// At exit, only when the sessions' lock is free at once: takes every bridge session out,
/// signals both of its cancellations and deletes its folder (failures ignored).
// FIXME: the bridge sessions are not built yet; until they are there is nothing to stop.
void shutdown_bridge_sessions_at_exit(ChildAgentState& state);

}
