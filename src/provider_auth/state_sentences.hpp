#pragma once

// What a provider command answers when a shared state object it needs was never registered.

namespace tavrin_vazi_lib::provider_auth {

inline constexpr const char* provider_state_missing = "Provider account state is not initialized";
inline constexpr const char* runtime_state_missing = "Tavrin Zedi runtime state is not initialized";
inline constexpr const char* claude_state_missing = "Claude runtime state is not initialized";

}
