/*
 * Strips one provider's credentials from the environment of a child process before it starts. Each
 * of the two tables pairs exact names with name prefixes, and remove_provider_credentials applies
 * a table to a command: names directly, prefixes by walking this process's own environment.
 */
#include "runtimes/common/provider_credentials.hpp"

#include <array>
#include <string>

extern char** environ;

namespace tavrin_vazi_lib {

namespace {

// The size is written out: more entries than 22 don't compile, and fewer would leave empty names
// that are passed to env_remove. Change it together with the list.
constexpr std::array<std::string_view, 22> anthropic_and_cloud_names {
    // Claude's own sign-in, held outside its credential file.
    "CLAUDE_CODE_OAUTH_TOKEN",
    "CLAUDE_CODE_OAUTH_REFRESH_TOKEN",
    "CLAUDE_CODE_GATEWAY_TOKEN",
    "CLAUDE_CODE_HOST_CREDS_FILE",
    "CLAUDE_CODE_BG_AUTH_SNAPSHOT_PATH",
    "CLAUDE_BG_AUTH_SNAPSHOT_PATH",
    "CLAUDE_CODE_API_KEY_FILE_DESCRIPTOR",
    "CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR",
    "CLAUDE_CODE_GATEWAY_TOKEN_FILE_DESCRIPTOR",
    "CCR_OAUTH_TOKEN_FILE",
    // AWS keys and tokens (Bedrock).
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
    "AWS_SECURITY_TOKEN",
    "AWS_BEARER_TOKEN_BEDROCK",
    "AWS_CONTAINER_AUTHORIZATION_TOKEN",
    // Google Cloud keys and tokens (Vertex).
    "GOOGLE_APPLICATION_CREDENTIALS",
    "GOOGLE_API_KEY",
    "GEMINI_API_KEY",
    "GOOGLE_OAUTH_ACCESS_TOKEN",
    "CLOUDSDK_AUTH_ACCESS_TOKEN",
    "CLOUDSDK_AUTH_CREDENTIAL_FILE_OVERRIDE",
};
constexpr std::array<std::string_view, 1> anthropic_and_cloud_prefixes { "ANTHROPIC_" };

constexpr std::array<std::string_view, 2> openai_side_names { "CODEX_API_KEY", "LMSTUDIO_API_KEY" };
constexpr std::array<std::string_view, 3> openai_side_prefixes { "OPENAI_", "AZURE_OPENAI_", "OPENROUTER_" };

}

// These hold spans, not copies; the arrays they point to have static storage, so the spans stay
// valid for the whole run.
const ProviderCredentialVariables anthropic_and_cloud_credentials { anthropic_and_cloud_names, anthropic_and_cloud_prefixes };
const ProviderCredentialVariables openai_side_credentials { openai_side_names, openai_side_prefixes };

void remove_provider_credentials(process::Command& command, const ProviderCredentialVariables& variables)
{
    for (auto name : variables.names)
        command.env_remove(std::string(name));
    // A prefix has to be turned into full names first, and those are found only in this process's
    // environment, not among variables set on the command itself.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view variable(*entry);
        // "OPENAI_API_KEY=x" gives "OPENAI_API_KEY"; an entry without '=' is taken whole.
        auto name = variable.substr(0, variable.find('='));
        for (auto prefix : variables.prefixes)
            if (name.starts_with(prefix)) {
                command.env_remove(std::string(name));
                break;
            }
    }
}

}
