#pragma once

// The pieces every runtime reader shares: batching of interface events, bounded output
// text of short-lived children, and the brief join of a reader's companion task.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include "base/process/child_process.hpp"
#include "ipc/event_sink.hpp"

namespace tavrin_vazi_lib {

using MonotonicInstant = std::chrono::steady_clock::time_point;

/// Waits while the pages are behind with the events sent so far. A reader awaits it before
/// it reads on, so a runtime that writes faster than the page shows blocks on its own write
/// instead of piling up events in the core and the web process.
using EventPace = std::function<boost::asio::awaitable<void>()>;

/// Collects a reader's interface events and says when to send them as one batch event:
/// at 128 events, at 262,144 bytes of source lines, or 25 ms after the first event.
class ProviderDeltaBatch {
public:
    static constexpr std::size_t max_events = 128;
    static constexpr std::size_t max_bytes = 262'144;
    static constexpr std::chrono::nanoseconds window { 25'000'000 };

    /// Adds one event made from a source line of `byte_size` bytes; true when the batch
    /// must be sent now.
    bool push(nlohmann::json event, std::size_t byte_size, MonotonicInstant now);

    /// Takes the pending events and resets the batch.
    std::vector<nlohmann::json> take();

    bool empty() const { return m_events.empty(); }
    std::size_t size() const { return m_events.size(); }
    std::size_t bytes() const { return m_bytes; }
    std::optional<MonotonicInstant> deadline() const { return m_deadline; }

private:
    std::vector<nlohmann::json> m_events;
    std::optional<MonotonicInstant> m_deadline;
    std::size_t m_bytes = 0;
};

/// A provider's event stream to the page: batched records ("claude-events") and single
/// records ("claude-event"), sent so that the page sees every record in reading order.
class ProviderEventStream {
public:
    ProviderEventStream(EventSink sink, std::string batch_event, std::string single_event);

    /// Adds a record to the batch and sends the batch when it is due.
    void push(nlohmann::json record, std::size_t byte_size, MonotonicInstant now);
    /// Sends the pending batch first, then the record on its own.
    void emit_single(nlohmann::json record);
    /// Sends the pending batch, if any.
    void flush();
    /// When the pending batch must go out at the latest.
    std::optional<MonotonicInstant> deadline() const { return m_batch.deadline(); }

private:
    EventSink m_sink;
    std::string m_batch_event;
    std::string m_single_event;
    ProviderDeltaBatch m_batch;
};

/// Closes `records` (an open JSON array: "[" and the records with their commas) and sends it
/// as one `event`: as text when there is a text sink, else parsed for `sink`. `records` is
/// left empty, keeping room for the next batch.
void send_record_array_text(std::string& records, std::string_view event, const EventTextSink& text_sink, const EventSink& sink);

/// A text that keeps the last `limit` bytes of a process's output (trimming in large
/// steps: it never holds more than twice the limit).
struct BoundedOutputText {
    std::string text;
    std::size_t limit = 32'768;

    void push_str(std::string_view piece);
    /// The last `limit` bytes, starting at a character boundary.
    std::string tail() const;
};

/// Decodes a piece of raw output into the text: carriage returns become line feeds,
/// invalid UTF-8 becomes U+FFFD, a character split across pieces is kept pending.
void push_runtime_output_bytes(BoundedOutputText& output, std::string& pending, std::string_view piece, bool final);

/// Reads one output stream of a short-lived child to its end; answers its last 32,768
/// bytes as text.
boost::asio::awaitable<std::string> read_runtime_output(process::Child::Pipe pipe);

/// A task spawned on the runtime that can be awaited with a time limit and aborted.
class SpawnedTask {
public:
    /// Starts `task` on `executor`.
    static SpawnedTask spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);

    /// Waits for the task to finish; false when `limit` passed first.
    boost::asio::awaitable<bool> join_for(std::chrono::milliseconds limit);
    /// Asks the task to stop at its next wait.
    void abort();
    bool finished() const;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

/// Gives a finished reader's companion task one second to end, then aborts it.
boost::asio::awaitable<void> join_task_briefly(SpawnedTask& task);

}
