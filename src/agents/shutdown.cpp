#include "agents/shutdown.hpp"

namespace tavrin_vazi_lib::agents {

void shutdown_bridge_sessions_at_exit(ChildAgentState&) { }

}
