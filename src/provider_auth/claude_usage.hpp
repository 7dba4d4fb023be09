#pragma once

// How much of the Claude subscription is used: Claude Zedi is asked "/usage" once per
// account scope, and requests that arrive while it answers share that answer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "provider_auth/claude_usage_state.hpp"

namespace tavrin_vazi_lib {

class CommandRegistry;
class SharedState;

/// The windows for the scope of (`account_key`, `runtime_path`), or a failure code
/// ("CLAUDE_USAGE_…") or the sentence of a refusal.
boost::asio::awaitable<ClaudeUsageOutcome> read_claude_usage(
    SharedState& app, std::string account_key, std::optional<std::string> runtime_path);

/// The next window in `rest` (lines that yield none are skipped); `rest` moves past the
/// lines read.
std::optional<UsageWindow> parse_claude_usage_window(std::string_view& rest);

/// Every window of Claude Zedi's "/usage" text, in line order.
std::vector<UsageWindow> parse_claude_usage_result(std::string_view text);

/// "CLAUDE_USAGE_AUTH_REQUIRED" when standard error speaks of signing in, else
/// "CLAUDE_USAGE_UNAVAILABLE".
std::string claude_usage_failure_vazi(std::string_view standard_error);

/// {"windows": [{"label", "usedPercent", "resetLabel"}, …]}
nlohmann::ordered_json claude_usage_json(const std::vector<UsageWindow>& windows);

namespace provider_auth {

/// Registers `claude_usage`.
void register_claude_usage_commands(CommandRegistry& registry);

}

}
