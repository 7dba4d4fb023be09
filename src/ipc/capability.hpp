#pragma once

#include <string>
#include <vector>

namespace tavrin_vazi_lib {

/// A resolved grant of one shell operation ("plugin:event|listen").
struct CapabilityGrant {
    std::string operation;
    /// Window-label patterns ("main").
    std::vector<std::string> windows;
    /// Only documents of the application's own origin may use the grant.
    bool local_only = true;
    /// For operations with a scope: the allowed values as glob patterns ("https://*").
    std::vector<std::string> allowed;
};

}
