/*
 * Checks that a path names an existing folder and hands it to the platform's opener, started
 * detached. Each failure comes back as a sentence for the user.
 */
#include "desktop/workspace_folder/workspace_folder.hpp"

#include <cerrno>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/file_handle.hpp"

namespace tavrin_vazi_lib::workspace_folder {

// Takes the opener as a parameter, so callers can supply another than the platform's default.
std::expected<void, std::string> open_folder(std::string_view path, const platform::Opener& opener)
{
    if (path.empty() || !path.starts_with('/'))
        return std::unexpected("This thread does not have an absolute working folder.");
    // The system reads a path only up to its first NUL: the folder checked and opened
    // would be a shorter path than the one asked for.
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected("This thread's working folder path contains a NUL character.");
    // stat needs a NUL-terminated string, which a string_view does not promise.
    std::string folder(path);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return std::unexpected(fmt::format("Could not access the thread's folder: {}", system_error_text(errno)));
    // stat follows symbolic links, so a link to a folder passes here and a link to a file does
    // not.
    if (!S_ISDIR(info.st_mode))
        return std::unexpected("The thread's working path is not a folder.");
    if (::stat(folder.c_str(), &info) != 0)
        return std::unexpected(fmt::format("Could not open the thread's folder: {}", system_error_text(errno)));
    auto started = platform::open_detached(opener, folder);
    if (!started)
        return std::unexpected(fmt::format("Could not open the thread's folder: {}", started.error()));
    return {};
}

std::expected<void, std::string> open_folder(std::string_view path)
{
    return open_folder(path, platform::default_opener());
}

}
