#include "base/atomic_file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/random_token.hpp"

namespace tavrin_vazi_lib {

namespace {

std::string system_message(int error)
{
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

}

std::expected<void, std::string> replace_file_contents(const std::filesystem::path& destination, std::string_view contents)
{
    auto token = random_hex_token();
    auto temporary = destination.parent_path()
        / fmt::format(".{}.{}.tmp", destination.filename().string(), token ? *token : std::to_string(::getpid()));
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(system_message(errno));
    auto fail = [&](int error) -> std::expected<void, std::string> {
        ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(system_message(error));
    };
    std::size_t written = 0;
    while (written < contents.size()) {
        ssize_t count = ::write(fd, contents.data() + written, contents.size() - written);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        written += static_cast<std::size_t>(count);
    }
    if (::fsync(fd) != 0)
        return fail(errno);
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(system_message(error));
    }
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(system_message(error));
    }
    return {};
}

}
