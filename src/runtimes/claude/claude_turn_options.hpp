#pragma once

// The options of one Claude Zedi turn as the page sends them under `options`, and how
// they are read: unknown keys are ignored, null stands for "none" only where a field
// may be none, and a missing or mistyped member refuses the whole object.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ipc/command.hpp"

namespace tavrin_vazi_lib {

/// A file attached to the prompt: "image" travels inside the first message; any other
/// kind is a file Claude Zedi reads from disk.
struct ClaudeAttachment {
    std::string path;
    std::string kind;

    bool is_image() const { return kind == "image"; }
};

/// One custom agent the user defined.
struct ClaudeAgentInput {
    std::string name;
    std::string description;
    std::string instructions;
    bool enabled = false;
    std::optional<std::string> model;
};

/// What the page asks of one Claude Zedi turn (members in the order of their camelCase
/// keys: `thread_id` is read from "threadId", and so on).
struct ClaudeTurnOptions {
    std::string thread_id;
    std::optional<std::string> start_request_id;
    std::string cwd;
    std::string prompt;
    std::string model;
    std::string effort;
    /// "full" and "read-only" are exact; every other text asks for approval.
    std::string permission;
    bool interactive = true;
    std::string system_prompt;
    bool resume = false;
    std::vector<ClaudeAttachment> attachments;
    std::uint64_t subagent_max = 0;
    std::vector<ClaudeAgentInput> custom_agents;
    bool native_subagents = false;
    std::optional<std::uint64_t> native_subagent_max;
    std::optional<std::string> native_subagent_model;
    std::optional<std::uint64_t> native_auto_compact_tokens;
    std::optional<std::uint64_t> auto_compact_tokens;
    std::optional<std::string> skills_plugin_path;
    std::optional<std::string> child_agent_bridge_config;

    bool full_access() const { return permission == "full"; }
    bool read_only() const { return permission == "read-only"; }
};

/// Reads the options object; the error is the reader's message (the command layer puts
/// the command and argument names in front of it).
std::expected<ClaudeTurnOptions, std::string> read_claude_turn_options(const nlohmann::json& value);

namespace argument_decoding {

template<>
struct Decoder<ClaudeAttachment> {
    static std::expected<ClaudeAttachment, std::string> decode(const nlohmann::json& value);
};

template<>
struct Decoder<ClaudeAgentInput> {
    static std::expected<ClaudeAgentInput, std::string> decode(const nlohmann::json& value);
};

template<>
struct Decoder<ClaudeTurnOptions> {
    static std::expected<ClaudeTurnOptions, std::string> decode(const nlohmann::json& value)
    {
        return read_claude_turn_options(value);
    }
};

}


}
