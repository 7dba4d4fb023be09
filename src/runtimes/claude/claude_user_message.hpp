#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtimes/claude/claude_turn_options.hpp"

namespace tavrin_vazi_lib {

/// The stream-json user message for Claude Zedi's input: a fresh version 4 "uuid", the
/// prompt as the first text block, each image attachment embedded as Base64, each other
/// attachment as a line naming its path, and the thread id as "session_id". Fails with
/// the attachment's sentence when an image has an unsupported type or cannot be read.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> claude_user_message(
    std::string session_id, std::string prompt, std::vector<ClaudeAttachment> attachments);

/// Standard Base64 (RFC 4648, padded) of the bytes.
std::string claude_base64(std::span<const std::uint8_t> bytes);

}
