#pragma once

// What the core answers by itself to the agent's permission requests and questions.
// Pure: builds JSON values and touches no state.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::cursor {

/// The result to send back for a "session/request_permission" under the turn's permission
/// level ("full", "ask", anything else counting as "read-only"); none when the page decides.
std::optional<nlohmann::json> automatic_permission_result(std::string_view permission, bool interactive, const nlohmann::json& params);

/// The whole JSON-RPC error response to a question asked in a turn nobody can answer.
nlohmann::json unattended_question_error(const nlohmann::json& id);

}
