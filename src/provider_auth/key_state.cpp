/*
 * Maps each key state to the fixed word the page reads, and writes that word into an ordered JSON
 * object.
 */
#include "provider_auth/key_state.hpp"

#include <string>

namespace tavrin_vazi_lib {

std::string_view key_state_text(KeyState state)
{
    switch (state) {
    case KeyState::saved:
        return "saved";
    case KeyState::missing:
        return "missing";
    case KeyState::no_store:
        return "noStore";
    case KeyState::unavailable:
        break;
    }
    // A value outside the enumerators also ends here.
    return "unavailable";
}

void serialize_key_state_entry(nlohmann::ordered_json& object, std::string_view name, KeyState state)
{
    object[std::string(name)] = key_state_text(state);
}

}
