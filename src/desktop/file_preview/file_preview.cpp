#include "desktop/file_preview/file_preview.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/file_handle.hpp"
#include "base/utf8.hpp"
#include "config/asset_scope.hpp"
#include "config/export_path.hpp"
#include "git/project_git/untracked_preview.hpp"

namespace tavrin_vazi_lib::file_preview {

namespace fs = std::filesystem;

namespace {

// True when the only fault of `bytes` is a character whose last bytes were cut off:
// the invalid tail is shorter than a whole sequence and starts like one.
bool only_cut_at_end(std::string_view bytes, std::size_t valid_length)
{
    std::string_view tail = bytes.substr(valid_length);
    if (tail.empty() || tail.size() > 3)
        return false;
    auto lead = static_cast<unsigned char>(tail[0]);
    std::size_t needed = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
    if (needed == 0 || tail.size() >= needed)
        return false;
    // The cut part must be a valid beginning: complete it with the smallest continuation
    // that keeps it valid and check the result.
    for (unsigned char fill = 0x80; fill <= 0xBF; ++fill) {
        std::string completed(tail);
        completed.append(needed - tail.size(), static_cast<char>(fill));
        if (utf8::is_valid(completed))
            return true;
    }
    return false;
}

}

std::expected<FilePreview, std::string> preview_sync(std::string_view root, std::string_view path)
{
    if (root.empty() || path.empty() || !root.starts_with('/') || !path.starts_with('/'))
        return std::unexpected("File previews require an absolute project folder and file path");
    // The system reads a path only up to its first NUL, so the file read would not be the
    // one named.
    if (root.find('\0') != std::string_view::npos || path.find('\0') != std::string_view::npos)
        return std::unexpected("File previews require a project folder and file path without NUL characters");

    std::error_code error;
    fs::path canonical_root = fs::canonical(fs::path(root), error);
    if (error)
        return std::unexpected(fmt::format("Could not open the project folder: {}", error.message()));
    if (!fs::is_directory(canonical_root, error))
        return std::unexpected("The project folder is not a directory");
    fs::path canonical_file = fs::canonical(fs::path(path), error);
    if (error)
        return std::unexpected(fmt::format("Could not open the selected file: {}", error.message()));
    if (!path_is_within(canonical_file, canonical_root))
        return std::unexpected("The selected file is outside the project folder");
    std::string relative = canonical_file == canonical_root ? std::string() : canonical_file.lexically_relative(canonical_root).native();
    if (!utf8::is_valid(relative))
        return std::unexpected("The selected filename cannot be previewed");

    auto read = git_inspection::preview_untracked_file(canonical_root, relative);
    if (!read)
        return std::unexpected(read.error());

    std::string_view bytes(reinterpret_cast<const char*>(read->bytes.data()), read->bytes.size());
    bool truncated = read->truncated || bytes.size() > preview_limit;
    bytes = bytes.substr(0, preview_limit);

    FilePreview preview;
    preview.truncated = truncated;
    if (bytes.find('\0') != std::string_view::npos) {
        preview.binary = true;
        return preview;
    }
    std::size_t valid = utf8::check(bytes).valid_up_to;
    if (valid == bytes.size() || (truncated && only_cut_at_end(bytes, valid)))
        preview.text = std::string(bytes.substr(0, valid));
    else
        preview.binary = true;
    return preview;
}

std::expected<void, std::string> export_text_sync(std::string_view path, std::string_view contents)
{
    if (contents.size() > export_limit)
        return std::unexpected("The exported text exceeds 20 MB.");
    auto destination = validated_export_path(path);
    if (!destination)
        return std::unexpected(destination.error());

    // A replaced file keeps its permissions, as it would when written in place; a new one
    // gets those of any file the app creates.
    auto replaced = replace_file_contents(*destination, contents,
        { .mode = 0666, .masked_by_umask = true, .keep_existing_mode = true });
    if (!replaced)
        return std::unexpected(fmt::format("Could not export the text file: {}", system_error_text(replaced.error().error)));
    return {};
}

}
