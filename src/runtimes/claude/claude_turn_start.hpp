#pragma once

// `claude_turn_start`: one Claude Zedi turn from the page's options to a running turn
// whose output reader relays Claude Zedi's answer. Every refusal is one sentence; the
// ones given before Claude Zedi could have read the message carry the not-dispatched
// marker, so the page knows it may send again.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ipc/event_sink.hpp"
#include "runtimes/claude/claude_turn_options.hpp"
#include "runtimes/common/runtime_output.hpp"

namespace tavrin_vazi_lib {

class SharedState;

/// Starts the turn and answers {"turnId": …} once Claude Zedi took the message, or the
/// refusal sentence with the dispatch marker applied. The turn's events go to `sink`; its
/// batches, when `text_sink` is given, go there as JSON text; its reader awaits `pace`,
/// when given, after events went out.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> claude_turn_start(
    SharedState& app, ClaudeTurnOptions options, EventSink sink, EventTextSink text_sink = {}, EventPace pace = {});

/// The page's event sinks: every event to every listening page.
EventSink page_event_sink();
EventTextSink page_event_text_sink();
/// Waits while the listening pages are behind.
EventPace page_event_pace();

}
