#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

// Checks and rewrites of the parameters the page sends through `codex_rpc`, before they are
// forwarded to the app server.

namespace tavrin_vazi_lib {

/// Deepest nesting of a request's parameters (or of an answer's result) that the app server
/// reads. It drops a message nested more than 127 levels deep without answering it, and the
/// message itself is the first of those levels.
inline constexpr std::size_t codex_max_param_nesting = 126;

/// Refuses parameters the app server could not read: sent, they would go unanswered until the
/// request timed out.
std::expected<void, std::string> check_codex_param_nesting(const nlohmann::json& params);

/// Makes a thread start state its delegation settings explicitly: only the native V2 route,
/// and only when the page selects it; every other way of turning on Codex's own agents is
/// refused or forced off. Other methods pass untouched. Changes `params` in place.
std::expected<void, std::string> enforce_codex_delegation_config(std::string_view method, nlohmann::json& params);

/// Whether the configuration object names a profile or a dotted MCP server override, which
/// could bring in settings the thread's own tables do not show.
bool has_alternate_config_source(const nlohmann::json& config);

/// Checks where a turn or terminal command runs and what it may write, the sandbox mode of a
/// thread start and the configuration keys the page may change. Runs on the calling thread
/// (it touches the file system and may run Git). Each writable root that passes is replaced
/// by the canonical folder that was checked, so a link re-pointed later cannot widen it.
std::expected<void, std::string> validate_rpc_params_now(std::string_view method, nlohmann::json& params);

/// `validate_rpc_params_now` on the blocking pool when the method touches the file system.
boost::asio::awaitable<std::expected<void, std::string>> validate_rpc_params(
    std::string method, nlohmann::json& params);

/// Points an OpenRouter thread start at the running app server's relay.
void inject_openrouter_proxy_config(nlohmann::json& params, const std::optional<std::string>& relay_base_url);

}
