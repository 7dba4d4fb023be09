#include "runtimes/claude/shutdown.hpp"

namespace tavrin_vazi_lib {

void shutdown_claude_at_exit(SharedState&) { }

}
