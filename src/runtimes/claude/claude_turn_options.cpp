/*
 * Decodes the page's JSON objects into attachment, agent and turn option records. A decode first
 * refuses anything that is not an object, then passes the members one by one through a
 * ClaudeOptionMembers, which fills a local record and remembers the first fault. The closing
 * finish call returns either the whole record or that fault, so a caller never sees a half-filled
 * one.
 */
#include "runtimes/claude/claude_turn_options.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib {

namespace {

using argument_decoding::Decoder;
using nlohmann::json;

/// Reads the members of one JSON object into a record, stopping at the first fault.
class ClaudeOptionMembers {
public:
    ClaudeOptionMembers(const json& object)
        : m_object(object)
    {
    }

    /// A member that must be there, of type T (null is a wrong type unless T allows it).
    template<typename T>
    void required(const char* key, T& into)
    {
        // After a fault later reads do nothing, so the message follows the order of the calls, not
        // of the JSON: with both "cwd" and "model" missing, only "missing field `cwd`" is
        // reported.
        if (m_error)
            return;
        auto found = m_object.find(key);
        if (found == m_object.end()) {
            m_error = fmt::format("missing field `{}`", key);
            return;
        }
        take(*found, into);
    }

    /// A member that may be left out; for optional targets null also means none.
    template<typename T>
    void optional(const char* key, T& into)
    {
        if (m_error)
            return;
        auto found = m_object.find(key);
        // An absent key leaves the target's initial value in place.
        if (found == m_object.end())
            return;
        take(*found, into);
    }

    // Call it last and once: it moves the stored error out of the reader.
    template<typename Record>
    std::expected<Record, std::string> finish(Record record)
    {
        if (m_error)
            return std::unexpected(std::move(*m_error));
        return record;
    }

private:
    template<typename T>
    void take(const json& value, T& into)
    {
        // Decoded into a separate value first, so a failure leaves the target untouched.
        auto decoded = Decoder<T>::decode(value);
        if (!decoded) {
            m_error = std::move(decoded).error();
            return;
        }
        into = std::move(*decoded);
    }

    // Held by reference: the JSON object must outlive the reader.
    const json& m_object;
    std::optional<std::string> m_error;
};

std::string claude_option_not_a_struct(const json& value, const char* name)
{
    return fmt::format("invalid type: {}, expected struct {}", argument_decoding::describe(value), name);
}

}

namespace argument_decoding {

std::expected<ClaudeAttachment, std::string> Decoder<ClaudeAttachment>::decode(const json& value)
{
    // Needed before the lookups: find on a non-object yields end, so a string would be reported as
    // a missing `path` instead of a wrong type.
    if (!value.is_object())
        return std::unexpected(claude_option_not_a_struct(value, "ClaudeAttachment"));
    ClaudeAttachment attachment;
    ClaudeOptionMembers reader(value);
    reader.required("path", attachment.path);
    reader.required("kind", attachment.kind);
    return reader.finish(std::move(attachment));
}

std::expected<ClaudeAgentInput, std::string> Decoder<ClaudeAgentInput>::decode(const json& value)
{
    if (!value.is_object())
        return std::unexpected(claude_option_not_a_struct(value, "ClaudeAgentInput"));
    ClaudeAgentInput agent;
    ClaudeOptionMembers reader(value);
    reader.required("name", agent.name);
    reader.required("description", agent.description);
    reader.required("instructions", agent.instructions);
    // Required despite the record's default of false, so an agent without it is refused rather
    // than silently disabled.
    reader.required("enabled", agent.enabled);
    reader.optional("model", agent.model);
    return reader.finish(std::move(agent));
}

}

std::expected<ClaudeTurnOptions, std::string> read_claude_turn_options(const json& value)
{
    if (!value.is_object())
        return std::unexpected(claude_option_not_a_struct(value, "ClaudeTurnOptions"));
    ClaudeTurnOptions options;
    ClaudeOptionMembers reader(value);
    reader.required("threadId", options.thread_id);
    reader.optional("startRequestId", options.start_request_id);
    reader.required("cwd", options.cwd);
    reader.required("prompt", options.prompt);
    reader.required("model", options.model);
    reader.required("effort", options.effort);
    // Only the type is checked here: a text such as "other" is accepted, and then neither
    // full_access() nor read_only() holds.
    reader.required("permission", options.permission);
    // Left out, the turn stays interactive, as the record starts with true.
    reader.optional("interactive", options.interactive);
    reader.required("systemPrompt", options.system_prompt);
    reader.required("resume", options.resume);
    reader.required("attachments", options.attachments);
    reader.required("subagentMax", options.subagent_max);
    reader.required("customAgents", options.custom_agents);
    reader.optional("nativeSubagents", options.native_subagents);
    // Absent stays distinct from 0, which is stored as a value.
    reader.optional("nativeSubagentMax", options.native_subagent_max);
    reader.optional("nativeSubagentModel", options.native_subagent_model);
    reader.optional("nativeAutoCompactTokens", options.native_auto_compact_tokens);
    reader.optional("autoCompactTokens", options.auto_compact_tokens);
    reader.optional("skillsPluginPath", options.skills_plugin_path);
    reader.optional("childAgentBridgeConfig", options.child_agent_bridge_config);
    return reader.finish(std::move(options));
}

}
