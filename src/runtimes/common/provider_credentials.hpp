#pragma once

// Each agent runtime's child gets the credentials of its own provider only: whatever else
// the user's environment holds would be readable by every command the agent runs, and the
// agent's own records (such as a shell snapshot) keep it in clear.

#include <span>
#include <string_view>

#include "base/process/child_process.hpp"

namespace tavrin_vazi_lib {

/// The variables of one provider's credentials: exact names, and name prefixes that belong
/// to that provider alone.
struct ProviderCredentialVariables {
    std::span<const std::string_view> names;
    std::span<const std::string_view> prefixes;
};

/// Anthropic's keys and tokens and the AWS and Google Cloud credentials through which
/// Claude reaches Bedrock and Vertex: none is any use to the Codex app server.
extern const ProviderCredentialVariables anthropic_and_cloud_credentials;

/// The OpenAI, Azure OpenAI, OpenRouter, Codex and LM Studio keys: none is any use to Claude.
extern const ProviderCredentialVariables openai_side_credentials;

/// Removes from the command's environment every listed name, and every name of the
/// application's own environment that begins with a listed prefix.
void remove_provider_credentials(process::Command& command, const ProviderCredentialVariables& variables);

}
