/*
 * Decides from single stream events where a turn ends, whether it goes on, and when a held result
 * may be released. Small lookup helpers treat a missing or wrongly typed member as no match, so
 * odd events fall through to the default answer instead of throwing. Only the boundary record
 * keeps state between events; the other decisions depend on their arguments alone. For that reason
 * the caller passes the answer candidate and the quiet-time data in each time.
 */
#include "runtimes/claude/claude_turn_boundary.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "ipc/event_hub.hpp"

namespace tavrin_vazi_lib {

namespace {

using nlohmann::json;

/// The member when the event is an object that has it; rules read members only with the
/// type they name, so every other case falls through to the rule's default.
const json* boundary_member(const json& object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// An exact, case-sensitive match; a value that is not a string never matches.
bool has_text_member(const json& object, std::string_view key, std::string_view text)
{
    const json* value = boundary_member(object, key);
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool member_absent_or_null(const json& object, std::string_view key)
{
    const json* value = boundary_member(object, key);
    return value == nullptr || value->is_null();
}

/// A result Claude Zedi writes for input it has not taken up: success, no error, zero
/// turns (as an integer) and a blank result text.
bool blank_zero_turn_success(const json& event)
{
    const json* is_error = boundary_member(event, "is_error");
    const json* turns = boundary_member(event, "num_turns");
    const json* result = boundary_member(event, "result");
    // The number must be stored as an integer: 0 passes, while 0.0 and "0" do not.
    bool zero_turns = turns != nullptr
        && ((turns->is_number_unsigned() && turns->get<std::uint64_t>() == 0)
            || (turns->is_number_integer() && turns->get<std::int64_t>() == 0));
    return has_text_member(event, "subtype", "success") && is_error != nullptr && is_error->is_boolean()
        && !is_error->get<bool>() && zero_turns && result != nullptr && result->is_string()
        && utf8::is_blank(result->get_ref<const std::string&>());
}

/// A result as Claude Zedi writes every one of them: its kind, whether it failed, its
/// number of turns and its session. A "result" without them is no account of the turn,
/// and taking it for one would drop the real result that follows.
bool complete_result(const json& event)
{
    const json* is_error = boundary_member(event, "is_error");
    const json* turns = boundary_member(event, "num_turns");
    const json* session = boundary_member(event, "session_id");
    const json* subtype = boundary_member(event, "subtype");
    // Any JSON number will do for the turns here, unlike the integer zero that the blank-success
    // test asks for.
    return subtype != nullptr && subtype->is_string() && is_error != nullptr && is_error->is_boolean() && turns != nullptr
        && turns->is_number() && session != nullptr && session->is_string();
}

}

// For example, "queued", then a blank zero-turn success, then "started", then a result: the first
// result is passed over and the second ends the turn. If the message is queued again after its
// start, blank successes are passed over once more.
bool ClaudeTurnBoundary::ends_turn(const json& event)
{
    if (has_text_member(event, "type", "command_lifecycle")) {
        if (!has_text_member(event, "command_uuid", command_id))
            return false;
        // "completed" counts as a start too, so the turn can still end if no "started" event was
        // seen.
        if (has_text_member(event, "state", "started") || has_text_member(event, "state", "completed")) {
            started = true;
            queued = false;
        } else if (has_text_member(event, "state", "queued")) {
            // `started` keeps its value; the queued flag alone brings back the stricter rule
            // below.
            queued = true;
        }
        return false;
    }
    if (has_text_member(event, "type", "result")) {
        if (!complete_result(event))
            return false;
        if (started && !queued)
            return true;
        return !blank_zero_turn_success(event);
    }
    return false;
}

bool claude_root_assistant(const json& event)
{
    const json* api_error = boundary_member(event, "is_api_error_message");
    // Only a JSON true marks an API error; a missing or wrongly typed member does not.
    bool api_error_message = api_error != nullptr && api_error->is_boolean() && api_error->get<bool>();
    return has_text_member(event, "type", "assistant") && member_absent_or_null(event, "error") && !api_error_message
        && member_absent_or_null(event, "parent_tool_use_id");
}

ClaudeRootAssistantText accumulate_claude_root_assistant(const json& event, std::optional<ClaudeRootAssistantText> previous)
{
    ClaudeRootAssistantText next;
    // Stays true when the event has no content blocks. Such an event with the same message id adds
    // nothing and keeps the previous text.
    bool single_block = true;
    if (const json* message = boundary_member(event, "message"); message != nullptr && message->is_object()) {
        if (const json* id = boundary_member(*message, "id"); id != nullptr && id->is_string())
            next.message_id = id->get<std::string>();
        const json* content = boundary_member(*message, "content");
        if (content != nullptr && content->is_array() && !content->empty()) {
            single_block = content->size() == 1;
            for (const auto& block : *content) {
                if (has_text_member(block, "type", "text")) {
                    if (const json* text = boundary_member(block, "text"); text != nullptr && text->is_string())
                        next.text += text->get_ref<const std::string&>();
                }
                if (has_text_member(block, "type", "tool_use"))
                    next.has_tool_use = true;
            }
        }
    }
    // With the id "m1", a block "Hel" followed by a block "lo" gives "Hello". An event of "m1"
    // with two blocks replaces the candidate instead of being appended to it.
    if (previous && previous->message_id == next.message_id && single_block) {
        previous->text += next.text;
        // Once a tool use was seen in the message, later text blocks do not clear it.
        previous->has_tool_use = previous->has_tool_use || next.has_tool_use;
        return std::move(*previous);
    }
    return next;
}

bool claude_reopens_turn(const json& event)
{
    if (has_text_member(event, "type", "user") || has_text_member(event, "type", "control_request"))
        return true;
    if (has_text_member(event, "type", "assistant")) {
        // Assistant events with an error or a parent tool use count as a sign that work goes on.
        if (!claude_root_assistant(event))
            return true;
        const json* message = boundary_member(event, "message");
        // A root message leaves the turn finished only if it states "end_turn"; a null or missing
        // stop reason reopens it.
        return message == nullptr || !has_text_member(*message, "stop_reason", "end_turn");
    }
    if (has_text_member(event, "type", "stream_event")) {
        const json* inner = boundary_member(event, "event");
        // Only the start of a new message counts; the other stream events, such as deltas, may
        // still belong to the old one.
        return inner != nullptr && has_text_member(*inner, "type", "message_start");
    }
    return false;
}

bool claude_resumes_after_result(const json& event)
{
    if (has_text_member(event, "type", "command_lifecycle"))
        return has_text_member(event, "state", "started");
    // Must come before the last line, where claude_reopens_turn would answer true for a
    // sub-agent's assistant message.
    if (!member_absent_or_null(event, "parent_tool_use_id"))
        return false;
    if (has_text_member(event, "type", "system") && has_text_member(event, "subtype", "status")
        && (has_text_member(event, "status", "requesting") || has_text_member(event, "status", "compacting")))
        return true;
    // Wider than claude_reopens_turn alone: a root assistant message counts here even when its
    // stop reason is "end_turn".
    return claude_root_assistant(event) || claude_reopens_turn(event);
}

bool claude_held_result_expired(
    const ClaudeHeldResultState& state, std::chrono::steady_clock::duration held, std::chrono::steady_clock::time_point now)
{
    // Tested first, so an interrupt releases the result even while background agents are running.
    if (state.interrupt_requested)
        return true;
    if (state.running_background_agents != 0)
        return false;
    auto since = [&](std::chrono::steady_clock::time_point instant) {
        return std::max(now - instant, std::chrono::steady_clock::duration::zero());
    };
    // The shortest of the spans wins. Held for 30 s with the last steer 12 s ago gives 12 s of
    // quiet: enough for the limit of 5, too little for the 20 that applies while a steer is
    // tracked.
    auto quiet = held;
    if (state.last_steer_at)
        quiet = std::min(quiet, since(*state.last_steer_at));
    if (state.last_background_change_at)
        quiet = std::min(quiet, since(*state.last_background_change_at));
    auto limit = std::chrono::seconds(state.steers_tracked ? 20 : 5);
    // Cutting to whole seconds does not move the limit: 4.9 s becomes 4 and still fails the 5.
    return std::chrono::duration_cast<std::chrono::seconds>(quiet) >= limit;
}

void emit_claude_event(EventHub& hub, std::string_view thread_id, std::string_view turn_id, const json& event)
{
    // The ids travel beside the event, which stays unchanged under "message", so the receiver can
    // tell which turn it belongs to.
    hub.emit("claude-event", json { { "threadId", thread_id }, { "turnId", turn_id }, { "message", event } });
}

}
