/*
 * Decodes standard-alphabet base64 and accepts only the canonical form: full groups of four,
 * padding only at the end and zero leftover bits. A table built at compile time maps each byte to
 * its six-bit value, and errors name the offending offset where there is one. Empty text decodes
 * to no bytes.
 */
#include "attachments/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace tavrin_vazi_lib::attachments {

namespace {

// Cannot clash with a real symbol, whose values run from 0 to 63.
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

    // The length is a multiple of four here, so a non-empty text has a second-to-last character.
    // At most two signs count as padding; in "T===" the one at offset 1 stays in the data and is
    // refused there.
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    std::size_t data_length = text.size() - padding;

    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_length; ++i) {
        std::uint8_t value = table[static_cast<unsigned char>(text[i])];
        if (value == invalid)
            return std::unexpected(text[i] == '=' ? fmt::format("invalid padding at offset {}", i) : invalid_byte(text, i));
        // "TWE=" brings in 19, 22 and 4: 1238 >> 4 gives 77 with 6 kept, then 388 >> 2 gives 97
        // with 0 kept. "TWF=" would keep 1 and be refused.
        buffer = (buffer << 6) | value;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(buffer >> bits));
            buffer &= (1u << bits) - 1;
        }
    }
    // One padding group leaves 2 (for "==") or 4 (for "=") bits over, which must be zero
    // in the canonical encoding.
    if (buffer != 0)
        return std::unexpected(fmt::format("invalid last symbol at offset {} (non-zero trailing bits)", data_length - 1));
    return bytes;
}

}
