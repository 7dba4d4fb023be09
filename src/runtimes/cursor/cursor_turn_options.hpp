#pragma once

// The options of one Cursor turn as the page sends them under `options`, the attachments and
// bridge entry inside them, and the record of each thread's last turn. Each record is read
// from a JSON object or from an array of its values in declared order; unknown keys are
// ignored, and a missing or mistyped member refuses the whole record.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ipc/command.hpp"

namespace tavrin_vazi_lib::cursor {

/// One attached file: "image" for an image, "file" for anything else.
struct CursorAttachment {
    std::string path;
    std::string kind;
};

/// The MCP server entry that starts the sub-agent bridge for the agent.
struct ChildAgentBridge {
    std::string name;
    std::string command;
    std::vector<std::string> args;
};

/// What the page asks of one Cursor turn (members in the order of their camelCase keys).
struct CursorTurnOptions {
    std::string thread_id;
    std::optional<std::string> start_request_id;
    std::string cwd;
    std::string prompt;
    std::string model;
    std::string effort;
    std::string permission;
    bool interactive = true;
    std::string system_prompt;
    std::optional<std::string> resume_session_id;
    std::vector<CursorAttachment> attachments;
    std::optional<ChildAgentBridge> child_agent_bridge;
};

/// The last turn started in a thread, as `cursor_turn_state` answers it.
struct CursorTurnState {
    std::string turn_id;
    std::optional<std::string> start_request_id;
    std::optional<std::string> cursor_session_id;
    std::string phase;
    std::string requested_effort;
    std::string effort_status = "providerDefault";

    /// The JSON answer, keys in declared order.
    nlohmann::ordered_json to_json() const;
};

std::expected<CursorTurnOptions, std::string> read_cursor_turn_options(const nlohmann::json& value);

}

namespace tavrin_vazi_lib::argument_decoding {

template<>
struct Decoder<cursor::CursorAttachment> {
    static std::expected<cursor::CursorAttachment, std::string> decode(const nlohmann::json& value);
};

template<>
struct Decoder<cursor::ChildAgentBridge> {
    static std::expected<cursor::ChildAgentBridge, std::string> decode(const nlohmann::json& value);
};

template<>
struct Decoder<cursor::CursorTurnOptions> {
    static std::expected<cursor::CursorTurnOptions, std::string> decode(const nlohmann::json& value)
    {
        return cursor::read_cursor_turn_options(value);
    }
};

}
