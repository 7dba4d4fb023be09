#pragma once

// Before Claude work starts the application makes sure Claude Zedi will bill the way the
// user chose: signed in with the user's own subscription, or with a saved Anthropic key.
// One check runs at a time; callers that waited for it share its result while it still
// belongs to the current authentication generation.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "provider_auth/provider_auth_state.hpp"
#include "runtimes/claude/claude_account_state.hpp"

namespace tavrin_vazi_lib {

class SharedState;

/// The status as the page reads it, members in their documented order.
nlohmann::ordered_json serialize_claude_runtime_status(const ClaudeRuntimeStatus& status);

/// The account status document in Claude Zedi's output: the whole output, else the text
/// from the first "{" to the last "}", else that text with its lines trimmed and joined (a
/// document a terminal wrapped). None when nothing parses.
std::optional<nlohmann::json> parse_claude_auth_status(std::string_view bytes);

/// Runs Claude Zedi's account status and answers its document when it can be trusted: a
/// clean signed-out answer, or a sign-in with the Claude subscription on Anthropic's own
/// service. Otherwise the sentence for the user.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> run_claude_auth_status(
    std::filesystem::path executable, std::optional<std::filesystem::path> home);

/// Checks billing and credentials for `generation` and publishes the verdict for it.
/// Never fails: problems are reported in the status.
boost::asio::awaitable<ClaudeRuntimeStatus> check_claude_billing_and_auth(SharedState& app, std::uint64_t generation);

/// The account check, one at a time and shared with callers that waited for it.
boost::asio::awaitable<ClaudeRuntimeStatus> claude_auth_check(SharedState& app);

namespace provider_auth {

/// Whether a Claude launch with `billing` was verified under the current generation less
/// than 60 seconds ago.
bool claude_launch_verified(const SharedState& app, BillingChoice billing);

/// Records a verified launch, unless the generation has moved on.
void remember_claude_launch_verified(const SharedState& app, std::uint64_t generation, BillingChoice billing);

}

}
