/*
 * Wraps the system calls behind profile validation so that failures come back as values instead of
 * -1 and errno. Calls without a result answer 0 or the errno value, and the others answer
 * std::expected or an optional. Opened files leave in a UniqueFd, which has one owner at a time
 * and closes the descriptor with it. Opening, reading and locking are repeated when a signal
 * interrupts them.
 */
#include "release_qa/profile_system.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <unistd.h>

namespace tavrin_vazi_lib::release_qa {

namespace {

struct CloseDirectory {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    // Without this test, a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int UniqueFd::release()
{
    // The value -1 marks an empty object, so the destructor of a moved-from one closes nothing.
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

const ProfileSystem& ProfileSystem::real()
{
    // Never destroyed: the control channel may still poll while the process runs its exit.
    static const ProfileSystem* system = new ProfileSystem();
    return *system;
}

int ProfileSystem::lstat(const std::filesystem::path& path, struct stat& out) const
{
    return ::lstat(path.c_str(), &out) == 0 ? 0 : errno;
}

int ProfileSystem::stat(const std::filesystem::path& path, struct stat& out) const
{
    return ::stat(path.c_str(), &out) == 0 ? 0 : errno;
}

int ProfileSystem::fstat(int fd, struct stat& out) const
{
    return ::fstat(fd, &out) == 0 ? 0 : errno;
}

int ProfileSystem::mkdir(const std::filesystem::path& path, mode_t mode) const
{
    return ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
}

// With LOCK_NB, a lock held elsewhere fails with EWOULDBLOCK, which ends the loop and is returned
// rather than waited on.
int ProfileSystem::flock(int fd, int operation) const
{
    int result;
    do
        result = ::flock(fd, operation);
    while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

std::expected<std::filesystem::path, int> ProfileSystem::canonical(const std::filesystem::path& path) const
{
    // Given a null buffer, realpath allocates the result with malloc, so it has to be released
    // with free.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        return std::unexpected(errno);
    return std::filesystem::path(resolved.get());
}

std::expected<std::vector<std::string>, ListFailure> ProfileSystem::list_directory(const std::filesystem::path& path) const
{
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(ListFailure::Open);
    // On success the directory stream owns the descriptor and closedir closes both; only on
    // failure is it still ours to close.
    std::unique_ptr<DIR, CloseDirectory> directory(::fdopendir(fd));
    if (!directory) {
        ::close(fd);
        return std::unexpected(ListFailure::Open);
    }
    std::vector<std::string> names;
    while (true) {
        // readdir answers null both at the end and on an error. Clearing errno before each call is
        // what tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
            if (errno != 0)
                return std::unexpected(ListFailure::Entry);
            break;
        }
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        names.emplace_back(name);
    }
    return names;
}

std::expected<UniqueFd, int> ProfileSystem::open(const std::filesystem::path& path, int flags, mode_t mode) const
{
    int fd;
    do
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(errno);
    return UniqueFd(fd);
}

std::expected<std::string, int> ProfileSystem::read_up_to(int fd, std::size_t limit) const
{
    std::string content;
    char buffer[4096];
    // With a limit of 4,096, a file of exactly that size needs one more read to see its end. A
    // file of 5,000 bytes can come back whole, as the last chunk is not cut to the limit.
    while (content.size() <= limit) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(errno);
        }
        if (got == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

std::optional<platform::WebViewRuntimeVersion> ProfileSystem::webview_runtime_version() const
{
    return platform::webview_runtime_version();
}

}
