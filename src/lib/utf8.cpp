/*
 * Converts between UTF-8 and code points, and classifies and trims text with the help of ICU. One
 * strict sequence reader serves both the prefix scan and the full decode, so the two agree on what
 * counts as valid. Trimming decodes, tests characters, then re-encodes them to find byte
 * positions. No state is kept between calls.
 */
#include "lib/utf8.hpp"

#include <unicode/uchar.h>

namespace tavrin_vazi_lib::utf8 {

namespace {

// Length and value of the valid UTF-8 sequence at `offset`; length 0 when it is invalid.
std::size_t sequence_at(std::string_view bytes, std::size_t offset, char32_t& value)
{
    // The cast matters because char may be signed, which would make bytes from 0x80 up negative
    // and break the range tests.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[offset + i]); };
    // Checks the bound before reading, so a sequence cut off at the end of the input is invalid,
    // not an out-of-range read.
    auto continuation = [&](std::size_t i) { return offset + i < bytes.size() && (byte(i) & 0xC0) == 0x80; };
    unsigned char lead = byte(0);
    if (lead < 0x80) {
        value = lead;
        return 1;
    }
    // C0 and C1 are left out because they could only encode values below 0x80, which have a
    // one-byte form.
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (!continuation(1))
            return 0;
        // For C3 A9 this gives (0x03 << 6) | 0x29 = 0xE9.
        value = (char32_t(lead & 0x1F) << 6) | (byte(1) & 0x3F);
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2))
            return 0;
        if (lead == 0xE0 && byte(1) < 0xA0)
            return 0; // overlong
        if (lead == 0xED && byte(1) >= 0xA0)
            return 0; // surrogate
        value = (char32_t(lead & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3))
            return 0;
        if (lead == 0xF0 && byte(1) < 0x90)
            return 0; // overlong
        if (lead == 0xF4 && byte(1) >= 0x90)
            return 0; // above U+10FFFF
        value = (char32_t(lead & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) | (char32_t(byte(2) & 0x3F) << 6)
            | (byte(3) & 0x3F);
        return 4;
    }
    // Reached by stray continuation bytes and by the leads C0, C1 and F5 to FF.
    return 0;
}

}

std::size_t valid_prefix_length(std::string_view bytes)
{
    std::size_t offset = 0;
    char32_t ignored = 0;
    while (offset < bytes.size()) {
        std::size_t length = sequence_at(bytes, offset, ignored);
        // Also stops the loop from spinning, since a zero length would never advance the offset.
        if (length == 0)
            break;
        offset += length;
    }
    return offset;
}

std::optional<std::u32string> decode(std::string_view bytes)
{
    std::u32string characters;
    // Each character takes at least one byte, so the byte count is an upper bound.
    characters.reserve(bytes.size());
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        char32_t value = 0;
        std::size_t length = sequence_at(bytes, offset, value);
        if (length == 0)
            return std::nullopt;
        characters.push_back(value);
        offset += length;
    }
    return characters;
}

void append(std::string& text, char32_t c)
{
    if (c < 0x80) {
        text.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        text.push_back(static_cast<char>(0xC0 | (c >> 6)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // U+20AC becomes E2 82 AC.
        text.push_back(static_cast<char>(0xE0 | (c >> 12)));
        text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        text.push_back(static_cast<char>(0xF0 | (c >> 18)));
        text.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_white_space(char32_t c)
{
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphanumeric(char32_t c)
{
    auto code = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC))
        return true;
    auto type = u_charType(code);
    // Catches numbers that are not alphabetic, such as U+00BD (one half).
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim_white_space(std::string_view text)
{
    auto characters = decode(text);
    // Text that does not decode is returned untrimmed.
    if (!characters)
        return text;
    std::size_t begin = 0;
    std::size_t end = characters->size();
    while (begin < end && is_white_space((*characters)[begin]))
        ++begin;
    while (end > begin && is_white_space((*characters)[end - 1]))
        --end;
    // Map character positions back to byte offsets.
    std::size_t byte_begin = 0;
    std::size_t byte_end = 0;
    std::size_t offset = 0;
    // Runs up to and including the size, because `end` may equal it; the break then comes before
    // that index is read.
    for (std::size_t i = 0; i <= characters->size(); ++i) {
        if (i == begin)
            byte_begin = offset;
        if (i == end) {
            byte_end = offset;
            break;
        }
        // Re-encoding gives the original byte length because decoding accepts only the shortest
        // form. For bytes 20 C3 A9 20, begin 1 and end 2 map to bytes 1 and 3.
        std::string encoded;
        append(encoded, (*characters)[i]);
        offset += encoded.size();
    }
    return text.substr(byte_begin, byte_end - byte_begin);
}

}
