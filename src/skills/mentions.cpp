/*
 * Finds "@name" mentions in plain text, and judges and decodes link destinations. The whole
 * mention grammar sits in for_each_mention; the two list builders only add duplicate removal, a
 * filter and a cap, and stop the walk through their callback's answer. The link functions are
 * independent of it and work on a destination alone.
 */
#include "skills/mentions.hpp"

#include <unordered_set>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace tavrin_vazi_lib::skills {

namespace {

constexpr std::size_t scan_mentions_limit = 65;

bool is_name_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The character that ends before `offset`, decoded whole.
char32_t character_before(std::string_view text, std::size_t offset)
{
    // Steps back over at most three continuation bytes, enough for a four-byte character. If the
    // decoded character does not end exactly at `offset`, the replacement character is answered,
    // which is not white space and so rules the mention out. `offset` must be above 0.
    std::size_t start = offset - 1;
    while (start > 0 && offset - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    auto [character, length] = utf8::decode_at(text, start);
    if (start + length != offset)
        return U'\uFFFD';
    return character;
}

bool is_white_space_at(std::string_view text, std::size_t offset)
{
    return offset < text.size() && utf8::is_white_space(utf8::decode_at(text, offset).first);
}

bool accepts_terminator(std::string_view text, std::size_t offset)
{
    if (offset >= text.size())
        return true;
    auto [character, length] = utf8::decode_at(text, offset);
    if (utf8::is_white_space(character))
        return true;
    // A full stop ends a mention only before white space or the text's end: "@ann." counts,
    // "@ann.md" does not.
    if (character == U'.')
        return offset + 1 == text.size() || is_white_space_at(text, offset + 1);
    if (character == U'/' || character == U'\\' || character == U'_')
        return false;
    if (character >= 0x80 && utf8::is_alphanumeric(character))
        return false;
    return true;
}


}

void for_each_mention(std::string_view text, const std::function<bool(const Mention&)>& each)
{
    std::size_t offset = 0;
    while ((offset = text.find('@', offset)) != std::string_view::npos) {
        std::size_t at = offset;
        std::size_t end = at + 1;
        while (end < text.size() && is_name_character(text[end]))
            ++end;
        // The search goes on behind the name whether or not it is accepted. In "@a@b" the first is
        // a mention, and the second is refused because "a" stands before it.
        offset = end;
        if (at > 0 && !utf8::is_white_space(character_before(text, at)))
            continue;
        auto name = text.substr(at + 1, end - at - 1);
        if (name.empty() || name.size() > mention_name_limit || name.front() == '-')
            continue;
        if (!accepts_terminator(text, end))
            continue;
        if (!each(Mention { at, end, ascii::lower(name) }))
            return;
    }
}

std::vector<std::string> mention_names(std::string_view text)
{
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for_each_mention(text, [&](const Mention& mention) {
        if (seen.insert(mention.name).second)
            names.push_back(mention.name);
        return names.size() < mention_names_limit;
    });
    return names;
}

std::vector<std::string> scan_mentions(std::string_view text, const std::set<std::string>& known, bool accept_all)
{
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    for_each_mention(text, [&](const Mention& mention) {
        // Mention names arrive in lower case, so `known` must hold lower-case names. Unknown ones
        // do not count towards the cap.
        if (!accept_all && !known.contains(mention.name))
            return true;
        if (seen.insert(mention.name).second)
            names.push_back(mention.name);
        return names.size() < scan_mentions_limit;
    });
    return names;
}

bool is_local_document_target(std::string_view destination)
{
    auto target = utf8::trim_white_space(destination);
    if (target.empty() || target.front() == '#')
        return false;
    if (target.size() >= 2 && target.starts_with("//"))
        return false;
    if (auto colon = target.find(':'); colon != std::string_view::npos) {
        // A colon marks a scheme unless it follows a single leading letter, so "c:/a.md" passes
        // here while "mailto:x" does not.
        if (colon != 1 || !((target[0] >= 'a' && target[0] <= 'z') || (target[0] >= 'A' && target[0] <= 'Z')))
            return false;
    }
    return target.front() != '?';
}

std::expected<std::string, std::string> decode_document_link(std::string_view destination)
{
    std::string decoded;
    decoded.reserve(destination.size());
    // Decoded bytes are not looked at again: "%2520" becomes "%20", not a space.
    for (std::size_t i = 0; i < destination.size(); ++i) {
        if (destination[i] != '%') {
            decoded.push_back(destination[i]);
            continue;
        }
        if (i + 2 >= destination.size())
            return std::unexpected("Malformed percent escape in document link.");
        int high = ascii::hex_value(destination[i + 1]);
        int low = ascii::hex_value(destination[i + 2]);
        if (high < 0 || low < 0)
            return std::unexpected("Malformed percent escape in document link.");
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // Checked only at the end, since one character may be spread over several escapes, as in
    // "%C3%A9".
    if (!utf8::is_valid(decoded))
        return std::unexpected("Document link is not valid UTF-8.");
    return decoded;
}

}
