#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tavrin_vazi_lib {

/// The largest image the application stores or sends: 50 MiB ("50 MB" in messages).
inline constexpr std::uint64_t image_attachment_limit = 52'428'800;

/// The media type of a supported image path ("image/png"...), judged by its extension,
/// or the refusal sentence of `unsupported_image_format_error`.
std::expected<std::string, std::string> image_attachment_media_type(const std::filesystem::path& path);

/// The sentence that refuses an image path: its own for HEIC/HEIF, a general one otherwise.
std::string unsupported_image_format_error(const std::filesystem::path& path);

/// The lower-cased extension when it is one of the supported image types.
std::optional<std::string> supported_preview_image_extension(const std::filesystem::path& path);

/// The extension the page sent for a pasted image, trimmed and lower-cased, or a refusal.
std::expected<std::string, std::string> normalized_pasted_image_extension(std::string_view extension);

/// The path of a new stored image: "<base>/<time>-<first 8 of token>/<clean name>.<extension>".
/// The token must hold at least 8 characters.
std::filesystem::path durable_image_destination(const std::filesystem::path& base,
    const std::optional<std::string>& display_name, std::string_view extension, std::int64_t time_ms,
    std::string_view token);

/// Nothing when the path names a regular file (links followed) of at most 50 MiB,
/// otherwise the refusal sentence.
std::expected<void, std::string> check_image_attachment_file_sync(const std::filesystem::path& path);
boost::asio::awaitable<std::expected<void, std::string>> check_image_attachment_file(std::filesystem::path path);

/// The whole content of an attached image after the check above.
std::expected<std::vector<std::uint8_t>, std::string> read_attachment_file_sync(const std::filesystem::path& path);
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> read_attachment_file(
    std::filesystem::path path);

/// The folder to grant an agent for a non-image attachment: the canonical parent folder
/// of a regular file, unless that folder is too broad or too private to hand out (the
/// root, a top-level folder, the home folder or a folder above it, a hidden folder, or a
/// system folder).
std::optional<std::filesystem::path> attachment_add_dir(const std::filesystem::path& path);

/// The text form of a path for answers to the page; invalid UTF-8 becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

/// The commands that store a pasted image, keep a durable copy of an attached one, and
/// grant the page one image for preview. Each answers the path as text, or the sentence.
namespace attachments {

std::expected<std::string, std::string> save_pasted_image(std::string_view data_base64, std::string_view extension,
    const std::optional<std::string>& display_name);
std::expected<std::string, std::string> persist_image_attachment(const std::filesystem::path& path,
    const std::optional<std::string>& display_name);
std::expected<void, std::string> prepare_image_preview(const std::filesystem::path& path);

}

}
