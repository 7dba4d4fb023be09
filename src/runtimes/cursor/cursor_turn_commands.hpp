#pragma once

// What the page asks of a thread's Cursor turn once it began: what the core knows of it,
// whether its agent still works, a soft cancel, a Stop that ends it whether it is still
// starting or already running, the user's added instructions while it runs, and the answers
// to the agent's requests awaiting the page.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtimes/cursor/cursor_turn_options.hpp"

namespace tavrin_vazi_lib::cursor {

struct CursorState;

/// The thread's last turn with its phase now ("starting", "running", "stopping",
/// "completed"), or none for a thread that never had one.
boost::asio::awaitable<std::optional<CursorTurnState>> cursor_turn_state(CursorState& state, std::string thread_id);

/// Whether the thread has a process whose running or stop-requested flag is set.
boost::asio::awaitable<bool> cursor_turn_active(CursorState& state, std::string thread_id);

/// Writes "session/cancel" for the thread's session and answers the session's open permission
/// requests with the cancelled outcome (questions stay open).
boost::asio::awaitable<std::expected<void, std::string>> cursor_turn_interrupt(CursorState& state, std::string thread_id);

/// Stops every matching start and process of the thread; an expected value given and not
/// matched refuses and stops nothing.
boost::asio::awaitable<std::expected<void, std::string>> cursor_turn_kill(CursorState& state, std::string thread_id,
    std::optional<std::string> expected_turn_id, std::optional<std::string> expected_start_request_id);

/// Sends added instructions into the thread's running turn as one more prompt of its session;
/// answers once the prompt was written (after every prompt admitted before it), not when the
/// agent answered it.
boost::asio::awaitable<std::expected<void, std::string>> cursor_turn_steer(CursorState& state, std::string thread_id,
    std::string prompt, std::vector<CursorAttachment> attachments, std::optional<std::string> expected_turn_id);

/// Writes the page's answer to an agent request still awaiting it, once.
boost::asio::awaitable<std::expected<void, std::string>> cursor_permission_respond(
    CursorState& state, std::string thread_id, nlohmann::json request_id, nlohmann::json result);

}
