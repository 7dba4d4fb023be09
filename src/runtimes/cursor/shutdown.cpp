#include "runtimes/cursor/shutdown.hpp"

namespace tavrin_vazi_lib::cursor {

void shutdown_cursor_at_exit(SharedState&) { }

}
