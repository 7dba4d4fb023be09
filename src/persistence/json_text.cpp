#include "persistence/json_text.hpp"

#include <glib.h>
#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::persistence {

std::expected<std::string, std::string> encode_compact(const nlohmann::json& value)
{
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text)
{
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

bool is_unicode_whitespace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
        || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F
        || c == 0x3000;
}

std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t offset)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[offset + i]); };
    std::size_t left = text.size() - offset;
    unsigned char lead = byte(0);
    auto continuation = [&](std::size_t i) { return i < left && (byte(i) & 0xC0) == 0x80; };
    if (lead < 0x80)
        return { lead, 1 };
    if (lead >= 0xC2 && lead <= 0xDF && continuation(1))
        return { static_cast<char32_t>(((lead & 0x1F) << 6) | (byte(1) & 0x3F)), 2 };
    if (lead >= 0xE0 && lead <= 0xEF && continuation(1) && continuation(2)) {
        char32_t c = ((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
        if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF))
            return { c, 3 };
    }
    if (lead >= 0xF0 && lead <= 0xF4 && continuation(1) && continuation(2) && continuation(3)) {
        char32_t c = ((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
        if (c >= 0x10000 && c <= 0x10FFFF)
            return { c, 4 };
    }
    return { 0xFFFD, 1 };
}

void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string_view trim_unicode_whitespace(std::string_view text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        auto [c, length] = decode_utf8(text, start);
        if (!is_unicode_whitespace(c))
            break;
        start += length;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the start of the last character.
        std::size_t back = end - 1;
        while (back > start && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80)
            --back;
        auto [c, length] = decode_utf8(text, back);
        if (back + length != end || !is_unicode_whitespace(c))
            break;
        end = back;
    }
    return text.substr(start, end - start);
}

std::size_t count_characters(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size(); ++count)
        offset += decode_utf8(text, offset).second;
    return count;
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
    append_utf8(out, static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(c))));
    return out;
}

std::string lowercase(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        auto [c, length] = decode_utf8(text, offset);
        if (c < 0x80)
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        else
            out += lowercase_character(c);
        offset += length;
    }
    return out;
}

}
