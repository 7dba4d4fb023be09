#pragma once

#include <cstdint>

namespace tavrin_vazi_lib::run_discovery {

class RunDiscoveryState;
struct HelperProcessRecord;

/// True when the process table shows `record` as this process's child with the very start
/// time recorded; an unknown start time on either side is no match.
bool is_same_helper_child(const HelperProcessRecord& record);

/// At exit: cancels every running helper request, kills its process tree when it is still
/// the child that was started, and removes its temporary workspace, then the retained ones.
void shutdown_helper_requests_at_exit(RunDiscoveryState& state);

}
