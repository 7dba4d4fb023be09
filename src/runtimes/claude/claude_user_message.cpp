/*
 * Builds the JSON user message for one turn from a prompt and its attachments. The content blocks
 * keep the order of the attachments after the prompt; images are read and embedded as Base64,
 * while other files are only named by path. The first failing image or a failed uuid ends the work
 * with that error, so no partial message is returned.
 */
#include "runtimes/claude/claude_user_message.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "desktop/attachments/image_attachments.hpp"
#include "release_qa/uuid.hpp"

namespace tavrin_vazi_lib {

std::string claude_base64(std::span<const std::uint8_t> bytes)
{
    // One more byte for the terminator EVP_EncodeBlock writes after its output.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    // EVP_EncodeBlock takes an int length; attachments are far below that (50 MiB cap),
    // but encode in slices anyway so no size can overflow it.
    constexpr std::size_t slice = 3 * (1 << 20);
    std::size_t written = 0;
    // The slice length is a multiple of 3, so no slice but the last can end in padding and the
    // joined pieces equal one single encoding.
    for (std::size_t at = 0; at < bytes.size(); at += slice) {
        auto length = std::min(slice, bytes.size() - at);
        // Each slice starts at the terminator the previous one left and overwrites it.
        written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + written),
            bytes.data() + at, static_cast<int>(length)));
    }
    // Drops the last terminator: 4 input bytes reserve 9 characters and keep 8, and empty input
    // keeps none.
    text.resize(written);
    return text;
}

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> claude_user_message(
    std::string session_id, std::string prompt, std::vector<ClaudeAttachment> attachments)
{
    auto content = nlohmann::json::array();
    content.push_back({ { "type", "text" }, { "text", std::move(prompt) } });
    for (auto& attachment : attachments) {
        if (!attachment.is_image()) {
            content.push_back({ { "type", "text" }, { "text", fmt::format("Attached file available at: {}", attachment.path) } });
            continue;
        }
        // The type is settled before the file is read, so an unsupported image costs no read.
        auto media_type = image_attachment_media_type(attachment.path);
        if (!media_type)
            co_return std::unexpected(std::move(media_type).error());
        auto reading = read_attachment_file(attachment.path);
        auto data = co_await std::move(reading);
        if (!data)
            co_return std::unexpected(std::move(data).error());
        content.push_back({
            { "type", "image" },
            { "source", { { "type", "base64" }, { "media_type", *media_type }, { "data", claude_base64(*data) } } },
        });
    }
    auto uuid = release_qa::random_uuid_v4();
    if (!uuid)
        co_return std::unexpected(std::move(uuid).error());
    co_return nlohmann::json {
        { "type", "user" },
        { "uuid", release_qa::uuid_text(*uuid) },
        { "message", { { "role", "user" }, { "content", std::move(content) } } },
        { "parent_tool_use_id", nullptr },
        { "session_id", std::move(session_id) },
    };
}

}
