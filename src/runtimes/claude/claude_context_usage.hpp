#pragma once

// How full a running Claude turn's context window is: asked of Claude Zedi with a control
// request on its input and answered through the turn's output reader, with the latest
// answers kept so that polling, a busy process or a finished turn still get a report.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtimes/claude/claude_context_reports.hpp"

namespace tavrin_vazi_lib {

struct ClaudeState;

/// The stored report of the turn as "cached" with `reason`, or an "unavailable" one.
ClaudeContextReport cached_claude_context(
    const ClaudeState& state, const std::string& thread_id, const std::string& turn_id, std::string reason);

/// Asks the thread's running turn for a context summary, waiting at most 2 seconds; every
/// problem becomes the reason of a cached or unavailable report.
boost::asio::awaitable<ClaudeContextReport> claude_thread_context_usage(
    ClaudeState& state, std::string thread_id, std::string turn_id);

}
