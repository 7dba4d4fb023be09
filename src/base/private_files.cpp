#include "base/private_files.hpp"

#include <cerrno>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace tavrin_vazi_lib {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::error_code> system_failure(int error)
{
    return std::unexpected(std::error_code(error, std::system_category()));
}

// Takes from a path already examined by `info` every permission beyond `limit`, when the
// user owns it. Nothing is granted: an owner who shut the file to himself keeps it shut.
std::expected<void, std::error_code> tighten(const fs::path& path, const struct stat& info, ::mode_t limit)
{
    ::mode_t current = info.st_mode & 07777;
    if (info.st_uid != ::geteuid() || (current & ~limit) == 0)
        return {};
    if (::chmod(path.c_str(), current & limit) != 0)
        return system_failure(errno);
    return {};
}

}

std::expected<void, std::error_code> create_private_folders(const fs::path& folder)
{
    // The missing levels, innermost first.
    std::vector<fs::path> missing;
    struct stat info {};
    for (fs::path level = folder; !level.empty(); level = level.parent_path()) {
        if (::stat(level.c_str(), &info) == 0)
            break;
        if (errno != ENOENT)
            return system_failure(errno);
        missing.push_back(level);
        if (level == level.parent_path())
            break;
    }
    for (auto level = missing.rbegin(); level != missing.rend(); ++level) {
        if (::mkdir(level->c_str(), private_folder_mode) != 0) {
            if (errno != EEXIST)
                return system_failure(errno);
            continue;
        }
        // The creation mask may have taken bits the owner needs.
        if (::chmod(level->c_str(), private_folder_mode) != 0)
            return system_failure(errno);
    }
    if (::stat(folder.c_str(), &info) != 0)
        return system_failure(errno);
    if (!S_ISDIR(info.st_mode))
        return system_failure(ENOTDIR);
    // NOTE: a file system without owner permissions refuses the change; its folder is used
    // as it is rather than failing every feature that keeps something there.
    (void)tighten(folder, info, private_folder_mode);
    return {};
}

std::expected<void, std::error_code> make_private(const fs::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT ? std::expected<void, std::error_code> {} : system_failure(errno);
    if (S_ISDIR(info.st_mode))
        return tighten(path, info, private_folder_mode);
    if (S_ISREG(info.st_mode))
        return tighten(path, info, private_file_mode);
    return {};
}

}
