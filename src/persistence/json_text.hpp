#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tavrin_vazi_lib::persistence {

/// Compact JSON text with object members in byte order of their keys (nlohmann's object
/// type is an ordered map), so one value always yields the same bytes. Fails on strings
/// that are not valid UTF-8.
std::expected<std::string, std::string> encode_compact(const nlohmann::json& value);

/// One JSON document; white space around it is allowed, anything else after it is not.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);

/// True for code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t code_point);

/// The text without Unicode white space at both ends.
std::string_view trim_unicode_whitespace(std::string_view text);

/// True when nothing is left after trimming Unicode white space.
inline bool is_blank(std::string_view text)
{
    return trim_unicode_whitespace(text).empty();
}

/// Decodes the UTF-8 character at `offset`; answers the code point and its byte length
/// (invalid bytes decode as one U+FFFD of length 1).
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t offset);

/// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t code_point);

/// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_characters(std::string_view text);

/// Full Unicode lower-casing of one character, as UTF-8.
std::string lowercase_character(char32_t code_point);

/// Full Unicode lower-casing of a text, character by character.
std::string lowercase(std::string_view text);

}
