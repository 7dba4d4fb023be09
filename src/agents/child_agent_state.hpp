#pragma once

namespace tavrin_vazi_lib::agents {

/// Sub-agent bridge sessions and the bridge server.
struct ChildAgentState {
};

}
