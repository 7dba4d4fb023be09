#pragma once

namespace tavrin_vazi_lib::agents {

struct ChildAgentState;

/// At exit, only when the sessions' lock is free at once: takes every bridge session out,
/// signals both of its cancellations and deletes its folder (failures ignored).
void shutdown_bridge_sessions_at_exit(ChildAgentState& state);

}
