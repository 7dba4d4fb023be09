/*
 * Converts UUIDs between 16 raw bytes and hyphenated text, and makes random ones. Parsing checks
 * the form only, so any version passes; a caller that cares asks uuid_version.
 */
#include "release_qa/uuid.hpp"

#include <cerrno>
#include <sys/random.h>

#include "base/ascii.hpp"
#include "base/random_token.hpp"

namespace tavrin_vazi_lib::release_qa {

namespace {

bool is_hyphen_position(std::size_t index)
{
    return index == 8 || index == 13 || index == 18 || index == 23;
}

}

std::optional<Uuid> parse_uuid(std::string_view text)
{
    // The exact length keeps text[i + 1] in range: the digit groups have even lengths, so a pair
    // never runs into a hyphen position or past the end, and 32 digits fill exactly 16 bytes.
    if (text.size() != 36)
        return std::nullopt;
    Uuid uuid {};
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (is_hyphen_position(i)) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        int high = ascii::hex_value(text[i]);
        int low = ascii::hex_value(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        uuid[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return uuid;
}

std::string uuid_text(const Uuid& uuid)
{
    std::string hex = hex_lower(uuid.data(), uuid.size());
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-'
        + hex.substr(20);
}

unsigned uuid_version(const Uuid& uuid)
{
    return uuid[6] >> 4;
}

std::expected<Uuid, std::string> random_uuid_v4()
{
    Uuid uuid {};
    std::size_t filled = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from what
    // is already filled.
    while (filled < uuid.size()) {
        ssize_t got = getrandom(uuid.data() + filled, uuid.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected("Cannot generate a random UUID");
        }
        filled += static_cast<std::size_t>(got);
    }
    // Byte 6 gets version 4 and byte 8 the variant bits 10: 0xab becomes 0x4b, and 0xff becomes
    // 0xbf.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
    return uuid;
}

}
