// Stands in for the fake agent's Agent Client Protocol mode until it is built.
#include <cstdio>

#include "fake_cursor_agent.hpp"

int run_fake_cursor_acp(int, char**)
{
    std::fprintf(stderr, "fake agent: no acp mode in this build\n");
    return 3;
}
