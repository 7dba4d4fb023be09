/*
 * Resolves which program agents start as their bridge and recognises a configured server entry
 * that points back to it. The cheap comparisons of name, arguments and command come first, and the
 * sessions' lock is taken only for the last one, which matches the session file against sessions
 * that have not ended.
 */
#include "agents/live_bridge_server.hpp"

#include <unistd.h>

#include "agents/child_agent_state.hpp"

namespace tavrin_vazi_lib::agents {

std::filesystem::path own_executable()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

std::filesystem::path bridge_executable()
{
    auto executable = own_executable();
    if (executable.empty())
        return executable;
    auto beside = executable.parent_path() / bridge_program_name;
    std::error_code error;
    // A file that exists but cannot be executed is passed over, so agents then get the application
    // itself.
    if (std::filesystem::is_regular_file(beside, error) && ::access(beside.c_str(), X_OK) == 0)
        return beside;
    return executable;
}

boost::asio::awaitable<bool> is_live_bridge_server(ChildAgentState& state, BridgeServerEntry entry)
{
    if (entry.name != bridge_server_name || entry.args.size() != 2 || entry.args[0] != bridge_argument)
        co_return false;
    auto executable = bridge_executable();
    if (executable.empty() || !(std::filesystem::path(entry.command) == executable))
        co_return false;
    std::filesystem::path session_file(entry.args[1]);
    auto sessions = co_await state.sessions->lock();
    for (const auto& [id, session] : *sessions)
        if (session->folder / "session.json" == session_file && !session->ended())
            co_return true;
    co_return false;
}

}
