#pragma once

// The output reader of a running Claude turn from the initialize answer to its end: it
// relays Claude Zedi's events, answers the control requests the turn's settings allow,
// decides when the turn has ended (holding a result back while steering or background
// work may still change it), waits for the process to exit, and leaves exactly one final
// record, both as a "claude-event" and as the turn's terminal receipt.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ipc/event_sink.hpp"
#include "runtimes/claude/claude_output_reader.hpp"
#include "runtimes/claude/claude_state.hpp"
#include "runtimes/claude/claude_turn.hpp"
#include "runtimes/claude/claude_turn_boundary.hpp"
#include "runtimes/common/runtime_line_reader.hpp"
#include "runtimes/common/runtime_output.hpp"

namespace tavrin_vazi_lib {

/// The sub-agent bridge's own allow of a parent-messaging tool call: the control response
/// to write, or nothing to leave the request to the turn's other rules. Asked only when the
/// turn has a bridge configuration.
using ClaudeBridgeAllow = std::function<boost::asio::awaitable<std::optional<nlohmann::json>>(const nlohmann::json& event)>;

/// What the start hands to the turn's reader; the reader owns all of it.
struct ClaudeTurnReaderInput {
    /// Standard output after the initialize exchange (the same reader, so nothing read
    /// ahead is lost).
    std::unique_ptr<RuntimeLineReader> reader;
    /// What the exchange read meanwhile, in order; handled before anything new is read.
    std::vector<RuntimeLine> pre_read;
    std::string thread_id;
    std::string turn_id;
    /// From the user message's uuid; `started` is set unless the turn resumes a session.
    ClaudeTurnBoundary boundary;
    /// The turn's permission text and project folder, for the bridge check.
    std::string permission;
    std::string cwd;
    /// The "mcp.json" of the turn's bridge registration (only without native sub-agents).
    std::optional<std::filesystem::path> bridge_config;
    /// Empty until the bridge answers its own tool calls: then no request is allowed by it.
    ClaudeBridgeAllow bridge_allow;
    std::shared_ptr<ClaudeTurn> turn;
    std::shared_ptr<ClaudeStderrTail> stderr_tail;
    /// The task running `claude_stderr_reader` over Claude Zedi's standard error; the end of
    /// the turn waits for it briefly, then aborts it.
    SpawnedTask stderr_reader;
    /// Receipts, the running-turn registry and the time limits.
    std::shared_ptr<ClaudeState> state;
    /// The page's events.
    EventSink sink;
    /// Optional: the page's events whose payload is compact JSON text ("claude-events"
    /// batches, whose stream events then travel as Claude Zedi wrote them).
    EventTextSink text_sink;
    /// Optional: waits while the pages are behind with the turn's events.
    EventPace pace;
    /// The permission is exactly "full".
    bool full_access = false;
    bool interactive = true;
    /// The permission is exactly "read-only".
    bool read_only = false;
};

/// Runs the turn's output to its end: relays events, answers what the turn's settings
/// allow, decides the end, waits for the exit, emits and stores exactly one final record,
/// and frees the registry entry (unless the exit stays unconfirmed).
boost::asio::awaitable<void> run_claude_turn_reader(ClaudeTurnReaderInput input);

/// The exit record's message: the last 4,000 characters of the trimmed standard-error
/// tail, or the stock sentence when it is blank.
std::string claude_exit_message(std::string_view stderr_tail);

/// The final result as the page gets it: the terminal assistant's id, and its text when the
/// result carries no text of its own.
void add_claude_terminal_assistant(
    nlohmann::json& result, const std::optional<std::pair<std::string, std::string>>& terminal_assistant);

}
