#include "agents/bridge_registrations.hpp"

#include "agents/child_agent_state.hpp"

namespace tavrin_vazi_lib::agents {

boost::asio::awaitable<std::optional<BridgeRegistrationView>> find_bridge_registration(
    ChildAgentState&, std::filesystem::path)
{
    co_return std::nullopt;
}

}
