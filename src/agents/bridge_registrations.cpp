#include "agents/bridge_registrations.hpp"

#include "agents/child_agent_state.hpp"

namespace tavrin_vazi_lib::agents {

boost::asio::awaitable<std::optional<BridgeRegistrationView>> find_bridge_registration(
    ChildAgentState& state, std::filesystem::path config)
{
    auto sessions = co_await state.sessions->lock();
    for (const auto& [id, session] : *sessions) {
        if (session->folder / "mcp.json" == config)
            co_return BridgeRegistrationView { session->folder, !session->targets.empty(), session->provider, session->permission };
    }
    co_return std::nullopt;
}

}
