#pragma once

// The initialize exchange on its own, for Claude Zedi runs outside a turn (the model
// catalogue): it writes the request, reads output lines until the answer and gives the
// account verdict, all within one time limit.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/process/child_process.hpp"
#include "runtimes/claude/claude_start_refusal.hpp"

namespace tavrin_vazi_lib {

/// Reads a Claude Zedi run's standard output through a fixed buffer, one line at a time.
class ClaudeOutputLines {
public:
    static constexpr std::size_t max_line_bytes = 1'048'576;

    ClaudeOutputLines(process::Child::Pipe output, std::size_t buffer_size);

    /// The bytes up to and including the next line feed, at most `max_line_bytes` of them (a
    /// longer line comes as several pieces); at the end of the output what is left, then the
    /// empty text. A read failure answers its error text.
    boost::asio::awaitable<std::expected<std::string, std::string>> next();
    /// Closes the output: a read in progress ends with an error.
    void close()
    {
        boost::system::error_code ignored;
        m_output.close(ignored);
    }

private:
    process::Child::Pipe m_output;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_ended = false;
};

/// Writes the initialize request to `input` and reads `output` until its answer, skipping
/// every other line: nothing when the account matches the billing, otherwise the refusal
/// (`StoppedEarly` when the input or output failed first, `TimedOut` after `limit`).
boost::asio::awaitable<std::expected<void, ClaudeStartRefusal>> claude_initialize_exchange(process::Child::Pipe& input,
    ClaudeOutputLines& output, bool api_key_billing, std::chrono::milliseconds limit = std::chrono::seconds(30));

}
