/*
 * Validates UTF-8, repairs it and trims Unicode white space. check_utf8 stops at the first fault
 * and reports where and how long it is; lossy_utf8_text calls it again on the rest after each
 * fault. Trimming decodes characters from both ends and relies on its input being valid already.
 */
#include "lib/runtime/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace tavrin_vazi_lib {

Utf8Check check_utf8(std::string_view bytes)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        // Runs of ASCII are the common case in runtime output: check eight bytes at once.
        while (i + 8 <= size) {
            std::uint64_t word;
            // Copying avoids an unaligned read. The mask tests the top bit of all eight bytes, so
            // byte order does not matter.
            std::memcpy(&word, data + i, 8);
            if (word & 0x8080808080808080ull)
                break;
            i += 8;
        }
        // The loop above may end exactly at the end of the input, where reading the next byte
        // would be out of bounds.
        if (i >= size)
            break;
        unsigned char lead = data[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t need = 0;
        // These bounds apply to the second byte only; later ones may span 0x80 to 0xBF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            need = 2;
            // After E0 the raised minimum excludes overlong forms; after ED the lowered maximum
            // excludes surrogates.
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            need = 3;
            // F0 again excludes overlong forms, and F4 anything above U+10FFFF.
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            return Utf8Check { i, 1 };
        }
        std::size_t j = 1;
        for (; j <= need; ++j) {
            if (i + j >= size)
                return Utf8Check { i, std::nullopt };
            unsigned char next = data[i + j];
            unsigned char lo = j == 1 ? low : 0x80;
            unsigned char hi = j == 1 ? high : 0xBF;
            // The offending byte is not counted: E2 82 41 gives length 2, so 41 is examined afresh
            // as the letter A.
            if (next < lo || next > hi)
                return Utf8Check { i, j };
        }
        i += need + 1;
    }
    return Utf8Check { size, std::nullopt };
}

std::string lossy_utf8_text(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        auto check = check_utf8(bytes);
        text.append(bytes.substr(0, check.valid_up_to));
        if (check.valid_up_to == bytes.size())
            break;
        text.append("\xEF\xBF\xBD");
        // An absent length means the input ends inside a character; the whole remainder is then
        // covered by one replacement.
        std::size_t skip = check.error_length.value_or(bytes.size() - check.valid_up_to);
        bytes.remove_prefix(check.valid_up_to + skip);
    }
    return text;
}

namespace {

// Decodes one code point of valid UTF-8 starting at `at`; answers it and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    unsigned char lead = byte(0);
    if (lead < 0x80)
        return { lead, 1 };
    // The length checks keep a cut-off character from being read past the end; it falls through to
    // U+FFFD with length 1. As an example, E3 80 80 decodes to U+3000.
    if (lead < 0xE0 && at + 1 < text.size())
        return { char32_t((lead & 0x1F) << 6 | (byte(1) & 0x3F)), 2 };
    if (lead < 0xF0 && at + 2 < text.size())
        return { char32_t((lead & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F)), 3 };
    if (at + 3 < text.size())
        return { char32_t((lead & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F)), 4 };
    return { 0xFFFD, 1 };
}

bool is_unicode_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

}

std::string_view trim_unicode(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [c, length] = decode_at(text, begin);
        if (!is_unicode_space(c))
            break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Steps back over continuation bytes (binary 10xxxxxx) to the lead byte, so a character is
        // decoded whole.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        auto [c, length] = decode_at(text, start);
        (void)length;
        if (!is_unicode_space(c))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}
