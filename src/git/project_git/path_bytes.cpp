/*
 * Converts file names, which are raw bytes, into two text forms. The readable form leaves ordinary
 * names alone and quotes the rest with escapes; it is meant for display and is not parsed back
 * here. The Base64 form carries the exact bytes and has a decoder, so a name that is not valid
 * UTF-8 survives the round trip.
 */
#include "git/project_git/path_bytes.hpp"

#include "base/utf8.hpp"
#include "desktop/attachments/base64.hpp"

namespace tavrin_vazi_lib::project_git {

namespace {

bool is_control(unsigned char byte)
{
    return byte < 0x20 || byte == 0x7f;
}

bool shown_as_it_is(std::string_view path)
{
    // A leading double quote forces quoting, so a plain name can never be mistaken for a quoted
    // form. A backslash alone does not: it is doubled only once something else has caused quoting.
    if (path.starts_with('"') || !utf8::is_valid(path))
        return false;
    for (unsigned char byte : path) {
        if (is_control(byte))
            return false;
    }
    return true;
}

void append_octal(std::string& out, unsigned char byte)
{
    // Always three digits, so a digit that follows in the name cannot be read as part of the
    // escape. Byte 0xff splits into 3, 7 and 7 and becomes \377.
    out += '\\';
    out += char('0' + ((byte >> 6) & 7));
    out += char('0' + ((byte >> 3) & 7));
    out += char('0' + (byte & 7));
}

}

std::string display_path(std::string_view path)
{
    if (shown_as_it_is(path))
        return std::string(path);
    std::string out = "\"";
    std::size_t at = 0;
    while (at < path.size()) {
        auto byte = static_cast<unsigned char>(path[at]);
        if (byte >= 0x80) {
            // A whole character stays as it is; a byte that starts none is written in octal.
            auto length = utf8::decode_at(path, at).second;
            if (length > 1) {
                out.append(path.substr(at, length));
                at += length;
                continue;
            }
            append_octal(out, byte);
            ++at;
            continue;
        }
        switch (byte) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\a':
            out += "\\a";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\v':
            out += "\\v";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            // Control characters without a short escape end up here, so byte 0x01 becomes \001.
            if (is_control(byte))
                append_octal(out, byte);
            else
                out += char(byte);
        }
        ++at;
    }
    out += '"';
    return out;
}

std::string path_bytes_text(std::string_view path)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups of three bytes, each giving four characters: 4 bytes need (4 + 2)
    // / 3 * 4 = 8.
    out.reserve((path.size() + 2) / 3 * 4);
    std::size_t at = 0;
    for (; at + 3 <= path.size(); at += 3) {
        // The casts to unsigned char matter: where char is signed, a byte from 0x80 up would widen
        // to a negative number and overwrite the neighbouring bits of the group.
        auto group = (unsigned(static_cast<unsigned char>(path[at])) << 16)
            | (unsigned(static_cast<unsigned char>(path[at + 1])) << 8) | static_cast<unsigned char>(path[at + 2]);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += alphabet[group & 63];
    }
    // One leftover byte gives two characters and "==", two give three characters and "=". For "M"
    // (77) the top six bits are 19, "T", and the low two bits shifted up are 16, "Q", so the text
    // is "TQ==".
    if (auto left = path.size() - at; left > 0) {
        unsigned group = unsigned(static_cast<unsigned char>(path[at])) << 16;
        if (left == 2)
            group |= unsigned(static_cast<unsigned char>(path[at + 1])) << 8;
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += left == 2 ? alphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::expected<std::string, std::string> path_from_bytes_text(std::string_view text)
{
    auto bytes = attachments::decode_base64_strict(text);
    if (!bytes)
        return std::unexpected("Git filename bytes are not valid Base64");
    // Built from the byte range rather than a C string, so a zero byte would not cut the result
    // short.
    return std::string(bytes->begin(), bytes->end());
}

}
