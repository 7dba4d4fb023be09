/*
 * Ends the remaining bridge sessions at exit without ever waiting for their lock.
 */
#include "agents/shutdown.hpp"

#include <filesystem>

#include "agents/child_agent_state.hpp"

namespace tavrin_vazi_lib::agents {

void shutdown_bridge_sessions_at_exit(ChildAgentState& state)
{
    auto sessions = state.sessions->try_lock();
    if (!sessions)
        return;
    // Taking the map out lets the lock go before the folders are deleted, which can be slow.
    auto taken = std::move(**sessions);
    (*sessions)->clear();
    sessions->unlock();
    for (auto& [id, session] : taken) {
        session->session_end.set();
        session->query_cancellation.set();
        std::error_code ignored;
        std::filesystem::remove_all(session->folder, ignored);
    }
}

}
