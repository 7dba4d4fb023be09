#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tavrin_vazi_lib {

/// Which agent-message items of each thread's current turn already had a delta delivered,
/// so the message loop can send the first piece of an answer at once instead of batching it.
class CodexFirstAssistantDeltas {
public:
    /// Updates the record from one message; true when it is the first delta of an
    /// agent-message item.
    bool observe(const nlohmann::json& message);
    /// The same for an "item/agentMessage/delta" notification (no `id`) read as its text
    /// members: its thread, its turn when given, its item, and whether its delta has text.
    bool observe_agent_message_delta(std::string_view thread, std::optional<std::string_view> turn,
        std::optional<std::string_view> item, bool has_delta_text);

private:
    struct ThreadTurn {
        std::optional<std::string> turn;
        std::set<std::string, std::less<>> items;
    };

    std::map<std::string, ThreadTurn, std::less<>> m_threads;
};

}
