#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace tavrin_vazi_lib {

/// Owns one file descriptor and closes it when it goes.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd)
        : m_fd(fd)
    {
    }
    FileHandle(FileHandle&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    explicit operator bool() const { return m_fd >= 0; }
    int get() const { return m_fd; }

    /// Closes now and reports a failure (a failed close can mean a lost write).
    std::expected<void, std::string> close();

private:
    int m_fd = -1;
};

/// The system's text for an error number ("No such file or directory").
std::string system_error_text(int error);

/// Writes every byte, retrying short writes; answers the system's error text on failure.
std::expected<void, std::string> write_all(int fd, const void* data, std::size_t size);

/// Reads until the end of the file or until `limit` bytes were read.
std::expected<std::vector<std::uint8_t>, std::string> read_at_most(int fd, std::size_t limit);

}
