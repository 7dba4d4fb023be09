#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tavrin_vazi_lib::file_preview {

/// The most bytes of a file shown as text.
inline constexpr std::size_t preview_limit = 250'000;

/// The most bytes of text the page may export.
inline constexpr std::size_t export_limit = 20'971'520;

/// The beginning of a project file as text, or word that it is binary.
struct FilePreview {
    std::string text;
    bool truncated = false;
    bool binary = false;
};

/// Previews `path`, which must lie inside the folder `root` once every link is resolved.
std::expected<FilePreview, std::string> preview_sync(std::string_view root, std::string_view path);

/// Writes `contents` to a destination that passed the export-path rules. The text goes to
/// a temporary file beside the destination that is renamed over it, so a failed write
/// leaves the old file whole and a link planted at the destination is replaced, not followed.
std::expected<void, std::string> export_text_sync(std::string_view path, std::string_view contents);

}
