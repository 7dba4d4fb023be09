#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Case and digit helpers for protocol text (header names, extensions, hex escapes),
// where only ASCII letters fold and the locale must not matter.
namespace tavrin_vazi_lib::ascii {

inline char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

inline std::string lower(std::string_view text)
{
    std::string lowered(text);
    for (char& c : lowered)
        c = lower(c);
    return lowered;
}

inline bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

inline bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

/// The value of one hexadecimal digit of either case; -1 for any other character.
inline int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Printable ASCII or a tab only: protocol fields that must hold no control character and
// nothing past ASCII.
inline bool visible_or_tab(std::string_view text)
{
    for (char c : text) {
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return false;
    }
    return true;
}

}
