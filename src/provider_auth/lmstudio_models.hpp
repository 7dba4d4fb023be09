#pragma once

// The models of the user's LM Studio server, for the page's model picker, and the address
// rules that the model tasks share.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib {

class CommandRegistry;

/// The typed server address as an http or https base URL ending in "/v1", or the sentence
/// that says what is wrong with it.
std::expected<std::string, std::string> normalize_lmstudio_base_url(std::string_view text);

/// The native model list beside a normalised base URL ("/api/v1/models").
std::string lmstudio_native_models_url(const std::string& base_url);

/// The bearer token a request to `url` carries: the saved token goes over https, and over
/// plain http only to this machine (127.0.0.0/8, ::1, "localhost"); anywhere else, and
/// without a saved token, the placeholder "lm-studio".
std::string lmstudio_bearer_token(std::string_view url, const std::optional<std::string>& saved);

/// The native list as an OpenAI-style model list, or nothing when it has another shape.
std::optional<nlohmann::json> normalize_lmstudio_model_catalog(const nlohmann::json& document);

/// One native entry as a model object; nothing for entries that are not language models.
std::optional<nlohmann::json> lmstudio_catalog_entry(const nlohmann::json& entry);

namespace provider_auth {

/// Registers `list_lmstudio_models`.
void register_lmstudio_commands(CommandRegistry& registry);

}

}
