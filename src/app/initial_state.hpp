#pragma once

namespace tavrin_vazi_lib {

class SharedState;

/// Creates the eleven objects registered at assembly, each empty, in their fixed order.
/// The state-database handle is not among them: the setup step adds it once it opened.
void register_initial_state(SharedState& state);

}
