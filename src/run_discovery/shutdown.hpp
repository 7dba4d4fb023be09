#pragma once

namespace tavrin_vazi_lib::run_discovery {

struct RunDiscoveryState;

/// At exit: cancels every running helper request, kills its confirmed process tree and
/// removes its temporary workspace, then the retained workspaces.
// FIXME: helper requests are not built yet; until they are there is nothing to stop.
void shutdown_helper_requests_at_exit(RunDiscoveryState& state);

}
