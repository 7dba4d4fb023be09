#include "skills/skill_names.hpp"

#include "base/utf8.hpp"

namespace tavrin_vazi_lib::skills {

namespace {

constexpr std::size_t skill_name_limit = 64;

bool is_skill_name_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}

std::string normalize_skill_name(std::string_view label)
{
    // Lower-casing comes first: a non-ASCII letter may fold into ASCII (KELVIN SIGN → "k").
    auto lowered = utf8::lowercase(utf8::trim_white_space(label));
    std::string name;
    bool separator_pending = false;
    // Bytes of non-ASCII characters are all at or above 0x80, so each is a separator.
    for (char c : lowered) {
        if (!is_skill_name_character(c)) {
            separator_pending = true;
            continue;
        }
        if (separator_pending && !name.empty()) {
            // A "-" that would be the last allowed character is dropped with the rest.
            if (name.size() + 1 >= skill_name_limit)
                break;
            name.push_back('-');
        }
        separator_pending = false;
        name.push_back(c);
        if (name.size() >= skill_name_limit)
            break;
    }
    return name;
}

}
