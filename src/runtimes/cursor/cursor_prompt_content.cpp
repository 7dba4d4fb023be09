/*
 * Builds the list of JSON blocks that make up one prompt. The text block comes first and is built
 * by plain string work. Each attachment then becomes either a link, for which the file is not
 * opened here, or an image block with the file's bytes inside. Only the image branch can suspend
 * or fail, and its first failure discards the blocks built so far.
 */
#include "runtimes/cursor/cursor_prompt_content.hpp"

#include <filesystem>

#include "base/utf8.hpp"
#include "desktop/attachments/image_attachments.hpp"
#include "runtimes/claude/claude_user_message.hpp"

namespace tavrin_vazi_lib::cursor {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr std::string_view cursor_instructions_preamble
    = "Tavrin Zedi current app system-prompt configuration for this turn. This latest snapshot supersedes earlier app "
      "system-prompt snapshots, resolved system-skill envelopes, and unresolved @skill selections from earlier app system "
      "prompts. Do not treat removed system-selected skills as current requirements. User-message skills and ordinary "
      "conversation instructions remain valid independently. Native permissions, delegation policy, and other non-app-system "
      "instructions remain in force.";

// Stands in for a prompt that is present but blank. With the preamble before it, it tells the
// agent that an earlier app prompt in the same conversation no longer holds.
constexpr std::string_view cursor_no_system_prompt
    = "Current effective app system prompt: none. There is no additional app system prompt or system-selected skill for this "
      "turn.";

/// The last component of the path when it is an ordinary name in valid UTF-8, else "attachment".
std::string cursor_link_name(const std::string& path)
{
    // "/tmp/a.txt" gives "a.txt", while "/tmp/" has an empty last component and gives
    // "attachment".
    auto name = std::filesystem::path(path).filename();
    auto text = name.native();
    if (text.empty() || text == "." || text == ".." || !utf8::is_valid(text))
        return "attachment";
    return text;
}

}

std::string cursor_prompt_text(const std::string& message, const std::optional<std::string>& system_prompt)
{
    // An absent prompt and a blank one differ: absent leaves the message untouched, blank still
    // gets the wrapper with the "none" text.
    if (!system_prompt)
        return message;
    auto trimmed = utf8::trim_white_space(*system_prompt);
    std::string text = "<brenvolt_instructions>\n";
    text += cursor_instructions_preamble;
    text += "\n\n";
    text += trimmed.empty() ? cursor_no_system_prompt : trimmed;
    text += "\n</brenvolt_instructions>\n\n";
    text += message;
    return text;
}

std::string cursor_attachment_uri(const std::string& path)
{
    return "file://" + path;
}

asio::awaitable<std::expected<std::vector<json>, std::string>> cursor_prompt_content(
    std::string message, std::optional<std::string> system_prompt, std::vector<CursorAttachment> attachments)
{
    std::vector<json> blocks;
    blocks.push_back(json { { "type", "text" }, { "text", cursor_prompt_text(message, system_prompt) } });
    for (auto& attachment : attachments) {
        auto uri = cursor_attachment_uri(attachment.path);
        // Every kind other than exactly "image" becomes a link, unknown kinds included.
        if (attachment.kind != "image") {
            blocks.push_back(json { { "type", "resource_link" }, { "name", cursor_link_name(attachment.path) }, { "uri", std::move(uri) } });
            continue;
        }
        // Settled before the read, so an image refused here costs no file read.
        auto media_type = image_attachment_media_type(std::filesystem::path(attachment.path));
        if (!media_type)
            co_return std::unexpected(std::move(media_type).error());
        auto reading = read_attachment_file(std::filesystem::path(attachment.path));
        auto bytes = co_await std::move(reading);
        if (!bytes)
            co_return std::unexpected(std::move(bytes).error());
        // The whole file travels inside the message, and Base64 makes 4 characters of every 3
        // bytes: a 3 MB image adds about 4 MB.
        blocks.push_back(json { { "type", "image" }, { "mimeType", std::move(*media_type) }, { "data", claude_base64(*bytes) },
            { "uri", std::move(uri) } });
    }
    co_return blocks;
}

}
