#pragma once

// The Language Server Protocol's base framing: header lines with one Content-Length, a blank
// line, then exactly that many bytes of JSON.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::language_framing {

/// A server's standard output with the bytes read past the last message.
class MessageReader {
public:
    explicit MessageReader(boost::asio::posix::stream_descriptor output, std::size_t buffer_size = 8192)
        : m_output(std::move(output))
        , m_buffer_size(buffer_size)
    {
    }

    /// Reads one message whose body is at most `body_limit` bytes.
    boost::asio::awaitable<std::expected<nlohmann::json, std::string>> read_message(std::size_t body_limit);

private:
    /// Reads more output into the buffer; false at the end or on an error.
    boost::asio::awaitable<bool> fill();

    boost::asio::posix::stream_descriptor m_output;
    std::size_t m_buffer_size;
    std::string m_buffered;
    std::size_t m_position = 0;
};

/// The bytes of one framed message.
std::string frame(const nlohmann::json& value);

/// Writes one message to a server's input.
boost::asio::awaitable<std::expected<void, std::string>> send_message(
    nlohmann::json value, std::optional<boost::asio::posix::stream_descriptor>& input);

}
