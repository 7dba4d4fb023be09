/*
 * Owns file descriptors and moves bytes through them with plain read and write calls. Both
 * transfer loops retry calls interrupted by a signal and turn other failures into the system's
 * error text.
 */
#include "base/file_handle.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <unistd.h>

namespace tavrin_vazi_lib {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

FileHandle::~FileHandle()
{
    // A failure is lost here; callers that need to know of it call close() first.
    if (m_fd >= 0)
        ::close(m_fd);
}

std::expected<void, std::string> FileHandle::close()
{
    // The handle lets go before closing, so the destructor cannot close the same number again,
    // even after a failure.
    int fd = std::exchange(m_fd, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        return std::unexpected(system_error_text(errno));
    return {};
}

std::string system_error_text(int error)
{
    return std::error_code(error, std::system_category()).message();
}

std::expected<void, std::string> write_all(int fd, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(system_error_text(errno));
        }
        // After 4 of 10 bytes were written, the next round offers the remaining 6.
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, std::string> read_at_most(int fd, std::size_t limit)
{
    std::vector<std::uint8_t> bytes;
    std::size_t chunk = 64 * 1024;
    while (bytes.size() < limit) {
        std::size_t want = std::min(chunk, limit - bytes.size());
        std::size_t old_size = bytes.size();
        bytes.resize(old_size + want);
        ssize_t got = ::read(fd, bytes.data() + old_size, want);
        if (got < 0) {
            // Drops the space added for this read, so an interrupted call leaves no zero bytes in
            // the result.
            bytes.resize(old_size);
            if (errno == EINTR)
                continue;
            return std::unexpected(system_error_text(errno));
        }
        bytes.resize(old_size + static_cast<std::size_t>(got));
        if (got == 0)
            break;
        // Requests grow from 64 KiB to 128 KiB and on up to 4 MiB, so small files stay cheap and
        // large ones need fewer calls.
        chunk = std::min<std::size_t>(chunk * 2, 4 * 1024 * 1024);
    }
    return bytes;
}

}
