#pragma once

// The providers' published price lists, fetched for the page's own price table: only
// the named provider's text document, and never a large one.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "provider_auth/model_service_settings.hpp"

namespace tavrin_vazi_lib {

class CommandRegistry;

namespace pricing_sources {

/// Whether a redirect from the document at `origin` to `next` is followed, with
/// `visited` addresses asked so far (the document's own counts as the first).
bool redirect_allowed(std::string_view origin, std::string_view next, int visited);

/// Whether the Content-Type names a text document other than HTML.
bool accepts_content_type(const std::optional<std::string>& content_type);

/// The document URL of "cursor", "openai" or "anthropic"; nothing for any other source.
std::optional<std::string> document_url(const ModelServiceSettings& settings, std::string_view source);

}

/// The document text of one source, or the sentence that says why not.
boost::asio::awaitable<std::expected<std::string, std::string>> fetch_pricing_document(
    ModelServiceSettings settings, std::string source);

namespace provider_auth {

/// Registers `fetch_pricing_document`.
void register_pricing_commands(CommandRegistry& registry);

}

}
