#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace tavrin_vazi_lib {

class SharedState;
struct ClaudeState;

// Claude Zedi bills as the user chose only while billing, the Anthropic key and Claude's own
// sign-in stay as they were when its account was checked. Every such change moves the
// authentication generation on; a check publishes its verdict only for the generation it
// started under, and a turn launches only while its generation is current and approved.

/// The current generation; 0 when no Claude state is registered.
std::uint64_t claude_auth_generation(const SharedState& app);

/// Moves the generation on and forgets the approval. Called by every change of Claude
/// billing, of the Anthropic key and by the sign-in.
void invalidate_claude_auth(const SharedState& app);

/// Succeeds when `generation` is the current one and its account check approved it.
std::expected<void, std::string> claude_auth_admits(ClaudeState& claude, std::uint64_t generation);

/// Stores the account check's verdict for `generation`; false (and nothing stored) when the
/// generation has moved on meanwhile, true when stored or when no Claude state is registered.
bool publish_claude_auth_check(const SharedState& app, std::uint64_t generation, bool verified);

}
