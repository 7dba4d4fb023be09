#pragma once

// Every Claude Zedi process the application starts gets an environment from which the
// variables that could switch its credential or its service are removed; billing decides
// the one credential it gets instead.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/process/child_process.hpp"

namespace tavrin_vazi_lib {

namespace provider_auth {
struct ProviderAuthState;
}

/// The variables removed from every Claude Zedi child: keys and tokens, OAuth overrides,
/// cloud-provider and gateway switches, base URLs, credential files and descriptors.
extern const std::array<std::string_view, 60> claude_removed_variables;

/// Removes `claude_removed_variables` and the other providers' credentials, sets COLUMNS to "1000" and NO_COLOR to "1", and sets
/// PATH to the tool search path built from the application's own PATH and `home`.
void configure_claude_subscription(process::Command& command, const std::optional<std::filesystem::path>& home);

/// A command for the Claude Zedi executable with `configure_claude_subscription` applied.
process::Command subscription_only_command(
    const std::filesystem::path& executable, const std::optional<std::filesystem::path>& home);

/// A Claude Zedi command billed as the user chose.
struct BilledClaudeCommand {
    process::Command command;
    /// True when the saved Anthropic key was set as ANTHROPIC_API_KEY.
    bool api_key_set = false;
};

/// The command for the stored Claude billing: the subscription environment, plus the saved
/// Anthropic key under API-key billing. Refused (and nothing built) when the billing cannot
/// be read or the key is missing or unreadable.
boost::asio::awaitable<std::expected<BilledClaudeCommand, std::string>> billed_claude_command(
    provider_auth::ProviderAuthState& state, std::filesystem::path executable,
    std::optional<std::filesystem::path> home);

/// Whether the application's own environment sets (even to an empty value) a variable that
/// would steer Claude Zedi's credential or provider; such values are ignored for Claude.
bool claude_credential_override_present();

}
