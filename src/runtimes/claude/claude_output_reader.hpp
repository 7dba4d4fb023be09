#pragma once

// The reading half of a Claude turn's output reader: it owns Claude Zedi's standard
// output after the initialize exchange, keeps the turn record current, batches stream
// deltas and relays everything else to the page in Claude Zedi's order, and notices the
// end of the output. The decisions about the turn's end and its control requests plug in
// through ClaudeReaderSteps.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async_mutex.hpp"
#include "base/process/child_process.hpp"
#include "ipc/event_sink.hpp"
#include "runtimes/claude/claude_turn.hpp"
#include "runtimes/common/runtime_line_reader.hpp"
#include "runtimes/common/runtime_output.hpp"

namespace tavrin_vazi_lib {

/// The tail of Claude Zedi's standard error (16,384 bytes) with the reader's own notes.
using ClaudeStderrTail = process::AsyncLocked<BoundedOutputText>;

/// A new, empty tail with the Claude turn's limit.
std::shared_ptr<ClaudeStderrTail> make_claude_stderr_tail();

/// Appends one line to the tail: trimmed, skipped when blank, after a line feed when the
/// tail is not empty.
boost::asio::awaitable<void> append_claude_stderr_line(ClaudeStderrTail& tail, std::string_view line);

/// Reads Claude Zedi's standard error into the tail, line by line, until it ends or fails.
boost::asio::awaitable<void> claude_stderr_reader(process::Child::Pipe standard_error, std::shared_ptr<ClaudeStderrTail> tail);

/// Whether an init event's `claude_code_version` is 2.1.257 or newer (the context summary).
bool claude_init_supports_context_summary(const nlohmann::json& init);

/// The record the page receives for one event: {threadId, turnId, message}.
nlohmann::json claude_event_record(const std::string& thread_id, const std::string& turn_id, nlohmann::json message);

/// A text or thinking delta that may join its neighbours: consecutive deltas with the same
/// key become one record whose text is theirs joined, as the page would have joined them.
struct ClaudeTextDelta {
    /// The delta's type, its block's index and the members that say whose stream it is.
    std::string key;
    /// The member of `delta` that holds the text ("text" or "thinking").
    std::string_view member;
    std::string_view text;
};

/// A turn's events to the page: stream records batched as "claude-events", every other
/// record sent singly as "claude-event", all in reading order. Batched records are kept as
/// compact JSON text, so a stream event can travel as the line Claude Zedi wrote; runs of
/// text deltas of one block travel as one record.
class ClaudeEventStream {
public:
    /// `text_sink` takes batches as text; without one they are parsed for `sink`.
    ClaudeEventStream(EventSink sink, EventTextSink text_sink, const std::string& thread_id, const std::string& turn_id);

    /// Adds the record of one stream event, made from a line of `byte_size` bytes, to the
    /// batch and sends the batch when it is due.
    void push_message(const nlohmann::json& message, std::size_t byte_size, MonotonicInstant now);
    /// The same for a stream event given as its line, known to be one well-formed JSON object.
    void push_message_text(std::string_view message_text, MonotonicInstant now);
    /// The same for a text delta given as its line, joined to the delta before it when
    /// their keys match.
    void push_text_delta(std::string_view message_text, const ClaudeTextDelta& delta, MonotonicInstant now);
    /// Sends the pending batch first, then the record on its own.
    void emit_single(nlohmann::json record);
    /// Sends the pending batch, if any.
    void flush();
    /// When the pending batch must go out at the latest.
    std::optional<MonotonicInstant> deadline() const { return m_batch.deadline(); }
    /// Whether anything was sent since the last call: only then can the pages have fallen behind.
    bool take_sent() { return std::exchange(m_sent, false); }

private:
    /// The run of joinable deltas not yet written into the batch's text.
    struct OpenDelta {
        std::string line;
        std::string key;
        std::string member;
        std::string text;
        bool joined = false;
    };

    void append_record(std::string_view message_text);
    void counted(std::size_t byte_size, MonotonicInstant now);
    void close_delta();

    EventSink m_sink;
    EventTextSink m_text_sink;
    /// {"threadId":…,"turnId":…,"message": — the start of every record made from a line.
    std::string m_record_prefix;
    /// Counts, sizes and times the batch (a joined delta counts once per line); the records
    /// themselves are in `m_text` and `m_open`.
    ProviderDeltaBatch m_batch;
    /// The pending records as the start of a JSON array ("[" and records with commas).
    std::string m_text;
    std::optional<OpenDelta> m_open;
    bool m_sent = false;
};

/// What the turn-end and control-request steps did with an event.
enum class ClaudeEventAction {
    /// Not theirs: a cancelled control request is unregistered; the event is relayed.
    Relay,
    /// They relayed, kept or dropped it.
    Handled,
    /// Reading ends here.
    StopReading,
};

/// The steps that decide the turn's end and answer control requests.
struct ClaudeReaderSteps {
    /// Asked before every wait for output; true ends the reading (an expired held result).
    std::function<boost::asio::awaitable<bool>()> stop_before_wait;
    /// Every parsed event, after the turn record saw it and before anything is relayed.
    std::function<void(const nlohmann::json&)> observe;
    /// Every event other than stream events and consumed context answers, after the
    /// pending batch went out.
    std::function<boost::asio::awaitable<ClaudeEventAction>(ClaudeEventStream&, nlohmann::json&)> on_event;
};

/// What the start hands over to the reader.
struct ClaudeOutputReaderInput {
    std::unique_ptr<RuntimeLineReader> reader;
    /// What the initialize exchange read, in order; handled before anything new is read.
    std::vector<RuntimeLine> pre_read;
    EventSink sink;
    /// Optional: takes batches as compact JSON text (stream events then skip the tree).
    EventTextSink text_sink;
    std::string thread_id;
    std::string turn_id;
    std::shared_ptr<ClaudeTurn> turn;
    std::shared_ptr<ClaudeStderrTail> stderr_tail;
    /// Silence after which the reader asks whether the process exited.
    std::chrono::milliseconds idle_check { 1000 };
    /// Optional: awaited after events went out, before anything more is read.
    EventPace pace;
    ClaudeReaderSteps steps;
};

/// Why the reading ended.
struct ClaudeReadingEnd {
    enum class Cause {
        OutputEnded,
        ReadFailed,
        ProcessExited,
        IdleCheckFailed,
        Stopped,
    };
    Cause cause = Cause::OutputEnded;
    /// The wait status when the idle check found the process gone.
    std::optional<process::ExitStatus> exit_status;
    /// Reading the output, or the process state after it stopped, failed.
    bool output_failed = false;
};

/// Reads until the output ends, fails, the process is found gone after a quiet second,
/// or a step stops it. Every pending batch has been sent when it answers.
boost::asio::awaitable<ClaudeReadingEnd> read_claude_output_lines(ClaudeOutputReaderInput& input);

}
