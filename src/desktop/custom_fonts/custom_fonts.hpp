#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_vazi_lib::custom_fonts {

/// The largest font file accepted: 20 MiB ("20 MB" in messages).
inline constexpr std::uint64_t font_size_limit = 20'971'520;

/// What an import answers: the stored file name and a name to show the user.
struct ImportedFont {
    std::string file;
    std::string name;
};

/// The lower-cased extension when it is "ttf", "otf", "woff" or "woff2".
std::optional<std::string> font_extension(const std::filesystem::path& path);

/// The folder that keeps imported fonts ("custom-fonts" in the application data).
std::expected<std::filesystem::path, std::string> fonts_dir();

/// The store folder joined with a valid stored name (a lower-case UUID and a font
/// extension), or "That custom font file name is not valid.".
std::expected<std::filesystem::path, std::string> stored_font_path(std::string_view file_name);

/// A readable name from a font file's name ("Inter-Bold_Italic.woff2" reads "Inter Bold Italic").
std::string readable_font_name(const std::filesystem::path& path);

/// The bytes of a font file that passes the size and signature checks. I/O failures
/// are answered as "<context>: <system error>".
std::expected<std::vector<std::uint8_t>, std::string> read_font_file(const std::filesystem::path& path,
    std::string_view context);

/// The three operations of the commands, synchronous.
std::expected<ImportedFont, std::string> import_font(const std::filesystem::path& path);
std::expected<std::vector<std::uint8_t>, std::string> read_stored_font(std::string_view file_name);
std::expected<void, std::string> remove_stored_font(std::string_view file_name);

}
