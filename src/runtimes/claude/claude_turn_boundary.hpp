#pragma once

// The decisions the output reader takes for every stream-json event of a turn: whether
// it ends the turn, how the final answer accumulates, and whether a result held back
// because Claude Zedi may still go on can be released.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib {

class EventHub;

/// The turn's own user message as Claude Zedi's command lifecycle reports it.
struct ClaudeTurnBoundary {
    /// The "uuid" of the user message that opened the turn.
    std::string command_id;
    /// Claude Zedi started (or completed) that message; then any result ends the turn.
    bool started = false;
    /// Claude Zedi queued it again and has not started it since.
    bool queued = false;

    /// Follows the lifecycle of the turn's own message and answers whether the event ends
    /// the turn: any complete result (with its `subtype`, `is_error`, `num_turns` and
    /// `session_id`) once the message started, and before that any complete result except a
    /// blank, error-free success of zero turns (Claude Zedi's answer to input it has not
    /// taken up).
    bool ends_turn(const nlohmann::json& event);
};

/// The final-answer candidate built from root assistant messages.
struct ClaudeRootAssistantText {
    std::string message_id;
    std::string text;
    bool has_tool_use = false;
};

/// An assistant message of the conversation itself: not an error, not a sub-agent's.
bool claude_root_assistant(const nlohmann::json& event);

/// Adds a root assistant event to the candidate: a single-block event of the same message
/// appends its text; anything else starts a new candidate.
ClaudeRootAssistantText accumulate_claude_root_assistant(
    const nlohmann::json& event, std::optional<ClaudeRootAssistantText> previous);

/// Whether the event shows that the turn is not finished after all.
bool claude_reopens_turn(const nlohmann::json& event);

/// Whether an event that arrives while a result is held back shows that the turn goes on.
bool claude_resumes_after_result(const nlohmann::json& event);

/// What decides whether a held result may end the turn, read from the turn's progress
/// record under its mutex.
struct ClaudeHeldResultState {
    bool interrupt_requested = false;
    std::size_t running_background_agents = 0;
    /// Whether any steer is still tracked (queued or started, not settled).
    bool steers_tracked = false;
    std::optional<std::chrono::steady_clock::time_point> last_steer_at {};
    std::optional<std::chrono::steady_clock::time_point> last_background_change_at {};
};

/// Whether a result held back for `held` may now end the turn: at once after an
/// interrupt, never while background tasks run, otherwise after 5 quiet seconds (20 while
/// a steer is tracked), quiet meaning since the hold began, the last steer and the last
/// background change (an instant after `now` counts as no time since).
bool claude_held_result_expired(const ClaudeHeldResultState& state, std::chrono::steady_clock::duration held,
    std::chrono::steady_clock::time_point now);

/// Sends one event of a turn to the page as "claude-event".
void emit_claude_event(EventHub& hub, std::string_view thread_id, std::string_view turn_id, const nlohmann::json& event);

}
