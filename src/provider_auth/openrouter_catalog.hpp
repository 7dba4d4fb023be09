#pragma once

// The page's direct look-ups at OpenRouter: the tool-capable model catalogue, the
// endpoints of one model and what the user can still spend.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "provider_auth/service_http.hpp"

namespace tavrin_vazi_lib {

class CommandRegistry;

/// What the user can still spend: "remaining", "used" (null when unknown), "source"
/// ("account" or "keyLimit").
struct OpenRouterCredits {
    double remaining = 0;
    std::optional<double> used;
    std::string source;
};

nlohmann::ordered_json to_json(const OpenRouterCredits& credits);

/// A fresh catalogue client (20 seconds over each request).
std::expected<std::shared_ptr<ServiceClient>, std::string> openrouter_client(const ModelServiceSettings& settings);

/// GETs `url` with X-Title and, when a key is saved, the key as bearer credential; an
/// answer over `cap` bytes fails.
boost::asio::awaitable<std::expected<ServiceResponse, std::string>> openrouter_get_request(
    std::shared_ptr<ServiceClient> client, std::string url, std::size_t cap);

/// The "provider/model" path of a slug (a ":variant" dropped), or the sentence asking for
/// a complete slug.
std::expected<std::string, std::string> openrouter_model_path(std::string_view slug);

/// The document with its "data" list reduced to models that take tools; any other shape
/// unchanged.
nlohmann::json openrouter_tool_models(nlohmann::json document);

std::optional<OpenRouterCredits> parse_openrouter_account_credits(const nlohmann::json& document);
std::optional<OpenRouterCredits> parse_openrouter_key_limit(const nlohmann::json& document);

namespace provider_auth {

/// Registers `list_openrouter_models`, `openrouter_model` and `openrouter_credits`.
void register_openrouter_catalog_commands(CommandRegistry& registry);

}

}
