/*
 * Writes JSON values as compact text by walking them recursively and appending to one output
 * string. Strings are scanned for bytes that need escaping, and the runs between those are copied
 * whole. Integers, booleans and null are written directly, while floating point numbers, binary
 * values and invalid UTF-8 go to the library's own dump, so both routes must produce the same
 * format. The public functions differ only in the value type and in whether they append or return
 * a new string.
 */
#include "base/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/utf8.hpp"

namespace tavrin_vazi_lib {

using nlohmann::json;

namespace {

// The replace handler matters: with the library's default, dump throws on invalid UTF-8.
template <typename Json>
void append_fallback(std::string& out, const Json& value)
{
    out += value.dump(-1, ' ', false, json::error_handler_t::replace);
}

/// Where the first byte at or after `from` lies that the writer does not copy as it
/// stands: a control character, a quote or a backslash.
std::size_t next_special(std::string_view text, std::size_t from)
{
    const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* at = begin + from;
    const auto* end = begin + text.size();
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    auto has_byte = [](std::uint64_t word, unsigned char byte) {
        // Bytes equal to the one sought become 0, and subtracting 1 from a 0 sets its top bit. For
        // a quote, 0x22 gives 0x00 and then 0xFF, which is flagged; 0x23 gives 0x01 and then 0x00,
        // which is not.
        std::uint64_t x = word ^ (ones * byte);
        return ((x - ones) & ~x & highs) != 0;
    };
    // Eight bytes at a time while none of them needs a look.
    for (; end - at >= 8; at += 8) {
        std::uint64_t word;
        // Copying avoids an unaligned read through a cast pointer.
        std::memcpy(&word, at, 8);
        // The same idea with 0x20: 0x1F wraps to 0xFF and is flagged, 0x20 becomes 0 and is not.
        // Masking with ~word leaves out bytes from 0x80 up, so UTF-8 sequences pass.
        bool below_space = ((word - ones * 0x20) & ~word & highs) != 0;
        if (below_space || has_byte(word, '"') || has_byte(word, '\\'))
            break;
    }
    // Finds the exact place within the word that stopped the loop above, whatever the byte order,
    // and handles the last bytes when fewer than eight remain.
    for (; at < end; ++at) {
        unsigned char byte = *at;
        if (byte < 0x20 || byte == '"' || byte == '\\')
            break;
    }
    return static_cast<std::size_t>(at - begin);
}

// Expects only bytes that next_special stops at; the default case is for control characters
// without a short form.
void append_escaped(std::string& out, unsigned char byte)
{
    switch (byte) {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\b':
        out += "\\b";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default: {
        static constexpr char hex[] = "0123456789abcdef";
        char escape[6] = { '\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF] };
        out.append(escape, sizeof escape);
        return;
    }
    }
}

void append_string(std::string& out, const std::string& text)
{
    // Text that is not valid UTF-8 is left to the library, which replaces what is invalid.
    bool ascii = std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (!ascii && !utf8::is_valid(text)) {
        // The library writes the surrounding quotes too, so this comes before any quote is added
        // here.
        append_fallback(out, json(text));
        return;
    }
    // Room for the text and its two quotes; escapes may still make the string grow.
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t special = next_special(text, at);
        // For a"b the first pass copies a and escapes the quote, and the second copies b and stops
        // at the end.
        out.append(text, at, special - at);
        if (special == text.size())
            break;
        append_escaped(out, static_cast<unsigned char>(text[special]));
        at = special + 1;
    }
    out.push_back('"');
}

template <typename Integer>
void append_integer(std::string& out, Integer number)
{
    // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run
    // out of room.
    char digits[24];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, number);
    out.append(digits, end);
}

// Calls itself for members and elements, so stack use grows with the nesting depth. Object keys
// come out in the container's order: sorted for json, as inserted for ordered_json.
template <typename Json>
void append_value(std::string& out, const Json& value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value.template get_ref<const typename Json::object_t&>()) {
            if (!first)
                out.push_back(',');
            first = false;
            append_string(out, key);
            out.push_back(':');
            append_value(out, member);
        }
        out.push_back('}');
        return;
    }
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out.push_back(',');
            first = false;
            append_value(out, element);
        }
        out.push_back(']');
        return;
    }
    case Json::value_t::string:
        append_string(out, value.template get_ref<const typename Json::string_t&>());
        return;
    case Json::value_t::number_integer:
        append_integer(out, value.template get<typename Json::number_integer_t>());
        return;
    // Kept apart from the signed case because values above 9223372036854775807 fit only the
    // unsigned type.
    case Json::value_t::number_unsigned:
        append_integer(out, value.template get<typename Json::number_unsigned_t>());
        return;
    case Json::value_t::boolean:
        out += value.template get<bool>() ? "true" : "false";
        return;
    case Json::value_t::null:
        out += "null";
        return;
    default:
        // Floating point numbers, binary values and the discarded value: the library's own form.
        append_fallback(out, value);
        return;
    }
}

}

void append_compact_json(std::string& out, const json& value)
{
    // What `out` already holds is kept; the text goes after it.
    append_value(out, value);
}

void append_compact_json(std::string& out, const nlohmann::ordered_json& value)
{
    append_value(out, value);
}

std::string compact_json(const json& value)
{
    std::string out;
    append_value(out, value);
    return out;
}

std::string compact_json(const nlohmann::ordered_json& value)
{
    std::string out;
    append_value(out, value);
    return out;
}

}
