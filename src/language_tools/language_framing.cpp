/*
 * Reads and writes length-prefixed JSON messages over a language server's pipes. `MessageReader`
 * pulls chunks from the output into a buffer that outlives a single call, so bytes of the next
 * message read early are kept for it. `read_message` takes the header from that buffer, settles on
 * one length, collects the body and parses it, calling `fill` whenever the buffer runs dry.
 * `send_message` goes the other way through `frame`. Reads on one reader must not overlap, because
 * they share the buffer and its position.
 */
#include "language_tools/language_framing.hpp"

#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/utf8.hpp"

namespace tavrin_vazi_lib::language_framing {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::size_t header_limit = 4096;
constexpr const char* invalid_length = "The language server returned an invalid or oversized protocol message.";

// Accepts surrounding white space and one leading plus sign, then digits alone, so "-1", "1 2" and
// an empty value give nothing.
std::optional<std::uint64_t> parse_length(std::string_view text)
{
    auto value = utf8::trim_white_space(text);
    if (value.starts_with('+'))
        value.remove_prefix(1);
    if (value.empty())
        return std::nullopt;
    std::uint64_t length = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying so that `length` cannot wrap. At 1844674407370955161 a further
        // digit 5 still fits as the largest 64-bit value, while a 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (length > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        length = length * 10 + digit;
    }
    return length;
}

// The colon must stand at index 14, right after the name, so "Content-Length : 5" does not match;
// upper and lower case are treated alike.
bool is_length_line(std::string_view line)
{
    constexpr std::string_view name = "content-length";
    auto colon = line.find(':');
    if (colon != name.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i])
            return false;
    }
    return true;
}

}

asio::awaitable<bool> MessageReader::fill()
{
    // Drops what was consumed before appending, which keeps the buffer from growing over a long
    // session.
    if (m_position > 0) {
        m_buffered.erase(0, m_position);
        m_position = 0;
    }
    std::vector<char> chunk(m_buffer_size);
    boost::system::error_code error;
    auto got = co_await m_output.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, error));
    if (error || got == 0)
        co_return false;
    m_buffered.append(chunk.data(), got);
    co_return true;
}

asio::awaitable<std::expected<json, std::string>> MessageReader::read_message(std::size_t body_limit)
{
    // The header, byte by byte, up to its blank line.
    std::string header;
    while (!header.ends_with("\r\n\r\n")) {
        // Tested before the next byte is taken, so a header of exactly 4096 bytes that ends in its
        // blank line still passes.
        if (header.size() >= header_limit)
            co_return std::unexpected("The language server returned an oversized protocol header.");
        if (m_position >= m_buffered.size() && !co_await fill())
            co_return std::unexpected("The language server exited before answering.");
        header += m_buffered[m_position++];
    }
    auto text = utf8::lossy_text(header);
    std::vector<std::string_view> lengths;
    std::string_view rest(text);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view {} : rest.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // Index 15 is the first character after the 14 letters of the name and the colon.
        if (is_length_line(line))
            lengths.push_back(line.substr(15));
    }
    if (lengths.empty())
        co_return std::unexpected(invalid_length);
    auto length = parse_length(lengths.front());
    // Checked before the body is reserved, so a huge announced length costs no memory. The body
    // stays unread in this case, and the reader no longer stands at the start of a message.
    if (!length || *length > body_limit)
        co_return std::unexpected(invalid_length);
    if (lengths.size() > 1)
        co_return std::unexpected("The language server returned duplicate protocol lengths.");
    std::string body;
    body.reserve(*length);
    while (body.size() < *length) {
        if (m_position >= m_buffered.size() && !co_await fill())
            co_return std::unexpected("The language server returned an incomplete protocol message.");
        // Takes no more than the body still lacks; the rest stays buffered for the next message.
        auto take = std::min<std::size_t>(*length - body.size(), m_buffered.size() - m_position);
        body.append(m_buffered, m_position, take);
        m_position += take;
    }
    try {
        co_return json::parse(body);
    } catch (const json::exception&) {
        // The body has been consumed by now, so the next call starts at the following header.
        co_return std::unexpected("The language server returned invalid JSON.");
    }
}

// The length counts bytes, not characters: `{"a":1}` gives 7, and a letter that takes two bytes in
// UTF-8 adds two. Strict handling throws on invalid UTF-8, which `send_message` turns into an
// error.
std::string frame(const json& value)
{
    auto body = value.dump(-1, ' ', false, json::error_handler_t::strict);
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

asio::awaitable<std::expected<void, std::string>> send_message(
    json value, std::optional<asio::posix::stream_descriptor>& input)
{
    // Lives in the coroutine frame, since the write refers to these bytes until it completes.
    std::string bytes;
    try {
        bytes = frame(value);
    } catch (const json::exception&) {
        co_return std::unexpected("Could not encode the language query.");
    }
    if (!input)
        co_return std::unexpected("The language server input is unavailable.");
    boost::system::error_code error;
    co_await asio::async_write(*input, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, error));
    if (error)
        co_return std::unexpected("The language server closed its input.");
    co_return std::expected<void, std::string> {};
}

}
