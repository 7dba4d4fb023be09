#pragma once

// A Cursor turn sends its message only while the sign-in is known to be good and has not
// changed since the turn began: every sign-in moves the generation on (`invalidate_cursor_auth`),
// a status check sets the verified flag only for the generation it started under, and a turn
// admits its prompt only while the generation it read first is current and verified.

#include <cstdint>
#include <expected>
#include <string>

#include "runtimes/cursor/cursor_account_state.hpp"

namespace tavrin_vazi_lib::cursor {

/// Succeeds when `generation` is still current and the sign-in verified.
std::expected<void, std::string> cursor_auth_admits(CursorAuthRecord& auth, std::uint64_t generation);

}
