/*
 * Converts the turn records between JSON and C++: the turn state is written out for the page,
 * while options, attachments and the bridge entry are read in through RecordMembers. The three
 * readers share one pattern, in which members are named one by one and finish then yields the
 * record or the failure.
 */
#include "runtimes/cursor/cursor_turn_options.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ipc/record_members.hpp"

namespace tavrin_vazi_lib::cursor {

using nlohmann::json;
using argument_decoding::RecordMembers;

nlohmann::ordered_json CursorTurnState::to_json() const
{
    // An absent value becomes JSON null, so its key is still present in the answer.
    auto optional_text = [](const std::optional<std::string>& text) { return text ? nlohmann::ordered_json(*text) : nullptr; };
    nlohmann::ordered_json answer;
    answer["turnId"] = turn_id;
    answer["startRequestId"] = optional_text(start_request_id);
    answer["cursorSessionId"] = optional_text(cursor_session_id);
    answer["phase"] = phase;
    answer["requestedEffort"] = requested_effort;
    answer["effortStatus"] = effort_status;
    return answer;
}

std::expected<CursorTurnOptions, std::string> read_cursor_turn_options(const json& value)
{
    CursorTurnOptions options;
    RecordMembers reader(value, "CursorTurnOptions", 12, 11);
    // These calls carry no position, so their order has to stay the declared order for records
    // sent as arrays. No call is checked here; a failure surfaces in finish.
    reader.required("threadId", options.thread_id);
    reader.optional("startRequestId", options.start_request_id);
    reader.required("cwd", options.cwd);
    reader.required("prompt", options.prompt);
    reader.required("model", options.model);
    reader.required("effort", options.effort);
    reader.required("permission", options.permission);
    reader.optional("interactive", options.interactive);
    reader.required("systemPrompt", options.system_prompt);
    reader.optional("resumeSessionId", options.resume_session_id);
    reader.required("attachments", options.attachments);
    reader.optional("childAgentBridge", options.child_agent_bridge);
    return reader.finish(std::move(options));
}

}

namespace tavrin_vazi_lib::argument_decoding {

std::expected<cursor::CursorAttachment, std::string> Decoder<cursor::CursorAttachment>::decode(const nlohmann::json& value)
{
    cursor::CursorAttachment attachment;
    RecordMembers reader(value, "CursorAttachment", 2, 2);
    // The kind is taken as plain text; it is not compared with "image" or "file" at this point.
    reader.required("path", attachment.path);
    reader.required("kind", attachment.kind);
    return reader.finish(std::move(attachment));
}

std::expected<cursor::ChildAgentBridge, std::string> Decoder<cursor::ChildAgentBridge>::decode(const nlohmann::json& value)
{
    cursor::ChildAgentBridge bridge;
    RecordMembers reader(value, "ChildAgentBridge", 3, 3);
    // All three members are required, so a bridge without arguments still has to send an empty
    // list.
    reader.required("name", bridge.name);
    reader.required("command", bridge.command);
    reader.required("args", bridge.args);
    return reader.finish(std::move(bridge));
}

}
