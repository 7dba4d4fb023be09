#pragma once

// The app server's events on their way to the page. Deltas are most of its output and need
// nothing but relaying, so a delta line is recognised without building a tree and its
// record is the line as the server wrote it, with the instance member added.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/event_sink.hpp"
#include "runtimes/common/runtime_output.hpp"

namespace tavrin_vazi_lib {

/// What the message loop reads of a delta notification. The views point into the line
/// or into the reader that answered them, and hold until its next call.
struct CodexDeltaLine {
    std::string_view method;
    /// The text members of `params`; nothing when absent or not text.
    std::optional<std::string_view> thread_id;
    std::optional<std::string_view> turn_id;
    std::optional<std::string_view> item_id;
    /// `params.delta` is non-empty text.
    bool has_delta_text = false;
    /// A command's output ("command/exec/outputDelta"): `params.processId` and
    /// `params.deltaBase64` when they are text.
    std::optional<std::string_view> process_id;
    std::optional<std::string_view> output_base64;
    /// The line up to its closing brace: a record is this, more members and a brace.
    std::string_view open_object;
};

/// Recognises delta notifications: a well-formed JSON object with a text `method` ending
/// in "Delta" or "/delta", no `id`, no `runtimeInstance`, and no member the loop reads
/// named twice (only the full parse may decide which one counts). Everything else, and
/// lines over 256 KiB, take the full parse.
class CodexDeltaLineReader {
public:
    CodexDeltaLineReader();
    ~CodexDeltaLineReader();
    CodexDeltaLineReader(const CodexDeltaLineReader&) = delete;
    CodexDeltaLineReader& operator=(const CodexDeltaLineReader&) = delete;

    std::optional<CodexDeltaLine> read(const std::string& line);

private:
    struct Parser;
    std::unique_ptr<Parser> m_parser;
};

/// The server's events to the page in reading order: records batched as "codex-events"
/// (at most 128, sent on time) and single records as "codex-event". Batches are built as
/// compact JSON text; `text_sink` takes them as they are, else they are parsed for `sink`.
class CodexEventStream {
public:
    CodexEventStream(EventSink sink, EventTextSink text_sink);

    /// Adds a record, made from a line of `byte_size` bytes, to the batch.
    void push(const nlohmann::json& record, std::size_t byte_size, MonotonicInstant now);
    /// The same for a record given as text: `open_object` then `closing` (which adds the
    /// last members and the brace).
    void push_text(std::string_view open_object, std::string_view closing, std::size_t byte_size, MonotonicInstant now);
    /// Sends the pending batch first, then the record on its own.
    void emit_single(nlohmann::json record);
    /// Sends the pending batch, if any.
    void flush();
    /// When the pending batch must go out at the latest.
    std::optional<MonotonicInstant> deadline() const { return m_batch.deadline(); }

private:
    void added(std::size_t byte_size, MonotonicInstant now);

    EventSink m_sink;
    EventTextSink m_text_sink;
    /// Counts, sizes and times the batch; the records themselves are in `m_text`.
    ProviderDeltaBatch m_batch;
    /// The pending records as the start of a JSON array ("[" and records with commas).
    std::string m_text;
};

}
