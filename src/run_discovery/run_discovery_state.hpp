#pragma once

namespace tavrin_vazi_lib::run_discovery {

/// Running helper requests by id, requests cancelled before they started, and retained
/// temporary workspaces.
struct RunDiscoveryState {
};

}
