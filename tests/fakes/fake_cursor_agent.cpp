// Stands in for the Cursor agent executable; see fake_cursor_agent_acp.cpp for `acp`.
#include <string>

#include "fake_cursor_agent.hpp"

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "acp")
        return run_fake_cursor_acp(argc, argv);
    return 2;
}
