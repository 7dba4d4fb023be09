#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/child_agent_state.hpp"
#include "ipc/command.hpp"

namespace tavrin_vazi_lib::agents {

/// What the page hands over when it opens a bridge session for a thread.
struct ChildAgentSessionOptions {
    std::string session_id;
    std::vector<ChildAgentTarget> targets;
    std::vector<ChildAgentModelGuidance> model_guidance;
    std::uint64_t max_concurrent = 0;
    std::vector<std::string> known_children;
    std::vector<std::string> finished_children;
    std::optional<std::string> project_path;
    std::string permission = "ask";
    bool child_thread = false;
    bool parent_messaging = false;
    bool collaboration_v2 = false;
    bool native_delegation = false;
    std::string provider;
};

/// Whether `provider` names a provider that can run a sub-agent.
bool is_child_agent_provider(std::string_view provider);

/// Nothing when the destinations are acceptable, else the first rule one breaks.
std::expected<void, std::string> validate_targets(const std::vector<ChildAgentTarget>& targets);

/// Checks the user's model notes and keeps, in the destinations' order, one note per model a
/// destination uses, its text's white space runs made single spaces; empty notes are dropped.
std::expected<std::vector<ChildAgentModelGuidance>, std::string> captured_model_guidance(
    const std::vector<ChildAgentTarget>& targets, const std::vector<ChildAgentModelGuidance>& notes);

}

namespace tavrin_vazi_lib::argument_decoding {

template<>
struct Decoder<agents::ChildAgentTarget> {
    static std::expected<agents::ChildAgentTarget, std::string> decode(const nlohmann::json& value);
};

template<>
struct Decoder<agents::ChildAgentModelGuidance> {
    static std::expected<agents::ChildAgentModelGuidance, std::string> decode(const nlohmann::json& value);
};

template<>
struct Decoder<agents::ChildAgentSessionOptions> {
    static std::expected<agents::ChildAgentSessionOptions, std::string> decode(const nlohmann::json& value);
};

}
