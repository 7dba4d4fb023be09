#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib {

/// A saved API key as the page sees it: saved, missing, or unavailable (the credential store
/// did not answer).
enum class KeyState {
    saved,
    missing,
    unavailable,
    /// No credential store runs for this session.
    no_store,
};

/// "saved", "missing", "unavailable" or "noStore".
std::string_view key_state_text(KeyState state);

/// Adds the member `name` with the state's text to an object being written; members keep the
/// order in which they are added.
void serialize_key_state_entry(nlohmann::ordered_json& object, std::string_view name, KeyState state);

}
