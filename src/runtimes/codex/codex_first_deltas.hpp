#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tavrin_vazi_lib {

/// Which agent-message items of each thread's current turn already had a delta delivered,
/// so the message loop can send the first piece of an answer at once instead of batching it.
class CodexFirstAssistantDeltas {
public:
    /// Updates the record from one message; true when it is the first delta of an
    /// agent-message item.
    bool observe(const nlohmann::json& message);

private:
    struct ThreadTurn {
        std::optional<std::string> turn;
        std::set<std::string> items;
    };

    std::map<std::string, ThreadTurn> m_threads;
};

}
