#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "transcription/http_client.hpp"
#include "transcription/keys.hpp"
#include "transcription/transcription_state.hpp"

// The transcription models each provider offers: OpenAI's from the saved key's model list
// (a built-in list when that cannot be read), OpenRouter's from its public catalogue.

namespace tavrin_vazi_lib {
class SharedState;
}

namespace tavrin_vazi_lib::transcription {

/// What the settings pane lists.
struct TranscriptionModelCatalog {
    std::vector<TranscriptionModel> models;
    /// "live" or "builtin".
    std::string source;
    std::optional<std::string> notice;
};

nlohmann::ordered_json to_json(const TranscriptionModelCatalog& catalog);

std::vector<TranscriptionModel> builtin_openai_models();
bool openai_model_supported(std::string_view id);
TranscriptionModel openai_model_entry(std::string_view id);
bool openai_model_order(std::string_view left, std::string_view right);
std::vector<TranscriptionModel> parse_openai_models(const nlohmann::json& value);
std::vector<TranscriptionModel> parse_openrouter_models(const nlohmann::json& value);
bool architecture_lists(const nlohmann::json& entry, std::string_view field, std::string_view value);
std::optional<std::string> clean_catalog_text(const nlohmann::json& value, std::size_t limit);

/// What the model lists and uploads need besides the state.
struct TranscriptionContext {
    TranscriptionState& state;
    TranscriptionKeys& keys;
    TranscriptionEndpoints endpoints;
};

/// The context of the application's voice input; nothing before it is registered.
std::optional<TranscriptionContext> transcription_context(SharedState& app);

/// The JSON of a models endpoint, or one sentence.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> fetch_model_list(
    const TranscriptionContext& context, std::string url, std::optional<std::string> key, TranscriptionProvider provider);

/// The provider's current list, or one sentence.
boost::asio::awaitable<std::expected<std::vector<TranscriptionModel>, std::string>> load_provider_models(
    const TranscriptionContext& context, TranscriptionProvider provider);

/// `transcription_models`.
boost::asio::awaitable<std::expected<TranscriptionModelCatalog, std::string>> transcription_models(
    const TranscriptionContext& context, TranscriptionProvider provider, bool force);

}
