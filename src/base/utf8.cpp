#include "base/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include <glib.h>
#include <unicode/uchar.h>

namespace tavrin_vazi_lib::utf8 {

namespace {

// The sequence at `at`: a valid character has a length; an invalid one has none, and
// error_length is how much of it to skip (0 when the text ends inside the character).
struct Sequence {
    std::size_t length = 0;
    std::size_t error_length = 0;
    char32_t value = 0;
};

Sequence sequence_at(const unsigned char* data, std::size_t size, std::size_t at)
{
    unsigned char lead = data[at];
    if (lead < 0x80)
        return { 1, 0, lead };
    std::size_t need = 0;
    char32_t value = 0;
    // Bounds of the second byte: they rule out overlong forms, surrogates and values
    // above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return { 0, 1, 0 };
    }
    for (std::size_t j = 1; j <= need; ++j) {
        if (at + j >= size)
            return { 0, 0, 0 };
        unsigned char next = data[at + j];
        if (next < (j == 1 ? low : 0x80) || next > (j == 1 ? high : 0xBF))
            return { 0, j, 0 };
        value = (value << 6) | (next & 0x3F);
    }
    return { need + 1, 0, value };
}

const unsigned char* bytes_of(std::string_view text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

}

Check check(std::string_view bytes)
{
    const auto* data = bytes_of(bytes);
    std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        // Runs of ASCII are the common case in runtime output and in documents: check 32
        // bytes at once (the compiler joins the four words into vector loads), then eight.
        while (i + 32 <= size) {
            std::uint64_t words[4];
            std::memcpy(words, data + i, 32);
            if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull)
                break;
            i += 32;
        }
        while (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + i, 8);
            if (word & 0x8080808080808080ull)
                break;
            i += 8;
        }
        if (i >= size)
            break;
        auto sequence = sequence_at(data, size, i);
        if (sequence.length == 0) {
            if (sequence.error_length == 0)
                return Check { i, std::nullopt };
            return Check { i, sequence.error_length };
        }
        i += sequence.length;
    }
    return Check { size, std::nullopt };
}

std::string lossy_text(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        auto checked = check(bytes);
        text.append(bytes.substr(0, checked.valid_up_to));
        if (checked.valid_up_to == bytes.size())
            break;
        text.append("\xEF\xBF\xBD");
        std::size_t skip = checked.error_length.value_or(bytes.size() - checked.valid_up_to);
        bytes.remove_prefix(checked.valid_up_to + skip);
    }
    return text;
}

std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t offset)
{
    auto sequence = sequence_at(bytes_of(text), text.size(), offset);
    if (sequence.length == 0)
        return { 0xFFFD, 1 };
    return { sequence.value, sequence.length };
}

std::optional<std::u32string> decode(std::string_view bytes)
{
    std::u32string characters;
    characters.reserve(bytes.size());
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        auto sequence = sequence_at(bytes_of(bytes), bytes.size(), offset);
        if (sequence.length == 0)
            return std::nullopt;
        characters.push_back(sequence.value);
        offset += sequence.length;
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

std::size_t count_characters(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size(); ++count)
        offset += decode_at(text, offset).second;
    return count;
}

bool is_white_space(char32_t c)
{
    // The whole White_Space list; it has not changed since Unicode 6.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

bool is_alphabetic(char32_t c)
{
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_alphanumeric(char32_t c)
{
    auto code = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC))
        return true;
    auto type = u_charType(code);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

namespace {

// Where the last character before `end` starts, not before `floor`: back over continuation
// bytes.
std::size_t start_of_last(std::string_view text, std::size_t floor, std::size_t end)
{
    std::size_t back = end - 1;
    while (back > floor && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80)
        --back;
    return back;
}

}

std::string_view trim_white_space(std::string_view text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        auto [c, length] = decode_at(text, start);
        if (!is_white_space(c))
            break;
        start += length;
    }
    std::size_t end = text.size();
    while (end > start) {
        std::size_t back = start_of_last(text, start, end);
        auto [c, length] = decode_at(text, back);
        if (back + length != end || !is_white_space(c))
            break;
        end = back;
    }
    return text.substr(start, end - start);
}

std::string lowercase_character(char32_t c)
{
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return out;
    }
    // The one unconditional multi-character lower-case mapping of SpecialCasing.txt;
    // every other character maps to one character (UnicodeData's simple mapping).
    if (c == 0x130) {
        out += "i\xCC\x87";
        return out;
    }
    append(out, static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(c))));
    return out;
}

namespace {

bool is_cased(char32_t c)
{
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED);
}

bool is_case_ignorable(char32_t c)
{
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE);
}

// Capital sigma ending a word lower-cases to the final form: a cased letter comes before
// it and none after it, case-ignorable characters (marks, apostrophes...) skipped on both
// sides.
bool ends_word(std::string_view text, std::size_t offset, std::size_t length)
{
    bool cased_before = false;
    for (std::size_t end = offset; end > 0;) {
        std::size_t back = start_of_last(text, 0, end);
        char32_t c = decode_at(text, back).first;
        end = back;
        if (!is_case_ignorable(c)) {
            cased_before = is_cased(c);
            break;
        }
    }
    if (!cased_before)
        return false;
    for (std::size_t at = offset + length; at < text.size();) {
        auto [c, size] = decode_at(text, at);
        if (!is_case_ignorable(c))
            return !is_cased(c);
        at += size;
    }
    return true;
}

}

namespace {

constexpr std::uint64_t every_byte(unsigned char value)
{
    return 0x0101010101010101ull * value;
}

// Lower-cases eight ASCII bytes at once: a byte gets 0x20 when it lies in 'A'..'Z'. The
// sums cannot carry into the next byte because every byte is below 0x80.
std::uint64_t lowercase_ascii_word(std::uint64_t word)
{
    std::uint64_t at_least_a = word + every_byte(0x80 - 'A');
    std::uint64_t above_z = word + every_byte(0x80 - 'Z' - 1);
    std::uint64_t upper = (at_least_a ^ above_z) & every_byte(0x80);
    return word | (upper >> 2);
}

// The lower case of a character below U+0800 (Latin, Greek, Cyrillic, Hebrew, Arabic...),
// from a table made on first use.
char32_t two_byte_lowercase(char32_t c)
{
    static const auto table = [] {
        std::array<char32_t, 0x800> lower {};
        for (char32_t at = 0; at < lower.size(); ++at)
            lower[at] = static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(at)));
        return lower;
    }();
    return table[c];
}

// Appends the lower-cased ASCII run [from, end) of `data`.
void append_ascii_run(const unsigned char* data, std::size_t from, std::size_t end, std::string& out)
{
    std::size_t base = out.size();
    out.resize(base + (end - from));
    char* target = out.data() + base;
    std::size_t i = from;
    for (; i + 8 <= end; i += 8, target += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        word = lowercase_ascii_word(word);
        std::memcpy(target, &word, 8);
    }
    for (; i < end; ++i, ++target) {
        unsigned char c = data[i];
        *target = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    }
}

}

std::size_t append_lowercase(std::string_view text, std::size_t from, std::size_t until, std::string& out, FinalSigma sigma)
{
    const auto* data = bytes_of(text);
    std::size_t size = text.size();
    until = std::min(until, size);
    std::size_t i = from;
    while (i < until) {
        // The ASCII run that starts here, found eight bytes at a time.
        std::size_t end = i;
        while (end + 8 <= until) {
            std::uint64_t word;
            std::memcpy(&word, data + end, 8);
            if (word & every_byte(0x80))
                break;
            end += 8;
        }
        while (end < until && data[end] < 0x80)
            ++end;
        if (end > i) {
            append_ascii_run(data, i, end, out);
            i = end;
            continue;
        }
        auto sequence = sequence_at(data, size, i);
        if (sequence.length == 0) {
            out += "\xEF\xBF\xBD";
            i += 1;
            continue;
        }
        char32_t c = sequence.value;
        if (c == 0x3A3 || (c == 0x3C2 && sigma == FinalSigma::AsMedial)) {
            bool final_form = c == 0x3A3 && sigma == FinalSigma::ByContext && ends_word(text, i, sequence.length);
            out += final_form ? "\xCF\x82" : "\xCF\x83";
        } else if (c == 0x130) {
            out += "i\xCC\x87";
        } else {
            auto lower = c < 0x800 ? two_byte_lowercase(c) : static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(c)));
            if (lower == c)
                out.append(text.substr(i, sequence.length));
            else
                append(out, lower);
        }
        i += sequence.length;
    }
    return i;
}

std::string lowercase(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    append_lowercase(text, 0, text.size(), out);
    return out;
}

}
