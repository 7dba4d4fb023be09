#include "run_discovery/shutdown.hpp"

namespace tavrin_vazi_lib::run_discovery {

void shutdown_helper_requests_at_exit(RunDiscoveryState&) { }

}
