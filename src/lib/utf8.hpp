#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin_vazi_lib::utf8 {

/// Length of the longest prefix of `bytes` that is valid UTF-8.
std::size_t valid_prefix_length(std::string_view bytes);

/// True when all of `bytes` is valid UTF-8.
inline bool is_valid(std::string_view bytes)
{
    return valid_prefix_length(bytes) == bytes.size();
}

/// The characters of valid UTF-8 text; nothing when the text is not valid UTF-8.
std::optional<std::u32string> decode(std::string_view bytes);

/// Appends the UTF-8 form of one Unicode scalar value.
void append(std::string& text, char32_t character);

/// The Unicode White_Space property.
bool is_white_space(char32_t character);

/// Alphabetic or numeric (general categories Nd, Nl, No), as Unicode defines them.
bool is_alphanumeric(char32_t character);

/// The text without Unicode white space at either end. The text must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}
