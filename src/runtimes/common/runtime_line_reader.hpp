#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/process/child_process.hpp"
#include "runtimes/common/runtime_output.hpp"
#include "runtimes/common/shared_child.hpp"

namespace tavrin_vazi_lib {

/// One answer of RuntimeLineReader::next_line.
struct RuntimeLine {
    enum class Kind {
        /// `text` holds one line without its line ending.
        Line,
        /// The caller's deadline passed with no line ready.
        TimedOut,
        /// No more lines will come.
        Ended,
        /// The runtime wrote more than the line cap without a line feed; `text` holds the
        /// diagnostic sentence. Reading stops here: the next answer is Ended.
        Overlong,
        /// Reading failed (an I/O error, or a line that is not valid UTF-8); `text` holds
        /// the error's text. Reading stops here: the next answer is Ended.
        ReadFailed,
        /// A line over the cap was passed over (only with Limits::skip_overlong); `text`
        /// holds its first bytes, at most Limits::overlong_head_bytes of them, unchecked (they
        /// may end inside a character). Reading goes on with the next line.
        Skipped,
    };
    Kind kind = Kind::Ended;
    std::string text;
};

/// Reads a runtime's standard output line by line while watching the child, and stops
/// reading 2 seconds after the child exited even if a grandchild keeps the pipe open.
/// A wait cancelled from outside (a lost race of a parallel wait) answers TimedOut and
/// leaves the reader usable: no line is taken from the buffer without being answered.
class RuntimeLineReader {
public:
    /// Lines longer than this end the reading with a diagnostic instead of growing memory.
    struct Limits {
        /// Lines longer than this end the reading with a diagnostic instead of growing memory.
        std::size_t max_line_bytes = 64u << 20;
        std::chrono::milliseconds exit_poll_interval { 250 };
        /// How long reading goes on after the child's exit was noticed.
        std::chrono::milliseconds drain_after_exit { 2000 };
        /// Off for readers that check the child themselves: reading then ends only with
        /// the stream.
        bool watch_exit = true;
        /// On for readers whose peer goes on after one oversized message: such a line is
        /// answered as Skipped once its line feed came, and what follows its first bytes is
        /// dropped as it arrives instead of being held.
        bool skip_overlong = false;
        std::size_t overlong_head_bytes = 65'536;
    };

    RuntimeLineReader(process::Child::Pipe output, std::shared_ptr<SharedChild> child, std::size_t buffer_size);
    RuntimeLineReader(process::Child::Pipe output, std::shared_ptr<SharedChild> child, std::size_t buffer_size, Limits limits);
    ~RuntimeLineReader();
    // The wait's timer refers back to the reader.
    RuntimeLineReader(const RuntimeLineReader&) = delete;
    RuntimeLineReader& operator=(const RuntimeLineReader&) = delete;

    /// The next line, or timed out when `deadline` passes first, or ended.
    boost::asio::awaitable<RuntimeLine> next_line(std::optional<MonotonicInstant> deadline);

    const Limits& limits() const { return m_limits; }

private:
    std::optional<RuntimeLine> take_buffered_line();
    void poll_exit(MonotonicInstant now);
    RuntimeLine end();
    RuntimeLine fail(std::string error);
    /// Keeps the first bytes of the buffered, overlong line and lets go of the rest.
    void begin_skipping();
    std::optional<RuntimeLine> take_skipped_line();

    /// The current wait for data, shared with its timer's handler.
    struct PendingWait {
        RuntimeLineReader* reader;
        /// The expiry of the timer while it is set and has not fired.
        std::optional<MonotonicInstant> armed;
        /// A wait for data is under way.
        bool waiting = false;
        bool timer_fired = false;
    };

    process::Child::Pipe m_output;
    std::shared_ptr<SharedChild> m_child;
    std::shared_ptr<PendingWait> m_wait = std::make_shared<PendingWait>(PendingWait { this, std::nullopt, false, false });
    boost::asio::steady_timer m_timer;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    std::size_t m_scanned = 0;
    std::size_t m_read_size;
    Limits m_limits;
    bool m_watching = true;
    MonotonicInstant m_next_exit_poll {};
    std::optional<MonotonicInstant> m_drain_deadline;
    bool m_end_of_stream = false;
    bool m_ended = false;
    /// The first bytes of the overlong line being passed over, while its end is awaited.
    std::optional<std::string> m_skipped_head;
};

/// Feeds every line of `reader` through `make_record` into `stream` until the output
/// ends (or fails), sending batches on time, and sends the last partial batch before it answers.
/// `make_record` answers the record for a line, or nothing to skip it. An overlong line
/// is handed to `on_overlong` (which may emit a diagnostic record) before the end.
boost::asio::awaitable<void> forward_runtime_lines(RuntimeLineReader& reader, ProviderEventStream& stream,
    std::function<std::optional<nlohmann::json>(std::string&& line)> make_record,
    std::function<void(ProviderEventStream&, const std::string& diagnostic)> on_overlong = {});

}
