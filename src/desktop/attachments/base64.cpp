/*
 * Decodes padded Base64 text and accepts only its canonical form. A lookup table built at compile
 * time maps characters to six-bit values; the decoder checks the length, sets the padding aside,
 * decodes full groups and then the shorter last one. Any fault ends the work with a message and no
 * bytes, while empty text gives an empty result.
 */
#include "desktop/attachments/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace tavrin_vazi_lib::attachments {

namespace {

// Real values run from 0 to 63, so this mark cannot be mistaken for one.
constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> build_table()
{
    std::array<std::uint8_t, 256> table {};
    table.fill(invalid);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto table = build_table();

// The offset must lie inside the text. The byte is shown in hexadecimal because it may not be
// printable.
std::string invalid_byte(std::string_view text, std::size_t offset)
{
    return fmt::format("invalid byte 0x{:02x} at offset {}", static_cast<unsigned char>(text[offset]), offset);
}

}

std::expected<std::vector<std::uint8_t>, std::string> decode_base64_strict(std::string_view text)
{
    if (text.size() % 4 != 0) {
        // Name the first byte outside the alphabet when there is one: that is the more
        // useful fault (a line break, say) than the length it causes.
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '=' && table[static_cast<unsigned char>(text[i])] == invalid)
                return std::unexpected(invalid_byte(text, i));
        }
        return std::unexpected(fmt::format("invalid length {} (not a multiple of 4)", text.size()));
    }

    std::size_t padding = 0;
    // The length is a multiple of 4 here, so non-empty text has at least four characters and
    // size() - 2 is in range.
    if (!text.empty() && text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::size_t data_length = text.size() - padding;

    // Exact output size: "TWFu" has 4 data characters and gives 3 bytes, "TWE=" has 3 and gives 2,
    // "TQ==" has 2 and gives 1. A remainder of 1 cannot occur, since at most two signs are taken
    // off.
    std::vector<std::uint8_t> bytes(data_length / 4 * 3 + (data_length % 4 == 0 ? 0 : data_length % 4 - 1));
    std::size_t out = 0;
    std::size_t i = 0;
    // Whole groups of four characters first: three bytes each.
    for (; i + 4 <= data_length; i += 4) {
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint8_t value = table[static_cast<unsigned char>(text[i + k])];
            // At most two closing signs were set aside, so a "=" met here stands too early: "TQ=A"
            // fails with invalid padding at offset 2.
            if (value == invalid)
                return std::unexpected(text[i + k] == '=' ? fmt::format("invalid padding at offset {}", i + k)
                                                          : invalid_byte(text, i + k));
            group = (group << 6) | value;
        }
        // Four values of six bits make 24 bits; each cast keeps the lowest eight of the shifted
        // group.
        bytes[out++] = static_cast<std::uint8_t>(group >> 16);
        bytes[out++] = static_cast<std::uint8_t>(group >> 8);
        bytes[out++] = static_cast<std::uint8_t>(group);
    }
    // The padded group: two or three characters, one or two bytes.
    if (i < data_length) {
        std::uint32_t group = 0;
        std::size_t count = data_length - i;
        for (std::size_t k = 0; k < count; ++k) {
            std::uint8_t value = table[static_cast<unsigned char>(text[i + k])];
            if (value == invalid)
                return std::unexpected(text[i + k] == '=' ? fmt::format("invalid padding at offset {}", i + k)
                                                          : invalid_byte(text, i + k));
            group = (group << 6) | value;
        }
        // The leftover bits (4 after two characters, 2 after three) must be zero in the
        // canonical encoding.
        std::size_t leftover = count == 2 ? 4 : 2;
        // "TQ==" gives 19 and 16, so group is 1232, its low four bits are zero and the shift
        // leaves 77, the letter M. "TR==" gives 1233 and is refused; otherwise two texts would
        // decode to the same byte.
        if ((group & ((1u << leftover) - 1)) != 0)
            return std::unexpected(fmt::format("invalid last symbol at offset {} (non-zero trailing bits)", data_length - 1));
        group >>= leftover;
        if (count == 3) {
            bytes[out++] = static_cast<std::uint8_t>(group >> 8);
            bytes[out++] = static_cast<std::uint8_t>(group);
        } else {
            bytes[out++] = static_cast<std::uint8_t>(group);
        }
    }
    return bytes;
}

}
