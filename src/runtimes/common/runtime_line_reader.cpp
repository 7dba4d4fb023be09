#include "runtimes/common/runtime_line_reader.hpp"

#include <cstring>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/utf8.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

RuntimeLineReader::RuntimeLineReader(process::Child::Pipe output, std::shared_ptr<SharedChild> child, std::size_t buffer_size)
    : RuntimeLineReader(std::move(output), std::move(child), buffer_size, Limits {})
{
}

RuntimeLineReader::RuntimeLineReader(
    process::Child::Pipe output, std::shared_ptr<SharedChild> child, std::size_t buffer_size, Limits limits)
    : m_output(std::move(output))
    , m_child(std::move(child))
    , m_timer(m_output.get_executor())
    , m_read_size(std::max<std::size_t>(buffer_size, 512))
    , m_limits(limits)
    , m_watching(limits.watch_exit)
{
    boost::system::error_code ignored;
    m_output.non_blocking(true, ignored);
    m_buffer.resize(m_read_size * 2);
}

RuntimeLineReader::~RuntimeLineReader()
{
    // A timer that fired but has not run yet finds nobody to cancel.
    m_wait->reader = nullptr;
}

RuntimeLine RuntimeLineReader::end()
{
    m_ended = true;
    m_watching = false;
    return RuntimeLine { RuntimeLine::Kind::Ended, {} };
}

RuntimeLine RuntimeLineReader::fail(std::string error)
{
    end();
    return RuntimeLine { RuntimeLine::Kind::ReadFailed, std::move(error) };
}

namespace {

constexpr std::string_view invalid_utf8 = "stream did not contain valid UTF-8";

}

void RuntimeLineReader::poll_exit(MonotonicInstant now)
{
    if (!m_watching || m_drain_deadline || now < m_next_exit_poll)
        return;
    m_next_exit_poll = now + m_limits.exit_poll_interval;
    auto access = m_child->try_lock();
    if (!access)
        return;
    auto polled = m_child->reap_if_exited(*access);
    if (!polled) {
        // The child cannot be asked any more; reading then ends only with the stream.
        m_watching = false;
        return;
    }
    if (*polled)
        m_drain_deadline = now + m_limits.drain_after_exit;
}

void RuntimeLineReader::begin_skipping()
{
    m_skipped_head.emplace(m_buffer.data() + m_begin, std::min(m_end - m_begin, m_limits.overlong_head_bytes));
    m_begin = m_end = m_scanned = 0;
    // The buffer grew to hold the line up to the cap; what remains of it is never held.
    m_buffer.assign(m_read_size * 2, '\0');
    m_buffer.shrink_to_fit();
}

std::optional<RuntimeLine> RuntimeLineReader::take_skipped_line()
{
    const char* base = m_buffer.data();
    const void* found = std::memchr(base + m_begin, '\n', m_end - m_begin);
    if (found == nullptr) {
        m_begin = m_end = m_scanned = 0;
        if (!m_end_of_stream)
            return std::nullopt;
    } else {
        m_begin = static_cast<std::size_t>(static_cast<const char*>(found) - base) + 1;
        m_scanned = m_begin;
        if (m_begin == m_end)
            m_begin = m_end = m_scanned = 0;
    }
    RuntimeLine skipped { RuntimeLine::Kind::Skipped, std::move(*m_skipped_head) };
    m_skipped_head.reset();
    return skipped;
}

std::optional<RuntimeLine> RuntimeLineReader::take_buffered_line()
{
    if (m_skipped_head)
        return take_skipped_line();
    const char* base = m_buffer.data();
    const void* found = std::memchr(base + m_scanned, '\n', m_end - m_scanned);
    if (found == nullptr) {
        m_scanned = m_end;
        if (m_end - m_begin > m_limits.max_line_bytes && m_limits.skip_overlong) {
            begin_skipping();
            return take_skipped_line();
        }
        if (m_end - m_begin > m_limits.max_line_bytes) {
            m_ended = true;
            return RuntimeLine { RuntimeLine::Kind::Overlong,
                fmt::format("The runtime wrote more than {} bytes without a line break; Tavrin Zedi stopped reading its output.",
                    m_limits.max_line_bytes) };
        }
        if (!m_end_of_stream || m_begin == m_end)
            return std::nullopt;
        // A last line without a line feed is still delivered.
        std::string last(base + m_begin, m_end - m_begin);
        m_begin = m_end = m_scanned = 0;
        if (!utf8::is_valid(last))
            return fail(std::string(invalid_utf8));
        return RuntimeLine { RuntimeLine::Kind::Line, std::move(last) };
    }
    std::size_t newline = static_cast<std::size_t>(static_cast<const char*>(found) - base);
    std::size_t length = newline - m_begin;
    // A line whose end came in the same read that took it over the cap is passed over too.
    if (length > m_limits.max_line_bytes && m_limits.skip_overlong) {
        RuntimeLine skipped { RuntimeLine::Kind::Skipped,
            std::string(base + m_begin, std::min(length, m_limits.overlong_head_bytes)) };
        m_begin = newline + 1;
        m_scanned = m_begin;
        if (m_begin == m_end)
            m_begin = m_end = m_scanned = 0;
        return skipped;
    }
    if (length > 0 && base[newline - 1] == '\r')
        --length;
    RuntimeLine line { RuntimeLine::Kind::Line, std::string(base + m_begin, length) };
    m_begin = newline + 1;
    m_scanned = m_begin;
    if (m_begin == m_end)
        m_begin = m_end = m_scanned = 0;
    if (!utf8::is_valid(line.text))
        return fail(std::string(invalid_utf8));
    return line;
}

asio::awaitable<RuntimeLine> RuntimeLineReader::next_line(std::optional<MonotonicInstant> deadline)
{
    if (m_ended)
        co_return RuntimeLine { RuntimeLine::Kind::Ended, {} };
    try {
        for (;;) {
            auto now = Clock::now();
            if (m_drain_deadline && now >= *m_drain_deadline)
                co_return end();
            poll_exit(now);
            if (m_drain_deadline && now >= *m_drain_deadline)
                co_return end();

            if (auto line = take_buffered_line())
                co_return std::move(*line);
            if (m_end_of_stream)
                co_return end();

            // Make room: move the partial line to the front, grow when it fills the buffer.
            if (m_begin > 0) {
                std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
                m_end -= m_begin;
                m_scanned -= m_begin;
                m_begin = 0;
            }
            if (m_buffer.size() - m_end < m_read_size)
                m_buffer.resize(std::max(m_buffer.size() * 2, m_end + m_read_size));

            boost::system::error_code error;
            std::size_t got = m_output.read_some(asio::buffer(m_buffer.data() + m_end, m_read_size), error);
            if (!error) {
                m_end += got;
                continue;
            }
            if (error == asio::error::eof) {
                m_end_of_stream = true;
                continue;
            }
            if (error != asio::error::would_block && error != asio::error::try_again && error != asio::error::interrupted)
                co_return fail(error.message());

            // Nothing to read: wait for data, the caller's deadline, the drain deadline or
            // the next exit poll, whichever comes first.
            if (deadline && now >= *deadline)
                co_return RuntimeLine { RuntimeLine::Kind::TimedOut, {} };
            std::optional<MonotonicInstant> wake = deadline;
            auto earliest = [&](MonotonicInstant candidate) {
                if (!wake || candidate < *wake)
                    wake = candidate;
            };
            if (m_drain_deadline)
                earliest(*m_drain_deadline);
            else if (m_watching)
                earliest(m_next_exit_poll);
            if (!wake) {
                co_await m_output.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
                continue;
            }
            // The timer cancels the wait when it fires; it never holds the wait up. (A parallel
            // wait of both would spawn two tasks and finish both per line, handing the reader
            // between threads several times for every line that arrives.)
            auto executor = co_await asio::this_coro::executor;
            m_wait->timer_fired = false;
            // A timer already set for this time or earlier serves again: callers that move their
            // limit forward with every line (an idle check "1 s after the last line") would
            // otherwise reset the timer, and drop its wait, for every line. One set earlier just
            // ends this wait early, and the loop waits on with a new timer.
            if (!m_wait->armed || *wake < *m_wait->armed) {
                m_timer.expires_at(*wake);
                m_wait->armed = *wake;
                m_timer.async_wait(asio::bind_executor(executor, [wait = m_wait, at = *wake](boost::system::error_code fired) {
                    if (fired || wait->armed != at)
                        return;
                    wait->armed.reset();
                    if (wait->reader == nullptr || !wait->waiting)
                        return;
                    wait->timer_fired = true;
                    boost::system::error_code ignored;
                    wait->reader->m_output.cancel(ignored);
                }));
            }
            boost::system::error_code wait_error;
            m_wait->waiting = true;
            co_await m_output.async_wait(
                asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, wait_error));
            m_wait->waiting = false;
            if (wait_error == asio::error::operation_aborted && !m_wait->timer_fired)
                co_return RuntimeLine { RuntimeLine::Kind::TimedOut, {} };
            if (wait_error && wait_error != asio::error::operation_aborted)
                co_return fail(wait_error.message());
        }
    } catch (const boost::system::system_error& error) {
        // A cancelled wait consumed nothing: the reader stays as it was.
        if (error.code() == asio::error::operation_aborted)
            co_return RuntimeLine { RuntimeLine::Kind::TimedOut, {} };
        co_return fail(error.code().message());
    }
}

asio::awaitable<void> forward_runtime_lines(RuntimeLineReader& reader, ProviderEventStream& stream,
    std::function<std::optional<nlohmann::json>(std::string&& line)> make_record,
    std::function<void(ProviderEventStream&, const std::string& diagnostic)> on_overlong)
{
    for (;;) {
        auto line = co_await reader.next_line(stream.deadline());
        switch (line.kind) {
        case RuntimeLine::Kind::Line: {
            std::size_t size = line.text.size();
            if (auto record = make_record(std::move(line.text)))
                stream.push(std::move(*record), size, Clock::now());
            break;
        }
        case RuntimeLine::Kind::TimedOut:
        case RuntimeLine::Kind::Skipped:
            stream.flush();
            break;
        case RuntimeLine::Kind::Overlong:
            stream.flush();
            if (on_overlong)
                on_overlong(stream, line.text);
            stream.flush();
            co_return;
        case RuntimeLine::Kind::Ended:
        case RuntimeLine::Kind::ReadFailed:
            stream.flush();
            co_return;
        }
    }
}

}
