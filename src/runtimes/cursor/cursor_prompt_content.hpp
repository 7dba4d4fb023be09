#pragma once

// The content blocks of one Cursor prompt: the user's message (wrapped with the turn's app
// system prompt when it has one), then one block per attachment: images embedded as Base64,
// every other file as a link the agent reads itself.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtimes/cursor/cursor_turn_options.hpp"

namespace tavrin_vazi_lib::cursor {

/// The text block's text: the message inside the instruction wrapper with the system prompt,
/// or the message alone without one.
std::string cursor_prompt_text(const std::string& message, const std::optional<std::string>& system_prompt);

/// The "file://" address of an attachment: the path as it stands, without percent-encoding.
std::string cursor_attachment_uri(const std::string& path);

/// The text block, then the attachments' blocks in order; or the sentence of the first
/// attachment that cannot be sent (nothing is answered in part).
boost::asio::awaitable<std::expected<std::vector<nlohmann::json>, std::string>> cursor_prompt_content(
    std::string message, std::optional<std::string> system_prompt, std::vector<CursorAttachment> attachments);

}
