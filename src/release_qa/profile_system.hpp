#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "platform/webview_runtime.hpp"

namespace tavrin_vazi_lib::release_qa {

/// An owned file descriptor, closed when the object goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(other.release())
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    /// Hands the descriptor over; the object no longer closes it.
    int release();

private:
    int m_fd = -1;
};

/// Why a folder could not be listed: it could not be opened, or one of its entries could
/// not be read.
enum class ListFailure { Open, Entry };

/// The operating-system calls that profile validation makes. The real one calls the
/// system; tests override single calls to provoke failures (permission and I/O errors,
/// races) that a test run as root cannot otherwise produce.
class ProfileSystem {
public:
    virtual ~ProfileSystem() = default;

    /// The process-wide real system.
    static const ProfileSystem& real();

    /// 0 or the errno value.
    virtual int lstat(const std::filesystem::path& path, struct stat& out) const;
    virtual int stat(const std::filesystem::path& path, struct stat& out) const;
    virtual int fstat(int fd, struct stat& out) const;
    virtual int mkdir(const std::filesystem::path& path, mode_t mode) const;
    virtual int flock(int fd, int operation) const;
    /// The path with every symbolic link resolved, or the errno value.
    virtual std::expected<std::filesystem::path, int> canonical(const std::filesystem::path& path) const;
    /// The names of a folder's entries, without "." and "..".
    virtual std::expected<std::vector<std::string>, ListFailure> list_directory(const std::filesystem::path& path) const;
    /// The opened descriptor (always close-on-exec), or the errno value.
    virtual std::expected<UniqueFd, int> open(const std::filesystem::path& path, int flags, mode_t mode) const;
    /// Reads from the descriptor until end of file or until more than `limit` bytes were
    /// read (so a result longer than `limit` means the file is too long).
    virtual std::expected<std::string, int> read_up_to(int fd, std::size_t limit) const;
    virtual std::optional<platform::WebViewRuntimeVersion> webview_runtime_version() const;
};

}
