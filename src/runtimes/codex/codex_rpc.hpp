#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

// The page's one door to the shared Codex app server: an allow-list of methods, the checks
// the page cannot be trusted with, some rewrites of requests and results, and one repeat of
// a read-only request when the server died under it.

namespace tavrin_vazi_lib {

struct AppServer;
struct RuntimeState;

namespace provider_auth {
struct ProviderAuthState;
}
namespace agents {
struct ChildAgentState;
}

/// What a pass-through call reads and locks.
struct CodexRpcServices {
    RuntimeState& runtime;
    provider_auth::ProviderAuthState& auth;
    agents::ChildAgentState& bridges;
};

/// A method the page may send, and whether it only reads.
struct CodexRpcMethod {
    std::string_view name;
    bool read_only;
};

/// The method's entry in the allow-list (compared byte for byte), or nothing.
std::optional<CodexRpcMethod> find_codex_rpc_method(std::string_view method);

/// Forwards one method with its parameters and answers the (rewritten) result, or a sentence.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> codex_rpc(
    CodexRpcServices services, std::string method, nlohmann::json params);

/// Sign-in and sign-out: under a refresh reservation, replacing a server that runs on an API
/// key first. The caller holds the OpenAI change lock.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> codex_account_road(
    RuntimeState& runtime, std::string method, nlohmann::json params);

}
