#pragma once

// `cursor_turn_start`: one turn of the Cursor agent in a thread, in an agent process of its
// own. The start checks the request, launches the agent, sets up its session, hands the first
// prompt to its task and answers once the prompt was written. Failures are single sentences
// whose marker tells the page whether the prompt can have reached the agent.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtimes/cursor/cursor_process.hpp"
#include "runtimes/cursor/cursor_turn_options.hpp"

namespace tavrin_vazi_lib::agents {
struct ChildAgentState;
}

namespace tavrin_vazi_lib::cursor {

struct CursorState;

/// What decides the marker of a failed start.
struct CursorStartFlags {
    /// Every check before the launch passed.
    bool launch_begun = false;
    /// The start failed after the launch and its unused process was cut off cleanly.
    bool not_dispatched = false;
};

/// The answer of a started turn.
struct CursorTurnStarted {
    std::string turn_id;
    std::string cursor_session_id;
    std::string requested_effort;
    std::string effort_status;

    /// {turnId, cursorSessionId, requestedEffort, effortStatus} in this order.
    nlohmann::ordered_json to_json() const;
};

/// The start itself; `agents` may be absent (then no bridge entry counts as live).
boost::asio::awaitable<std::expected<CursorTurnStarted, std::string>> start_cursor_turn(CursorTurnOptions options,
    std::shared_ptr<CursorState> state, std::shared_ptr<agents::ChildAgentState> agents, CursorEventSink sink,
    CursorStartFlags& flags);

/// The failure as the page gets it: "TAVRIN_NOT_DISPATCHED: " before it (its own markers
/// reworded) when the launch never began or its process was cut off cleanly.
std::string cursor_start_failure(const std::string& sentence, const CursorStartFlags& flags);

/// The whole command: the start and the marker rule.
boost::asio::awaitable<std::expected<CursorTurnStarted, std::string>> cursor_turn_start(CursorTurnOptions options,
    std::shared_ptr<CursorState> state, std::shared_ptr<agents::ChildAgentState> agents, CursorEventSink sink);

}
