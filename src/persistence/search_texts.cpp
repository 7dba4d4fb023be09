/*
 * Walks a JSON document by recursive descent and collects the texts of user and assistant messages
 * as views into it. A Role passed down with a value says what that value means to the search, and
 * Members slots owned further up bring the interesting members back. A stopped walk fails the same
 * way as invalid JSON, so the two entry points ask `interrupted` before they look at validity. The
 * views stay undecoded and the document must outlive them; `unescaped`, or `append_unescaped`
 * slice by slice, turns them into text.
 */
#include "persistence/search_texts.hpp"

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"

namespace tavrin_vazi_lib::persistence {

// NOTE: the search once selected these texts with SQLite's JSON functions; on a message of
// a hundred megabytes they run for seconds inside one statement step, where no deadline can
// reach them. This walk reads the same texts by the same rules (SQLite 3.40's grammar,
// nesting limit and first-member lookup) and stops when asked.

namespace json_walk {

// Counts open arrays and objects together: the 2,000th nested one is read, the 2,001st makes the
// document invalid. This also bounds the recursion of the walk.
constexpr int max_depth = 2'000;

// The outcome of reading one value. A default one is Invalid, which is how failure travels up;
// `text` is filled only for strings, while numbers and literals are just Other.
struct Parsed {
    enum class Kind { Invalid, String, Object, Array, Other } kind = Kind::Invalid;
    QuotedText text;
};

// The members the walk looks for in an object; of repeated ones the first counts.
struct Members {
    std::optional<Parsed> kind;
    std::optional<Parsed> role;
    std::optional<Parsed> text;
    std::optional<Parsed> id;
    // Set only for a chunk entry: it points to where the body's members go, and turns null once
    // the first "entry" has been met.
    std::optional<Members*> entry;
};

// What the value being read is to the search.
enum class Role { None, ChunkTop, Entry, EntryBody, LegacyTop, Thread, Messages, Message };

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_ascii_alphanumeric(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads four hex digits, which the walk has already checked; `| 0x20` folds upper case, so 00E9
// and 00e9 both give 0xE9.
unsigned hex_value(std::string_view text, std::size_t at)
{
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4 && i < text.size(); ++i) {
        char c = text[i];
        unsigned digit = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
        value = (value << 4) | digit;
    }
    return value;
}

bool text_equals(QuotedText text, std::string_view expected)
{
    return text.escaped ? unescaped(text) == expected : text.raw == expected;
}

bool is_speaker(const std::optional<Parsed>& role)
{
    return role && role->kind == Parsed::Kind::String && (text_equals(role->text, "user") || text_equals(role->text, "assistant"));
}

class Walk {
public:
    Walk(std::string_view document, const ScanStop& stop)
        // SQLite reads a text value up to its first NUL.
        : m_text(document.substr(0, std::min(document.size(), document.find('\0'))))
        , m_stop(stop)
    {
    }

    // Reads the whole document; false when it is not valid JSON or the walk was stopped.
    bool read(Role role)
    {
        // Only white space may follow the value, so `[] x` fails. Texts may have been collected by
        // then, and the entry points drop them.
        if (value(role).kind == Parsed::Kind::Invalid)
            return false;
        skip_space();
        return m_at == m_text.size();
    }

    bool interrupted() const { return m_interrupted; }
    std::vector<QuotedText>& texts() { return m_texts; }
    const Members& top() const { return m_top; }

private:
    // The document was cut before its first NUL, so a '\0' from here can only mean its end, and
    // look-ahead needs no bounds check of its own.
    char peek(std::size_t at) const { return at < m_text.size() ? m_text[at] : '\0'; }

    void skip_space()
    {
        while (m_at < m_text.size() && is_space(m_text[m_at]))
            ++m_at;
    }

    Parsed invalid() { return {}; }

    // An empty ScanStop never stops the walk. The flag is what tells a stop from a syntax error,
    // since both surface as Invalid.
    bool ask()
    {
        if (m_stop && m_stop()) {
            m_interrupted = true;
            return false;
        }
        return true;
    }

    // Asks `stop` once per stride of the document.
    bool checkpoint()
    {
        if (m_at < m_next_check)
            return true;
        // Counted from the current position, not from the last mark: a check at byte 300,000 sets
        // the next one to 562,144.
        m_next_check = m_at + scan_stride;
        return ask();
    }

    Parsed value(Role role, Members* members = nullptr)
    {
        skip_space();
        if (!checkpoint())
            return invalid();
        char c = peek(m_at);
        if (c == '{')
            return object(role, members);
        if (c == '[')
            return array(role);
        if (c == '"')
            return string();
        if (c == '-' || is_digit(c))
            return number();
        for (std::string_view literal : { "true", "false", "null" }) {
            // The look-ahead refuses words such as `nullx` or `true1`.
            if (m_text.substr(m_at, literal.size()) == literal && !is_ascii_alphanumeric(peek(m_at + literal.size()))) {
                m_at += literal.size();
                return { Parsed::Kind::Other, {} };
            }
        }
        return invalid();
    }

    // What an element of an array (or a member value of an object) of this role is.
    static Role element_role(Role role)
    {
        switch (role) {
        case Role::ChunkTop:
            return Role::Entry;
        case Role::Messages:
            return Role::Message;
        default:
            return Role::None;
        }
    }

    Parsed array(Role role)
    {
        ++m_at;
        // The depth drops again only on success; after a failure the whole walk is over.
        if (++m_depth > max_depth)
            return invalid();
        skip_space();
        if (peek(m_at) == ']') {
            ++m_at;
            --m_depth;
            return { Parsed::Kind::Array, {} };
        }
        while (true) {
            // There is no check for ']' here, so a trailing comma as in `[1,]` fails inside
            // `value`.
            if (element(element_role(role)).kind == Parsed::Kind::Invalid)
                return invalid();
            skip_space();
            char c = peek(m_at++);
            if (c == ',')
                continue;
            if (c != ']')
                return invalid();
            --m_depth;
            return { Parsed::Kind::Array, {} };
        }
    }

    // One entry of a chunk or one message of a legacy record: a text when it is a user or
    // assistant message.
    Parsed element(Role role)
    {
        if (role != Role::Entry && role != Role::Message)
            return value(role);
        // An entry keeps its role and text one level down, in `body`, so a "role" beside "kind" is
        // not taken for the speaker. A message has them at its own level.
        Members members;
        Members body;
        if (role == Role::Entry)
            members.entry = &body;
        auto parsed = value(role, &members);
        if (parsed.kind != Parsed::Kind::Object)
            return parsed;
        // Decided after the object is closed, because members come in any order:
        // `{"entry":{"role":"user","text":"hi"},"kind":"message"}` also yields `hi`.
        const Members& said = role == Role::Entry ? body : members;
        bool message = role == Role::Message
            || (members.kind && members.kind->kind == Parsed::Kind::String && text_equals(members.kind->text, "message"));
        if (message && is_speaker(said.role) && said.text && said.text->kind == Parsed::Kind::String)
            m_texts.push_back(said.text->text);
        return parsed;
    }

    // The role of a member's value, and the slot that keeps it.
    std::pair<Role, std::optional<Parsed>*> member_slot(Role role, Members* members, std::string_view key, Members*& inner)
    {
        inner = nullptr;
        // Without slots, a member value counts like an array element; this is how a chunk, or
        // "messages", written as an object has its values read as entries or messages.
        if (members == nullptr)
            return { element_role(role), nullptr };
        // A null slot means the value is read and dropped. The first "role" wins even when it is a
        // number, so a later "role":"user" does not make the message count.
        auto first = [](std::optional<Parsed>& slot) { return slot ? nullptr : &slot; };
        switch (role) {
        case Role::Entry:
            if (key == "kind")
                return { Role::None, first(members->kind) };
            if (key == "entry" && members->entry && *members->entry) {
                inner = *members->entry;
                *members->entry = nullptr; // only the first "entry" is read
                return { Role::EntryBody, nullptr };
            }
            return { Role::None, nullptr };
        case Role::EntryBody:
        case Role::Message:
            if (key == "role")
                return { Role::None, first(members->role) };
            if (key == "text")
                return { Role::None, first(members->text) };
            return { Role::None, nullptr };
        case Role::Thread:
            return { Role::None, key == "id" ? first(members->id) : nullptr };
        case Role::LegacyTop:
            if (key == "thread" && !m_thread_seen) {
                m_thread_seen = true;
                // The thread's id lands in the same Members as the top level, `m_top`, where
                // `legacy_message_texts` looks for it.
                inner = members;
                return { Role::Thread, nullptr };
            }
            if (key == "messages" && !m_messages_seen) {
                m_messages_seen = true;
                return { Role::Messages, nullptr };
            }
            return { Role::None, nullptr };
        default:
            return { element_role(role), nullptr };
        }
    }

    Parsed object(Role role, Members* members)
    {
        // `read` passes no slots, so the top object of a legacy record gets them here; a top-level
        // array never does and leaves the id unset.
        if (role == Role::LegacyTop)
            members = &m_top;
        ++m_at;
        if (++m_depth > max_depth)
            return invalid();
        skip_space();
        if (peek(m_at) == '}') {
            ++m_at;
            --m_depth;
            return { Parsed::Kind::Object, {} };
        }
        while (true) {
            skip_space();
            if (peek(m_at) != '"')
                return invalid();
            auto key = string();
            if (key.kind == Parsed::Kind::Invalid)
                return invalid();
            skip_space();
            if (peek(m_at) != ':')
                return invalid();
            ++m_at;
            // Paths compare a member's name as it is written, escapes and all.
            Members* inner = nullptr;
            auto [value_role, slot] = member_slot(role, members, key.text.raw, inner);
            // Entries and messages go through `element`, which gives them slots of their own and
            // collects their text.
            auto parsed = value_role == Role::Entry || value_role == Role::Message ? element(value_role) : value(value_role, inner);
            if (parsed.kind == Parsed::Kind::Invalid)
                return invalid();
            if (slot)
                *slot = parsed;
            skip_space();
            char c = peek(m_at++);
            if (c == ',')
                continue;
            if (c != '}')
                return invalid();
            --m_depth;
            return { Parsed::Kind::Object, {} };
        }
    }

    Parsed string()
    {
        // Called for keys and values alike with `m_at` on the opening quote; `m_at` moves past the
        // closing one only on success.
        std::size_t start = ++m_at;
        std::size_t at = start;
        bool escaped = false;
        while (true) {
            // Plain bytes, a stride at a time.
            std::size_t block_end = std::min(m_text.size(), at + scan_stride);
            while (at < block_end) {
                // Unsigned, since the bytes of multi-byte UTF-8 characters would be negative as a
                // signed char and look like control characters.
                auto c = static_cast<unsigned char>(m_text[at]);
                if (c == '"' || c == '\\' || c < 0x20)
                    break;
                ++at;
            }
            // The block held no quote, escape or control byte. At the end of the document the
            // string is unterminated; otherwise a full stride has passed and `stop` is asked.
            if (at == block_end) {
                if (at >= m_text.size() || !ask())
                    return invalid();
                continue;
            }
            char c = m_text[at];
            if (c == '"')
                break;
            if (c != '\\')
                return invalid(); // a control character
            char e = peek(at + 1);
            if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                at += 2;
            } else if (e == 'u' && is_hex(peek(at + 2)) && is_hex(peek(at + 3)) && is_hex(peek(at + 4)) && is_hex(peek(at + 5))) {
                at += 6;
            } else {
                return invalid();
            }
            escaped = true;
        }
        m_at = at + 1;
        return { Parsed::Kind::String, { m_text.substr(start, at - start), escaped } };
    }

    // Checks the grammar without computing a value, as the search needs only the place where the
    // number ends.
    Parsed number()
    {
        std::size_t i = m_at;
        char c = m_text[i];
        // Only '-' and '0' get in here, as the other digits sort higher: `01` and `-01` are
        // refused, `0` and `-0.5` pass.
        if (c <= '0') {
            std::size_t j = c == '-' ? i + 1 : i;
            if (peek(j) == '0' && is_digit(peek(j + 1)))
                return invalid();
        }
        bool seen_point = false;
        bool seen_exponent = false;
        std::size_t j = i + 1;
        for (;; ++j) {
            c = peek(j);
            if (is_digit(c))
                continue;
            if (c == '.') {
                if (peek(j - 1) == '-' || seen_point)
                    return invalid();
                seen_point = true;
                continue;
            }
            if (c == 'e' || c == 'E') {
                // '-' and '.' both sort below '0', so this demands a digit before the exponent:
                // `1.e5` fails.
                if (peek(j - 1) < '0' || seen_exponent)
                    return invalid();
                // Marking the point as seen also bars one inside the exponent, as in `1e5.2`.
                seen_point = seen_exponent = true;
                c = peek(j + 1);
                if (c == '+' || c == '-') {
                    ++j;
                    c = peek(j + 1);
                }
                if (!is_digit(c))
                    return invalid();
                continue;
            }
            break;
        }
        // Catches a lone `-` and a trailing point as in `1.`.
        if (peek(j - 1) < '0')
            return invalid();
        m_at = j;
        return { Parsed::Kind::Other, {} };
    }

    std::string_view m_text;
    // Held by reference, so the caller's function must outlive the walk.
    const ScanStop& m_stop;
    std::size_t m_at = 0;
    // Starts one stride in, so a document shorter than that is read without asking.
    std::size_t m_next_check = scan_stride;
    int m_depth = 0;
    bool m_interrupted = false;
    bool m_thread_seen = false;
    bool m_messages_seen = false;
    Members m_top;
    std::vector<QuotedText> m_texts;
};

}

using json_walk::Parsed;
using json_walk::Role;
using json_walk::Walk;
using json_walk::hex_value;
using json_walk::text_equals;

std::optional<std::vector<QuotedText>> chunk_message_texts(std::string_view document, const ScanStop& stop)
{
    Walk walk(document, stop);
    bool valid = walk.read(Role::ChunkTop);
    if (walk.interrupted())
        return std::nullopt;
    if (!valid)
        return std::vector<QuotedText> {};
    // `texts` returns a reference, so without the move the vector would be copied.
    return std::move(walk.texts());
}

std::optional<std::vector<QuotedText>> legacy_message_texts(std::string_view document, std::string_view thread_id, const ScanStop& stop)
{
    Walk walk(document, stop);
    bool valid = walk.read(Role::LegacyTop);
    if (walk.interrupted())
        return std::nullopt;
    const auto& id = walk.top().id;
    // "messages" may come before "thread", so the texts are collected first and dropped here when
    // the id is missing, not a string or a different one.
    if (!valid || !id || id->kind != Parsed::Kind::String || !text_equals(id->text, thread_id))
        return std::vector<QuotedText> {};
    return std::move(walk.texts());
}

// `from` must be 0 or an earlier answer. An escape that starts before `until` is decoded whole, so
// the answer can lie past `until`. A slice may still split the raw bytes of a multi-byte
// character; the next slice, appended to the same `out`, completes it.
std::size_t append_unescaped(std::string_view raw, std::size_t from, std::size_t until, std::string& out)
{
    std::size_t i = from;
    until = std::min(until, raw.size());
    while (i < until) {
        const void* found = std::memchr(raw.data() + i, '\\', until - i);
        std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - raw.data()) : until;
        out.append(raw.substr(i, end - i));
        i = end;
        if (i >= until)
            break;
        char e = i + 1 < raw.size() ? raw[i + 1] : '\0';
        if (e != 'u') {
            switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            default: out += e; break;
            }
            i += 2;
            continue;
        }
        char32_t value = hex_value(raw, i + 2);
        // Answering the full size tells a caller that works in slices that nothing is left.
        if (value == 0)
            return raw.size();
        i += 6;
        // A high surrogate followed by an escaped low one is one character; any other
        // surrogate is written as it stands.
        if ((value & 0xFC00) == 0xD800 && i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
            // The bound above is the end of the text, not `until`, so a pair that crosses a slice
            // border is still joined.
            char32_t low = hex_value(raw, i + 2);
            if ((low & 0xFC00) == 0xDC00) {
                value = ((value & 0x3FF) << 10) + (low & 0x3FF) + 0x10000;
                i += 6;
            }
        }
        utf8::append(out, value);
    }
    return i;
}

std::string unescaped(QuotedText text)
{
    if (!text.escaped)
        return std::string(text.raw);
    std::string out;
    out.reserve(text.raw.size());
    append_unescaped(text.raw, 0, text.raw.size(), out);
    return out;
}

}
