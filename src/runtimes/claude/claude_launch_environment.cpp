/*
 * Builds the commands that start Claude Zedi, with an environment cleared of inherited credentials
 * and service switches. billed_claude_command first asks for the launch credential, then takes the
 * cleared command from subscription_only_command and adds a saved key only when the credential is
 * of the key kind. The order matters: removal comes first, so a value set on the command
 * afterwards survives. claude_credential_override_present stands apart and looks at the
 * application's own environment without changing any command.
 */
#include "runtimes/claude/claude_launch_environment.hpp"

#include <cstdlib>

#include "git/project_git/tool_search_path.hpp"
#include "provider_auth/api_keys.hpp"
#include "runtimes/common/provider_credentials.hpp"

namespace tavrin_vazi_lib {

// Claude Zedi spells its own switches CLAUDE_CODE_…; these are the names it reads.
const std::array<std::string_view, 60> claude_removed_variables {
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_AWS_API_KEY",
    "ANTHROPIC_AWS_BASE_URL",
    "ANTHROPIC_AWS_WORKSPACE_ID",
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_CUSTOM_HEADERS",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_FABLE_MODEL",
    "CLAUDE_CODE_OAUTH_TOKEN",
    "CLAUDE_CODE_OAUTH_REFRESH_TOKEN",
    "CLAUDE_CODE_OAUTH_SCOPES",
    "CLAUDE_CODE_OAUTH_CLIENT_ID",
    "CLAUDE_CODE_CUSTOM_OAUTH_URL",
    "AWS_BEARER_TOKEN_BEDROCK",
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
    "AWS_PROFILE",
    "GOOGLE_APPLICATION_CREDENTIALS",
    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_FOUNDRY",
    "CLAUDE_CODE_USE_ANTHROPIC_AWS",
    "CLAUDE_CODE_USE_ANTHROPIC_GOOGLE_CLOUD",
    "CLAUDE_CODE_USE_MANTLE",
    "CLAUDE_CODE_USE_GATEWAY",
    "CLAUDE_CODE_GATEWAY_TOKEN",
    "CLAUDE_CODE_HOST_GATEWAY_LINEAGE",
    "CLAUDE_CODE_HOST_CREDS_FILE",
    "CLAUDE_CODE_PROVIDER_MANAGED_BY_HOST",
    "CLAUDE_CODE_HOST_AUTH_ENV_VAR",
    "CLAUDE_CODE_BG_AUTH_SNAPSHOT_PATH",
    "CLAUDE_BG_AUTH_SNAPSHOT_PATH",
    "CLAUDE_CODE_API_KEY_FILE_DESCRIPTOR",
    "CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR",
    "CLAUDE_CODE_GATEWAY_TOKEN_FILE_DESCRIPTOR",
    "CCR_OAUTH_TOKEN_FILE",
    "ANTHROPIC_UNIX_SOCKET",
    "ANTHROPIC_PROFILE",
    "ANTHROPIC_CONFIG_DIR",
    "ANTHROPIC_FEDERATION_RULE_ID",
    "ANTHROPIC_ORGANIZATION_ID",
    "ANTHROPIC_WORKSPACE_ID",
    "ANTHROPIC_SERVICE_ACCOUNT_ID",
    "ANTHROPIC_IDENTITY_TOKEN",
    "ANTHROPIC_IDENTITY_TOKEN_FILE",
    "ANTHROPIC_SCOPE",
    "CLAUDE_CODE_FEDERATION_CACHE_DIR",
    "ANTHROPIC_FOUNDRY_API_KEY",
    "ANTHROPIC_FOUNDRY_AUTH_TOKEN",
    "ANTHROPIC_FOUNDRY_BASE_URL",
    "ANTHROPIC_GOOGLE_CLOUD_BASE_URL",
    "ANTHROPIC_BEDROCK_MANTLE_BASE_URL",
    "ANTHROPIC_BEDROCK_BASE_URL",
    "ANTHROPIC_VERTEX_BASE_URL",
    "ANTHROPIC_VERTEX_PROJECT_ID",
    "VERTEX_REGION_CLAUDE_3_5_SONNET",
};

namespace {

// The variables whose presence in the application's environment the account check warns
// about, in the order they are tested.
constexpr std::array<const char*, 8> claude_override_variables {
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_CUSTOM_HEADERS",
    "CLAUDE_CODE_OAUTH_TOKEN",
    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_FOUNDRY",
};

}

// Changes only the given command, not the application's environment. Values the child must have
// under a removed name have to be set after this call.
void configure_claude_subscription(process::Command& command, const std::optional<std::filesystem::path>& home)
{
    for (auto name : claude_removed_variables)
        command.env_remove(std::string(name));
    remove_provider_credentials(command, openai_side_credentials);
    // A very wide COLUMNS keeps programs that honour it from wrapping their output, and NO_COLOR
    // asks for text without colour codes.
    command.env("COLUMNS", "1000");
    command.env("NO_COLOR", "1");
    // Stays empty when PATH is unset, which is kept distinct from a PATH set to an empty value.
    std::optional<std::string> inherited;
    if (const char* path = std::getenv("PATH"))
        inherited = path;
    // Without a resulting search path, the command's PATH setting is left as it was.
    if (auto search_path = project_git::tool_search_path(inherited, home))
        command.env("PATH", *search_path);
}

process::Command subscription_only_command(
    const std::filesystem::path& executable, const std::optional<std::filesystem::path>& home)
{
    process::Command command(executable);
    configure_claude_subscription(command, home);
    return command;
}

boost::asio::awaitable<std::expected<BilledClaudeCommand, std::string>> billed_claude_command(
    provider_auth::ProviderAuthState& state, std::filesystem::path executable,
    std::optional<std::filesystem::path> home)
{
    // The credential is settled before any command exists, so an error returns without a
    // half-configured command.
    auto asking = provider_auth::claude_launch_credential(state);
    auto credential = co_await std::move(asking);
    if (!credential)
        co_return std::unexpected(std::move(credential).error());
    // Starts out as subscription billing; the flag turns true only in the branch that sets the
    // key.
    BilledClaudeCommand billed { subscription_only_command(executable, home), false };
    if (credential->kind == provider_auth::ClaudeLaunchCredential::Kind::ApiKey) {
        // Set after the removals, so the saved key replaces any inherited value.
        billed.command.env("ANTHROPIC_API_KEY", std::move(credential->api_key));
        billed.api_key_set = true;
    }
    co_return billed;
}

// Tests eight names, each of which is also in claude_removed_variables, so a match does not mean
// the value reaches a child. The answer does not tell which variable matched.
bool claude_credential_override_present()
{
    for (const char* name : claude_override_variables) {
        // Tests presence, not content: ANTHROPIC_API_KEY set to an empty value still gives true.
        if (std::getenv(name))
            return true;
    }
    return false;
}

}
