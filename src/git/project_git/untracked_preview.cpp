/*
 * Turns a repository-relative name into the first bytes of an untracked file, or into a line of
 * text when the name is a symbolic link. The name is checked as text first, then walked one
 * segment at a time, each opened relative to the descriptor of the folder before it. Type check
 * and read both use the final descriptor, so they concern the same file even if its name is
 * replaced meanwhile.
 */
#include "git/project_git/untracked_preview.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file_handle.hpp"
#include "ipc/command.hpp"

namespace tavrin_vazi_lib::git_inspection {

namespace {

// O_NOFOLLOW guards just the last component of a path, which is why names below the root are
// opened one segment at a time. O_NONBLOCK keeps the open from waiting on a FIFO that has no
// writer.
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int file_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

}

std::expected<void, std::string> validate_git_path(std::string_view path)
{
    auto refuse = [] { return std::unexpected(std::string("Git filename must be a literal repository-relative path")); };
    if (path.empty() || path.size() > 32'768 || path.find('\0') != std::string_view::npos)
        return refuse();
    std::size_t start = 0;
    while (true) {
        auto slash = path.find('/', start);
        std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // A leading, trailing or doubled slash shows up here as an empty segment: "/a", "a/" and
        // "a//b" are all refused.
        if (segment.empty() || segment == "." || segment == "..")
            return refuse();
        if (slash == std::string_view::npos)
            return {};
        start = slash + 1;
    }
}

std::expected<int, int> open_beneath(int folder, const std::string& name, int flags)
{
    int fd;
    // A signal may interrupt the open before it is done; that is no failure, so it is tried again.
    do {
        fd = ::openat(folder, name.c_str(), flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(errno);
    return fd;
}

std::expected<UntrackedPreview, std::string> preview_symlink(int folder, const std::string& name)
{
    std::vector<char> buffer(4096);
    while (true) {
        ssize_t length = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
        if (length < 0)
            return std::unexpected(fmt::format("Could not inspect symbolic link: {}", system_error_text(errno)));
        // readlinkat cuts a long target without an error, so a completely filled buffer may hold
        // part of it. The read is repeated with twice the room, from 4,096 up to 524,288 bytes,
        // and refused if even that is filled.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            std::string text = fmt::format("Symbolic link target: {}\n",
                lossy_utf8(std::string_view(buffer.data(), static_cast<std::size_t>(length))));
            return UntrackedPreview { std::vector<std::uint8_t>(text.begin(), text.end()), false };
        }
        if (buffer.size() >= untracked_preview_limit)
            return std::unexpected("Symbolic link target exceeds the preview limit");
        buffer.resize(buffer.size() * 2);
    }
}

std::expected<UntrackedPreview, std::string> preview_untracked_file(const std::filesystem::path& root,
    std::string_view path)
{
    if (auto valid = validate_git_path(path); !valid)
        return std::unexpected(valid.error());

    auto opened_root = open_beneath(AT_FDCWD, root.native(), folder_flags);
    if (!opened_root)
        return std::unexpected(fmt::format("Could not open the project folder for preview: {}",
            system_error_text(opened_root.error())));
    FileHandle folder(*opened_root);

    // Each folder is opened relative to the one before, so a folder swapped for a link
    // while we walk is refused instead of followed.
    std::size_t start = 0;
    std::size_t slash;
    while ((slash = path.find('/', start)) != std::string_view::npos) {
        std::string name(path.substr(start, slash - start));
        // For "a/b/c.txt" the loop opens "a", then "b" inside it, and leaves "c.txt" for the file
        // open.
        auto next = open_beneath(folder.get(), name, folder_flags);
        if (!next)
            return std::unexpected(fmt::format("Cannot preview through a symbolic-link or unavailable parent folder: {}",
                system_error_text(next.error())));
        folder = FileHandle(*next);
        start = slash + 1;
    }
    std::string last(path.substr(start));

    auto opened = open_beneath(folder.get(), last, file_flags);
    if (!opened) {
        // ELOOP is how O_NOFOLLOW reports that the name itself is a link.
        if (opened.error() == ELOOP)
            return preview_symlink(folder.get(), last);
        return std::unexpected(fmt::format("Could not preview untracked file: {}", system_error_text(opened.error())));
    }
    FileHandle file(*opened);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return std::unexpected(fmt::format("Could not inspect opened file: {}", system_error_text(errno)));
    // Folders, FIFOs and devices can be opened too, and are turned away before the read.
    if (!S_ISREG(info.st_mode))
        return std::unexpected("Only regular untracked files can be previewed");
    // One byte beyond the limit tells a full preview from a cut one: 524,288 bytes are returned
    // whole, while 524,289 lose the last byte and set the flag.
    auto bytes = read_at_most(file.get(), untracked_preview_limit + 1);
    if (!bytes)
        return std::unexpected(fmt::format("Could not read untracked file: {}", bytes.error()));
    bool truncated = bytes->size() > untracked_preview_limit;
    if (truncated)
        bytes->resize(untracked_preview_limit);
    return UntrackedPreview { std::move(*bytes), truncated };
}

}
