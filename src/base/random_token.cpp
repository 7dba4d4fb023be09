/*
 * Draws random bytes from the kernel with getrandom and renders them as lower-case hex, for a
 * 64-digit token and a 32-digit UUID. Both generators check the length of the read before
 * formatting, so a partial read gives an error instead of shorter text. Dashes are put into the
 * UUID digits by a separate step.
 */
#include "base/random_token.hpp"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

#include <fmt/format.h>

namespace tavrin_vazi_lib {

std::string hex_lower(const unsigned char* bytes, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

std::expected<std::string, std::string> random_hex_token()
{
    unsigned char bytes[32];
    // One request: getrandom never answers fewer than 256 bytes once the pool is ready,
    // so a short read is an error like any other.
    ssize_t got = getrandom(bytes, sizeof bytes, 0);
    if (got != static_cast<ssize_t>(sizeof bytes)) {
        int error = got < 0 ? errno : EIO;
        return std::unexpected(fmt::format("Could not generate a secure proxy token: {}", std::strerror(error)));
    }
    return hex_lower(bytes, sizeof bytes);
}

std::optional<std::string> random_uuid_hex()
{
    unsigned char bytes[16];
    ssize_t got = getrandom(bytes, sizeof bytes, 0);
    if (got != static_cast<ssize_t>(sizeof bytes)) {
        if (got >= 0)
            errno = EIO;
        return std::nullopt;
    }
    // The high half of byte 6 becomes 4 (the version) and the top two bits of byte 8 become 10
    // (the variant): 0xAB turns into 0x4B, 0xFF into 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    return hex_lower(bytes, sizeof bytes);
}

std::string uuid_with_dashes(std::string_view hex)
{
    // substr throws std::out_of_range when `hex` has fewer than 20 characters.
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4), hex.substr(20));
}

}
