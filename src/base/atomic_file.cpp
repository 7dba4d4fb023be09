#include "base/atomic_file.hpp"

#include <cerrno>
#include <charconv>
#include <string>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_handle.hpp"
#include "base/random_token.hpp"

namespace tavrin_vazi_lib {

namespace fs = std::filesystem;

namespace {

// The process's file creation mask. umask(2) can only read it by setting it, which other
// threads creating files at that moment would feel, so it is read from /proc; without
// /proc the strictest usual mask is assumed.
::mode_t creation_mask()
{
    constexpr ::mode_t strictest = 077;
    FileHandle status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!status)
        return strictest;
    auto bytes = read_at_most(status.get(), 64 * 1024);
    if (!bytes)
        return strictest;
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    constexpr std::string_view label = "\nUmask:";
    auto at = text.find(label);
    if (at == std::string_view::npos)
        return strictest;
    text.remove_prefix(at + label.size());
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    unsigned mask = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mask, 8);
    if (error != std::errc() || end == text.data())
        return strictest;
    return static_cast<::mode_t>(mask & 0777);
}

// A short random part for the temporary's name; answers the error number on failure.
std::expected<std::string, int> random_name_part()
{
    unsigned char bytes[6];
    ssize_t got = 0;
    do
        got = ::getrandom(bytes, sizeof bytes, 0);
    while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof bytes))
        return std::unexpected(got < 0 ? errno : EIO);
    return hex_lower(bytes, sizeof bytes);
}

std::unexpected<FileReplaceError> failed(FileReplaceStep step, int error)
{
    return std::unexpected(FileReplaceError { step, error });
}

}

std::expected<void, FileReplaceError> replace_file_contents(const fs::path& destination, std::string_view contents,
    const FileReplaceOptions& options)
{
    auto random = random_name_part();
    if (!random)
        return failed(FileReplaceStep::Create, random.error());
    fs::path temporary = destination.parent_path() / fmt::format(".{}.{}.tmp", destination.filename().native(), *random);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return failed(FileReplaceStep::Create, errno);
    // Every later failure closes and removes the temporary; `error` is read before either.
    auto discard = [&](FileReplaceStep step, int error) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temporary.c_str());
        return failed(step, error);
    };

    for (std::size_t written = 0; written < contents.size();) {
        ssize_t count = ::write(fd, contents.data() + written, contents.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return discard(FileReplaceStep::Write, count < 0 ? errno : EIO);
        written += static_cast<std::size_t>(count);
    }

    // After the last write, which would clear set-user-ID and set-group-ID bits.
    ::mode_t mode = options.masked_by_umask ? options.mode & ~creation_mask() : options.mode;
    struct stat existing {};
    if (options.keep_existing_mode && ::stat(destination.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        mode = existing.st_mode;
    if (::fchmod(fd, mode & 07777) != 0)
        return discard(FileReplaceStep::Permissions, errno);
    if (::fsync(fd) != 0)
        return discard(FileReplaceStep::Sync, errno);
    // A close interrupted by a signal has still released the descriptor on Linux.
    if (::close(std::exchange(fd, -1)) != 0 && errno != EINTR)
        return discard(FileReplaceStep::Close, errno);
    if (::rename(temporary.c_str(), destination.c_str()) != 0)
        return discard(FileReplaceStep::Rename, errno);

    if (options.sync_folder) {
        fs::path folder = destination.parent_path();
        int directory = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory >= 0) {
            (void)::fsync(directory);
            ::close(directory);
        }
    }
    return {};
}

}
