#pragma once

// Whether the Cursor agent is installed and signed in, from its own status command, and
// its sign-in, which runs in a terminal window. A sign-in moves the sign-in generation on;
// a check that straddles it is not trusted.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "runtimes/cursor/cursor_account_state.hpp"

namespace tavrin_vazi_lib::cursor {

struct CursorState;

/// The most standard output the status command may write.
inline constexpr std::size_t cursor_status_output_limit = 65'536;

/// What the status command's output says about the sign-in.
struct CursorSignInStatus {
    std::optional<std::string> email;
    bool logged_in = false;
    bool identity_confirmed = false;

    bool operator==(const CursorSignInStatus&) const = default;
};

/// Reads the status command's whole output as one JSON document.
std::expected<CursorSignInStatus, std::string> parse_cursor_sign_in_status(std::string_view output);

/// The current sign-in generation.
std::uint64_t cursor_auth_generation(CursorAuthRecord& auth);

/// Moves the generation on and clears the sign-in-verified flag: a sign-in has begun.
void invalidate_cursor_auth(CursorAuthRecord& auth);

/// Runs the agent's status command (one check at a time; a check that waited for another
/// takes its result while the generation is unchanged) and sets the sign-in-verified flag
/// from a check no sign-in straddled.
boost::asio::awaitable<std::expected<CursorRuntimeStatus, std::string>> read_cursor_runtime_status(CursorState& cursor);

/// Starts a new sign-in generation and opens a terminal window on the agent's own sign-in;
/// does not wait for the sign-in.
boost::asio::awaitable<std::expected<void, std::string>> cursor_login(CursorState& cursor);

/// The answer of the status command, keys in the page's order.
nlohmann::ordered_json to_json(const CursorRuntimeStatus& status);

}
