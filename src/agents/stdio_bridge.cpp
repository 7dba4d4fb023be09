#include "agents/stdio_bridge.hpp"

#include <cstdio>

namespace tavrin_vazi_lib::agents {

int run_stdio_bridge(const std::string& path)
{
    (void)path;
    // FIXME: serve the bridge once the sub-agent bridge exists.
    std::fputs("tavrin.agent-bridge unavailable: the sub-agent bridge is not available in this build yet\n", stderr);
    return 1;
}

}
