#include "runtimes/cursor/cursor_turn_options.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::cursor {

namespace {

using argument_decoding::Decoder;
using nlohmann::json;

/// Reads the members of one record, given as an object by key or as an array by position,
/// stopping at the first fault. Members are read in declared order.
class CursorRecordMembers {
public:
    /// `fields` values in all; an array may leave out the trailing ones after `least`.
    CursorRecordMembers(const json& value, const char* name, std::size_t fields, std::size_t least)
        : m_value(value)
    {
        if (value.is_array()) {
            if (value.size() < least || value.size() > fields)
                m_error = fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), name, fields);
        } else if (!value.is_object()) {
            m_error = fmt::format("invalid type: {}, expected struct {}", argument_decoding::describe(value), name);
        }
    }

    /// A member that must be there, of type T (null is a wrong type unless T allows it).
    template<typename T>
    void required(const char* key, T& into)
    {
        read(key, into, true);
    }

    /// A member that may be left out; for optional targets null also means none.
    template<typename T>
    void optional(const char* key, T& into)
    {
        read(key, into, false);
    }

    template<typename Record>
    std::expected<Record, std::string> finish(Record record)
    {
        if (m_error)
            return std::unexpected(std::move(*m_error));
        return record;
    }

private:
    template<typename T>
    void read(const char* key, T& into, bool needed)
    {
        std::size_t position = m_position++;
        if (m_error)
            return;
        const json* found = nullptr;
        if (m_value.is_array()) {
            if (position < m_value.size())
                found = &m_value[position];
        } else if (auto member = m_value.find(key); member != m_value.end()) {
            found = &*member;
        }
        if (found == nullptr) {
            if (needed)
                m_error = fmt::format("missing field `{}`", key);
            return;
        }
        auto decoded = Decoder<T>::decode(*found);
        if (!decoded) {
            m_error = std::move(decoded).error();
            return;
        }
        into = std::move(*decoded);
    }

    const json& m_value;
    std::size_t m_position = 0;
    std::optional<std::string> m_error;
};

}

nlohmann::ordered_json CursorTurnState::to_json() const
{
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
    CursorRecordMembers reader(value, "CursorTurnOptions", 12, 11);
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
    cursor::CursorRecordMembers reader(value, "CursorAttachment", 2, 2);
    reader.required("path", attachment.path);
    reader.required("kind", attachment.kind);
    return reader.finish(std::move(attachment));
}

std::expected<cursor::ChildAgentBridge, std::string> Decoder<cursor::ChildAgentBridge>::decode(const nlohmann::json& value)
{
    cursor::ChildAgentBridge bridge;
    cursor::CursorRecordMembers reader(value, "ChildAgentBridge", 3, 3);
    reader.required("name", bridge.name);
    reader.required("command", bridge.command);
    reader.required("args", bridge.args);
    return reader.finish(std::move(bridge));
}

}
