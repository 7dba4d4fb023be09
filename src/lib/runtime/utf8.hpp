#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin_vazi_lib {

/// Where UTF-8 validation stopped.
struct Utf8Check {
    /// Bytes from the start that are valid UTF-8.
    std::size_t valid_up_to = 0;
    /// Length of the invalid sequence found there; absent when the text is valid
    /// (valid_up_to is its size) or ends inside an unfinished character.
    std::optional<std::size_t> error_length;
};

Utf8Check check_utf8(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes)
{
    auto check = check_utf8(bytes);
    return check.valid_up_to == bytes.size();
}

/// The bytes as valid UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8_text(std::string_view bytes);

/// Removes Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view text);

/// True when the text is empty or only Unicode white space.
inline bool is_blank(std::string_view text)
{
    return trim_unicode(text).empty();
}

}
