#pragma once

// A Cursor turn sends its message only while the sign-in is known to be good and has not
// changed since the turn began: every sign-in moves the generation on, a status check
// publishes its verdict only for the generation it started under, and a turn admits its
// prompt only while the generation it read first is current and verified.

#include <cstdint>
#include <expected>
#include <string>

namespace tavrin_vazi_lib::cursor {

struct CursorState;

/// The current generation.
std::uint64_t cursor_auth_generation(CursorState& state);

/// Succeeds when `generation` is still current and the sign-in verified.
std::expected<void, std::string> cursor_auth_admits(CursorState& state, std::uint64_t generation);

/// Moves the generation on and forgets the verification; called when a sign-in begins.
void invalidate_cursor_auth(CursorState& state);

/// Stores a status check's verdict for `generation`; false (and nothing stored) when the
/// generation has moved on since the check began.
bool publish_cursor_auth_check(CursorState& state, std::uint64_t generation, bool verified);

}
