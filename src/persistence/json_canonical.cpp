#include "persistence/json_canonical.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::persistence {

namespace {

// Deeper texts are left to the JSON reader (the writer never nests entries this deep).
constexpr int max_depth = 256;

int lower_hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A float is as written when the JSON library reads and prints it back to the same text:
// its float printing is the one rule that is not worth restating here.
bool float_as_written(std::string_view token)
{
    auto value = nlohmann::json::parse(token, nullptr, false);
    return value.is_number_float() && value.dump() == token;
}

class Scanner {
public:
    explicit Scanner(std::string_view text)
        : m_at(text.data())
        , m_end(text.data() + text.size())
    {
    }

    bool at_end() const { return m_at == m_end; }
    const char* position() const { return m_at; }
    bool peek(char c) const { return m_at != m_end && *m_at == c; }
    bool consume(char c)
    {
        if (!peek(c))
            return false;
        ++m_at;
        return true;
    }

    bool value(int depth)
    {
        if (m_at == m_end)
            return false;
        switch (*m_at) {
        case '"':
            return string(nullptr, nullptr);
        case '{':
            return object(depth + 1);
        case '[':
            return array(depth + 1);
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }

    // A string; `content` gets the bytes between the quotes, `plain` whether none is escaped.
    bool string(std::string_view* content, bool* plain)
    {
        if (!consume('"'))
            return false;
        const char* start = m_at;
        bool escaped = false;
        while (true) {
            skip_plain_bytes();
            if (m_at == m_end)
                return false;
            auto c = static_cast<unsigned char>(*m_at);
            if (c == '"')
                break;
            if (c == '\\') {
                if (!escape())
                    return false;
                escaped = true;
            } else if (c < 0x20 || !utf8_sequence()) {
                return false;
            }
        }
        if (content != nullptr)
            *content = std::string_view(start, static_cast<std::size_t>(m_at - start));
        if (plain != nullptr)
            *plain = !escaped;
        ++m_at;
        return true;
    }

private:
    // Skips bytes that stand for themselves in a string: printable ASCII but the quote and
    // the backslash. This loop carries the long message texts, so it looks at 16 (or 8)
    // bytes at a time.
    void skip_plain_bytes()
    {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(0x20);
        while (m_end - m_at >= 16) {
            __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_at));
            // Signed comparison: bytes from 0x80 on count as negative, so below the space.
            __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), _mm_cmplt_epi8(bytes, space));
            int mask = _mm_movemask_epi8(special);
            if (mask != 0) {
                m_at += __builtin_ctz(static_cast<unsigned>(mask));
                return;
            }
            m_at += 16;
        }
#else
        constexpr std::uint64_t ones = 0x0101010101010101ULL;
        constexpr std::uint64_t highs = 0x8080808080808080ULL;
        auto has_zero_byte = [](std::uint64_t word) { return (word - ones) & ~word & highs; };
        while (m_end - m_at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, m_at, sizeof word);
            std::uint64_t special = has_zero_byte(word ^ (ones * '"')) | has_zero_byte(word ^ (ones * '\\'))
                | ((word - ones * 0x20) & ~word & highs) | (word & highs);
            if (special != 0)
                break;
            m_at += 8;
        }
#endif
        while (m_at != m_end) {
            auto c = static_cast<unsigned char>(*m_at);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
                return;
            ++m_at;
        }
    }

    // The writer escapes the quote, the backslash, five control characters by letter and
    // the other control characters as \u00 with two lower-case hex digits; nothing else.
    bool escape()
    {
        if (m_end - m_at < 2)
            return false;
        switch (m_at[1]) {
        case '"':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            m_at += 2;
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        if (m_end - m_at < 6 || m_at[2] != '0' || m_at[3] != '0' || (m_at[4] != '0' && m_at[4] != '1'))
            return false;
        int low = lower_hex_digit(m_at[5]);
        if (low < 0)
            return false;
        int code = (m_at[4] - '0') * 16 + low;
        if (code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C || code == 0x0D)
            return false;
        m_at += 6;
        return true;
    }

    // One well-formed UTF-8 sequence of two to four bytes (no overlong forms, surrogates or
    // code points above U+10FFFF), as the JSON reader demands.
    bool utf8_sequence()
    {
        std::ptrdiff_t left = m_end - m_at;
        auto byte = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(m_at[i]); };
        auto within = [&](std::ptrdiff_t i, unsigned char low, unsigned char high) { return i < left && byte(i) >= low && byte(i) <= high; };
        unsigned char lead = byte(0);
        std::ptrdiff_t length = 0;
        if (lead >= 0xC2 && lead <= 0xDF)
            length = within(1, 0x80, 0xBF) ? 2 : 0;
        else if (lead == 0xE0)
            length = within(1, 0xA0, 0xBF) && within(2, 0x80, 0xBF) ? 3 : 0;
        else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
            length = within(1, 0x80, 0xBF) && within(2, 0x80, 0xBF) ? 3 : 0;
        else if (lead == 0xED)
            length = within(1, 0x80, 0x9F) && within(2, 0x80, 0xBF) ? 3 : 0;
        else if (lead == 0xF0)
            length = within(1, 0x90, 0xBF) && within(2, 0x80, 0xBF) && within(3, 0x80, 0xBF) ? 4 : 0;
        else if (lead >= 0xF1 && lead <= 0xF3)
            length = within(1, 0x80, 0xBF) && within(2, 0x80, 0xBF) && within(3, 0x80, 0xBF) ? 4 : 0;
        else if (lead == 0xF4)
            length = within(1, 0x80, 0x8F) && within(2, 0x80, 0xBF) && within(3, 0x80, 0xBF) ? 4 : 0;
        m_at += length;
        return length != 0;
    }

    bool number()
    {
        const char* start = m_at;
        bool negative = consume('-');
        const char* digits = m_at;
        if (m_at == m_end || !is_digit(*m_at))
            return false;
        if (*m_at == '0')
            ++m_at;
        else
            while (m_at != m_end && is_digit(*m_at))
                ++m_at;
        if (m_at != m_end && (*m_at == '.' || *m_at == 'e' || *m_at == 'E')) {
            while (m_at != m_end && (is_digit(*m_at) || *m_at == '.' || *m_at == 'e' || *m_at == 'E' || *m_at == '+' || *m_at == '-'))
                ++m_at;
            return float_as_written(std::string_view(start, static_cast<std::size_t>(m_at - start)));
        }
        // Integers are read as 64-bit integers and printed back digit for digit; outside
        // that range the reader makes them floats, and "-0" comes back as 0.
        std::uint64_t magnitude = 0;
        auto [end, error] = std::from_chars(digits, m_at, magnitude);
        if (error != std::errc() || end != m_at)
            return false;
        if (negative && (magnitude == 0 || magnitude > std::uint64_t { 1 } << 63))
            return false;
        return true;
    }

    bool literal(std::string_view word)
    {
        if (static_cast<std::size_t>(m_end - m_at) < word.size() || std::memcmp(m_at, word.data(), word.size()) != 0)
            return false;
        m_at += word.size();
        return true;
    }

    bool array(int depth)
    {
        if (depth > max_depth)
            return false;
        ++m_at;
        if (consume(']'))
            return true;
        while (true) {
            if (!value(depth))
                return false;
            if (!consume(','))
                return consume(']');
        }
    }

    bool object(int depth)
    {
        if (depth > max_depth)
            return false;
        ++m_at;
        if (consume('}'))
            return true;
        std::string_view previous;
        bool first = true;
        while (true) {
            // Keys are compared as the decoded strings the JSON library orders; an escaped
            // key would need decoding first, which is not worth it for so rare a key.
            std::string_view key;
            bool plain = false;
            if (!string(&key, &plain) || !plain || (!first && !(previous < key)))
                return false;
            previous = key;
            first = false;
            if (!consume(':') || !value(depth))
                return false;
            if (!consume(','))
                return consume('}');
        }
    }

    const char* m_at;
    const char* m_end;
};

}

bool is_canonical_json(std::string_view text)
{
    Scanner scanner(text);
    return scanner.value(0) && scanner.at_end();
}

bool split_canonical_chunk(std::string_view text, ChunkEntryTexts& out)
{
    Scanner scanner(text);
    if (!scanner.consume('['))
        return false;
    if (scanner.consume(']'))
        return scanner.at_end();
    while (true) {
        if (!scanner.consume('{'))
            return false;
        std::string_view previous;
        bool first = true;
        std::optional<std::string_view> entry;
        std::optional<std::string_view> kind;
        do {
            std::string_view key;
            bool plain = false;
            if (!scanner.string(&key, &plain) || !plain || (!first && !(previous < key)) || !scanner.consume(':'))
                return false;
            previous = key;
            first = false;
            const char* start = scanner.position();
            if (key == "kind") {
                std::string_view content;
                bool kind_plain = false;
                if (!scanner.peek('"') || !scanner.string(&content, &kind_plain) || !kind_plain)
                    return false;
                kind = content;
            } else {
                if (!scanner.value(1))
                    return false;
                if (key == "entry")
                    entry = std::string_view(start, static_cast<std::size_t>(scanner.position() - start));
            }
        } while (scanner.consume(','));
        if (!scanner.consume('}') || !entry || !kind)
            return false;
        if (*kind == "message")
            out.messages.push_back(*entry);
        else if (*kind == "activity")
            out.activities.push_back(*entry);
        else
            return false;
        if (!scanner.consume(','))
            return scanner.consume(']') && scanner.at_end();
    }
}

}
