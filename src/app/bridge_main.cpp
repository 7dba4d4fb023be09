#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agents/stdio_bridge.hpp"

// The sub-agent bridge as a program of its own: the MCP server an agent starts for each
// session. It loads none of the desktop libraries the application needs for its window, so an
// agent's tools are ready as soon as the process runs. Its arguments are the application's
// bridge mode's: the bridge flag and the session file's path.
int main(int argc, char** argv)
{
    // Release-QA profiles run no agents; the application refuses its bridge mode there too,
    // without a word.
    if (std::getenv("TAVRIN_RELEASE_QA_ROOT") != nullptr)
        return 78;
    if (argc < 2 || std::strcmp(argv[1], "--brenvolt-agent-bridge") != 0)
        return 1;
    int status = tavrin_vazi_lib::agents::run_stdio_bridge(argc > 2 ? argv[2] : "");
    std::fflush(stdout);
    return status;
}
