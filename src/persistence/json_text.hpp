#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "lib/utf8.hpp"

namespace tavrin_vazi_lib::persistence {

/// Compact JSON text with object members in byte order of their keys (nlohmann's object
/// type is an ordered map), so one value always yields the same bytes. Fails on strings
/// that are not valid UTF-8.
std::expected<std::string, std::string> encode_compact(const nlohmann::json& value);

/// One JSON document; white space around it is allowed, anything else after it is not.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);

// The transcript store's sources still call the text helpers by these names; the work
// is done by lib/utf8 alone.
using utf8::is_blank;
using utf8::lowercase;
using utf8::lowercase_character;

inline bool is_unicode_whitespace(char32_t code_point)
{
    return utf8::is_white_space(code_point);
}

inline std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t offset)
{
    return utf8::decode_at(text, offset);
}

}
