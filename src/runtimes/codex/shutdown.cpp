#include "runtimes/codex/shutdown.hpp"

namespace tavrin_vazi_lib {

void shutdown_codex_at_exit(SharedState&) { }

}
