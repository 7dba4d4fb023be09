#include "desktop/file_preview/file_preview.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "git/project_git/untracked_preview.hpp"
#include "config/asset_scope.hpp"
#include "base/file_handle.hpp"
#include "base/random_token.hpp"
#include "base/utf8.hpp"
#include "config/export_path.hpp"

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

    auto failure = [](const std::string& reason) { return std::unexpected(fmt::format("Could not export the text file: {}", reason)); };
    auto token = random_hex_token();
    if (!token)
        return failure(token.error());
    fs::path temporary = destination->parent_path()
        / fmt::format(".{}.{}.tmp", destination->filename().native(), token->substr(0, 12));
    FileHandle file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file)
        return failure(system_error_text(errno));

    // A replaced file keeps its permissions, as it would when written in place.
    struct stat existing {};
    if (::stat(destination->c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        (void)::fchmod(file.get(), existing.st_mode & 07777);

    auto written = write_all(file.get(), contents.data(), contents.size());
    if (written && ::fsync(file.get()) != 0)
        written = std::unexpected(system_error_text(errno));
    if (written)
        written = file.close();
    if (written && ::rename(temporary.c_str(), destination->c_str()) != 0)
        written = std::unexpected(system_error_text(errno));
    if (!written) {
        ::unlink(temporary.c_str());
        return failure(written.error());
    }
    return {};
}

}
