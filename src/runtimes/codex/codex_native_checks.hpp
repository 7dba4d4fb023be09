#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

// Checks of thread starts that run Codex's own sub-agents (the V2 route), and of the
// application's bridges such a thread can see.

namespace tavrin_vazi_lib {

namespace agents {
struct ChildAgentState;
}

/// "thread/start", "thread/resume" or "thread/fork".
bool is_codex_thread_start(std::string_view method);

/// The provider a request names: its "modelProvider", else its "/config/model_provider".
std::optional<std::string> codex_requested_provider(const nlohmann::json& params);

/// Whether this is a thread start that selects the native sub-agent route.
bool requests_native_codex(std::string_view method, const nlohmann::json& params);

/// Checks the auto-compaction window of any request and, for a native start, the running
/// Codex version, the provider and the child model and effort.
std::expected<void, std::string> validate_native_codex_runtime(
    std::string_view method, const nlohmann::json& params, std::string_view version_text);

/// 1 to 200 bytes of ASCII letters, digits and - . / : _.
bool is_subagent_model_id(std::string_view text);

/// The thread's MCP servers merged over the ones it inherits from Codex's configuration (the
/// "config" member of a "config/read" result, or null), as a native start's parameters for
/// the bridge check; never sent.
std::expected<nlohmann::json, std::string> native_codex_effective_bridge_params(
    const nlohmann::json& params, const nlohmann::json& inherited);

/// Refuses a native start that can see a delegation bridge, a malformed bridge entry or a
/// bridge that is no longer live.
boost::asio::awaitable<std::expected<void, std::string>> verify_native_codex_bridges(
    agents::ChildAgentState& bridges, std::string method, const nlohmann::json& params);

/// The native start's working folder, or the not-dispatched refusal when it names none.
std::expected<std::string, std::string> native_startup_cwd(const nlohmann::json& params);

}
