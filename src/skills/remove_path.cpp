/*
 * Removes a path with descriptor-based system calls, so that a link is deleted and never entered.
 * One lstat decides the way: a non-folder is unlinked, while a folder is opened, emptied from the
 * inside out by a recursive walk and then removed by path. The walk reports plain error numbers,
 * which the public function turns into text. The first failure stops the work, and what was
 * deleted before it stays deleted.
 */
#include "skills/remove_path.hpp"

#include <cerrno>
#include <string_view>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_handle.hpp"

namespace tavrin_vazi_lib::skills {

namespace {

// Empties the folder open as `folder` and answers the error number of the first failure.
int empty_folder(int folder)
{
    // The listing owns a duplicate, so the walk keeps its own descriptor for *at calls.
    int listing_fd = ::dup(folder);
    // The duplicate shares its read position with `folder`, so the listing starts at the first
    // entry only because callers pass a freshly opened descriptor.
    if (listing_fd < 0)
        return errno;
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        int error = errno;
        ::close(listing_fd);
        return error;
    }
    // Names are gathered before anything is deleted, so removals cannot disturb the listing, and
    // it is closed before the recursion goes deeper.
    std::vector<std::string> names;
    while (true) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        auto* entry = ::readdir(listing);
        if (!entry) {
            int error = errno;
            ::closedir(listing);
            if (error != 0)
                return error;
            break;
        }
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    for (const auto& name : names) {
        struct ::stat status {};
        if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished after the listing is already in the wanted state.
            if (errno == ENOENT)
                continue;
            return errno;
        }
        if (S_ISDIR(status.st_mode)) {
            FileHandle inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!inner)
                return errno;
            // Something else swapped in under that name is left alone.
            struct ::stat opened {};
            if (::fstat(inner.get(), &opened) != 0)
                return errno;
            if (opened.st_dev != status.st_dev || opened.st_ino != status.st_ino)
                return EAGAIN;
            if (int error = empty_folder(inner.get()); error != 0)
                return error;
            if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                return errno;
        } else if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
            return errno;
        }
    }
    return 0;
}

}

std::expected<void, std::string> remove_path_if_present(const std::filesystem::path& path)
{
    struct ::stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return {};
        return std::unexpected(system_error_text(errno));
    }
    if (!S_ISDIR(status.st_mode)) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(system_error_text(errno));
        return {};
    }
    FileHandle folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder)
        return std::unexpected(system_error_text(errno));
    if (int error = empty_folder(folder.get()); error != 0)
        return std::unexpected(system_error_text(error));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(system_error_text(errno));
    return {};
}

}
