/*
 * Opens and reads files below a project root through descriptors, naming one entry at a time
 * inside a folder that is already open. The longest path runs through read_small_file: the
 * relative path is split into names, the folders are walked, the last name is opened as a regular
 * file and its bytes are read up to a bound. Opening below the root reports an OpenFailure, which
 * tells a link or special file from a system error; the lower-level calls report the bare error
 * number. No state is kept between calls.
 */
#include "run_discovery/project_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tavrin_vazi_lib::run_discovery {

namespace fs = std::filesystem;

std::string os_error_text(int error)
{
    return fmt::format("{} (os error {})", system_error_text(error), error);
}

namespace {

EntryKind entry_kind_of(mode_t mode)
{
    if (S_ISLNK(mode))
        return EntryKind::Link;
    if (S_ISREG(mode))
        return EntryKind::File;
    if (S_ISDIR(mode))
        return EntryKind::Folder;
    return EntryKind::Other;
}

}

std::expected<EntryKind, int> kind_at(int folder, const std::string& name)
{
    struct stat seen {};
    // AT_SYMLINK_NOFOLLOW makes a link report itself. Without it Link would never be seen, and a
    // dangling link would look like a missing name.
    if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(errno);
    return entry_kind_of(seen.st_mode);
}

std::expected<FileHandle, OpenFailure> open_folder_at(int folder, const std::string& name)
{
    // O_NOFOLLOW guards only the last part of a path, so `name` must be a single name: with "a/b"
    // a link at "a" would still be followed.
    int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        return FileHandle(fd);
    // Saved at once, because the lookup in kind_at may overwrite errno.
    int error = errno;
    // A link opened with both flags can fail with either error, and a plain file also gives
    // ENOTDIR, so the kind decides: a link becomes { 0, true, false }, a plain file keeps ENOTDIR.
    if (error == ELOOP || error == ENOTDIR) {
        auto kind = kind_at(folder, name);
        if (kind && *kind == EntryKind::Link)
            return std::unexpected(OpenFailure { 0, true, false });
    }
    return std::unexpected(OpenFailure { error, false, false });
}

std::expected<FileHandle, OpenFailure> open_file_at(int folder, const std::string& name)
{
    // Look first, so that a FIFO or device is never opened; the descriptor is checked again.
    auto kind = kind_at(folder, name);
    if (!kind)
        return std::unexpected(OpenFailure { kind.error(), false, false });
    if (*kind == EntryKind::Link)
        return std::unexpected(OpenFailure { 0, true, false });
    if (*kind != EntryKind::File)
        return std::unexpected(OpenFailure { 0, false, true });
    return open_seen_file_at(folder, name);
}

std::expected<FileHandle, OpenFailure> open_seen_file_at(int folder, const std::string& name)
{
    // The name may have changed since it was looked at. O_NONBLOCK keeps the open from waiting for
    // a FIFO's writer, and O_NOCTTY keeps a terminal from becoming the controlling one.
    int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int error = errno;
        if (error == ELOOP)
            return std::unexpected(OpenFailure { 0, true, false });
        return std::unexpected(OpenFailure { error, false, false });
    }
    FileHandle file(fd);
    struct stat seen {};
    if (::fstat(fd, &seen) != 0)
        return std::unexpected(OpenFailure { errno, false, false });
    // This checks the opened object and not the name, so a later swap of the name cannot change
    // the answer.
    if (!S_ISREG(seen.st_mode))
        return std::unexpected(OpenFailure { 0, false, true });
    return file;
}

std::expected<FileHandle, int> open_root(const fs::path& root)
{
    // O_NOFOLLOW is left out here, so a link as the root's last name is followed; the refusal of
    // links starts below this descriptor.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(errno);
    return FileHandle(fd);
}

std::expected<FileHandle, OpenFailure> open_folder_path(int root, const std::vector<std::string>& components)
{
    // The walk starts on a duplicate, so the caller keeps its own root descriptor. With no
    // components the duplicate itself is the result.
    int fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(OpenFailure { errno, false, false });
    FileHandle current(fd);
    for (const auto& name : components) {
        auto next = open_folder_at(current.get(), name);
        if (!next)
            return std::unexpected(next.error());
        current = std::move(*next);
    }
    return current;
}

std::expected<std::string, int> read_from(int file, std::uint64_t offset, std::size_t limit)
{
    std::string bytes(limit, '\0');
    std::size_t filled = 0;
    while (filled < limit) {
        // pread may return fewer bytes than asked and leaves the file position alone. With a limit
        // of 10 and a file of 6 bytes, the first call gives 6, the next gives 0, and the buffer
        // shrinks to 6.
        auto got = ::pread(file, bytes.data() + filled, limit - filled, static_cast<off_t>(offset + filled));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(errno);
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

std::expected<std::vector<FolderEntry>, int> read_folder(int folder, std::size_t max_entries, bool* more, const std::atomic<bool>* cancelled)
{
    // closedir closes the descriptor it was given, so a duplicate is listed. Duplicates share one
    // read position, hence the rewind before the first entry.
    int fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(errno);
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        int error = errno;
        ::close(fd);
        return std::unexpected(error);
    }
    ::rewinddir(listing);
    std::vector<FolderEntry> entries;
    // Counts entries read, not entries kept, so names whose kind lookup fails still use up the
    // allowance.
    std::size_t taken = 0;
    if (more)
        *more = false;
    int failure = 0;
    while (true) {
        if (cancelled && cancelled->load(std::memory_order_acquire)) {
            failure = ECANCELED;
            break;
        }
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        auto* entry = ::readdir(listing);
        if (!entry) {
            failure = errno;
            break;
        }
        std::string_view name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        // Tested only once a further real entry has been read: with a maximum of 3, a folder of 3
        // leaves `more` false and a folder of 4 sets it.
        if (taken == max_entries) {
            if (more)
                *more = true;
            break;
        }
        ++taken;
        FolderEntry kept { std::string(name), EntryKind::Other };
        switch (entry->d_type) {
        case DT_REG: kept.kind = EntryKind::File; break;
        case DT_DIR: kept.kind = EntryKind::Folder; break;
        case DT_LNK: kept.kind = EntryKind::Link; break;
        // Some file systems report no type, so the entry is looked up. One whose lookup fails, for
        // example because it has just vanished, is skipped without ending the listing.
        case DT_UNKNOWN: {
            auto kind = kind_at(::dirfd(listing), kept.name);
            if (!kind)
                continue;
            kept.kind = *kind;
            break;
        }
        default: break;
        }
        entries.push_back(std::move(kept));
    }
    ::closedir(listing);
    if (failure != 0)
        return std::unexpected(failure);
    return entries;
}

std::optional<std::vector<std::string>> plain_components(const fs::path& relative)
{
    if (relative.has_root_path())
        return std::nullopt;
    std::vector<std::string> names;
    for (const auto& part : relative) {
        auto name = part.string();
        // Iterating "src/./a/" yields "src", ".", "a" and an empty part for the final slash; the
        // result is "src", "a".
        if (name.empty() || name == ".")
            continue;
        if (name == "..")
            return std::nullopt;
        names.push_back(std::move(name));
    }
    return names;
}

std::optional<std::string> read_small_file(int root, const fs::path& relative, std::size_t limit)
{
    auto names = plain_components(relative);
    if (!names || names->empty())
        return std::nullopt;
    auto file_name = names->back();
    names->pop_back();
    auto folder = open_folder_path(root, *names);
    if (!folder)
        return std::nullopt;
    auto file = open_file_at(folder->get(), file_name);
    if (!file)
        return std::nullopt;
    // The one extra byte shows that a file is too long: with a limit of 100, a file of 101 bytes
    // is refused and not cut.
    auto bytes = read_from(file->get(), 0, limit + 1);
    if (!bytes || bytes->size() > limit)
        return std::nullopt;
    return std::move(*bytes);
}

}
