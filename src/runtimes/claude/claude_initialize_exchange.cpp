/*
 * Sends one initialize request to a Claude Zedi process and races the search for its answer
 * against a timer. claude_initialize_exchange owns the race, exchange does the writing and
 * reading, and ClaudeOutputLines cuts the byte stream into lines. Bytes read past a returned line
 * stay in that object's buffer, so later calls to next() continue where the exchange stopped.
 */
#include "runtimes/claude/claude_initialize_exchange.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "base/bounded_json.hpp"
#include "release_qa/uuid.hpp"
#include "runtimes/claude/claude_initialize.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using json = nlohmann::json;
using Case = ClaudeStartRefusal::Case;

// The buffer holds at least one byte: a read into an empty one would complete at once with
// nothing, and next() would loop without progress.
ClaudeOutputLines::ClaudeOutputLines(process::Child::Pipe output, std::size_t buffer_size)
    : m_output(std::move(output))
    , m_buffer(std::max<std::size_t>(buffer_size, 1))
{
}

asio::awaitable<std::expected<std::string, std::string>> ClaudeOutputLines::next()
{
    std::string piece;
    for (;;) {
        // Caps the piece. With 1,048,570 bytes collected, at most 6 more are taken, and the rest
        // of the line waits for the next call.
        std::size_t room = max_line_bytes - piece.size();
        std::size_t available = std::min(m_end - m_begin, room);
        const char* start = m_buffer.data() + m_begin;
        const void* feed = std::memchr(start, '\n', available);
        // The added 1 takes the line feed too. For "ab\ncd" this is 3, leaving "cd" buffered.
        std::size_t taken = feed != nullptr ? static_cast<std::size_t>(static_cast<const char*>(feed) - start) + 1 : available;
        piece.append(start, taken);
        m_begin += taken;
        if (feed != nullptr || piece.size() == max_line_bytes || m_ended)
            co_return piece;
        // Reached only when the whole buffer was consumed, so resetting the positions loses no
        // bytes.
        m_begin = m_end = 0;
        boost::system::error_code error;
        std::size_t read = co_await m_output.async_read_some(
            asio::buffer(m_buffer.data(), m_buffer.size()), asio::redirect_error(asio::use_awaitable, error));
        if (error == asio::error::eof) {
            // Ending takes one more pass, which returns the unfinished last line, or the empty
            // text if nothing was collected.
            m_ended = true;
        } else if (error) {
            co_return std::unexpected(error.message());
        }
        m_end = read;
    }
}

namespace {

asio::awaitable<std::expected<void, ClaudeStartRefusal>> exchange(process::Child::Pipe& input, ClaudeOutputLines& output, bool api_key_billing)
{
    std::string request_id;
    if (auto uuid = release_qa::random_uuid_v4())
        request_id = release_qa::uuid_text(*uuid);
    else
        co_return std::unexpected(ClaudeStartRefusal { Case::StoppedEarly, api_key_billing });
    std::string line = claude_initialize_request(request_id).dump() + "\n";
    boost::system::error_code error;
    co_await asio::async_write(input, asio::buffer(line), asio::redirect_error(asio::use_awaitable, error));
    if (error)
        co_return std::unexpected(ClaudeStartRefusal { Case::StoppedEarly, api_key_billing });
    for (;;) {
        auto reading = output.next();
        auto piece = co_await std::move(reading);
        // Empty means the end of the output; a blank line still carries its line feed.
        if (!piece || piece->empty())
            co_return std::unexpected(ClaudeStartRefusal { Case::StoppedEarly, api_key_billing });
        // Text that does not parse, such as a fragment of an overlong line, is skipped rather than
        // ending the exchange.
        auto parsed = parse_bounded_json(*piece);
        if (!parsed)
            continue;
        auto verdict = claude_initialize_answer(*parsed, request_id, api_key_billing);
        if (verdict.kind == ClaudeInitializeVerdict::Kind::Accepted)
            co_return std::expected<void, ClaudeStartRefusal> {};
        if (verdict.kind == ClaudeInitializeVerdict::Kind::Refused)
            co_return std::unexpected(verdict.refusal);
    }
}

}

asio::awaitable<std::expected<void, ClaudeStartRefusal>> claude_initialize_exchange(
    process::Child::Pipe& input, ClaudeOutputLines& output, bool api_key_billing, std::chrono::milliseconds limit)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto exchanging = exchange(input, output, api_key_billing);
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Whichever side finishes first cancels the other, and index 1 below means the timer won.
    auto racing = std::move(exchanging) || std::move(waiting);
    auto first = co_await std::move(racing);
    if (first.index() == 1)
        co_return std::unexpected(ClaudeStartRefusal { Case::TimedOut, api_key_billing });
    co_return std::get<0>(std::move(first));
}

}
