#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/shared_outcome.hpp"

// The record of one live dictation, shared by the three live commands and the session task.

namespace tavrin_vazi_lib::transcription {

/// One message of a session's audio queue.
struct LiveAudio {
    struct Chunk {
        std::vector<std::uint8_t> audio;
        bool commit = false;
    };
    struct Finish { };
    std::variant<Chunk, Finish> message;
};

/// The bounded first-in-first-out queue from the append and finish commands to the session
/// task. Handing over never waits; the task is woken by `ready`.
class LiveAudioQueue {
public:
    static constexpr std::size_t capacity = 49;

    /// Places left.
    std::size_t free_places() const;
    /// False when full or closed.
    bool try_push(LiveAudio message);
    std::optional<LiveAudio> try_pop();
    /// The receiving side is gone: nothing more is taken.
    void close();
    bool closed() const;
    /// Called after each message handed over (the session task's wake-up).
    void set_waker(std::function<void()> waker);

private:
    mutable std::mutex m_mutex;
    std::deque<LiveAudio> m_messages;
    bool m_closed = false;
    std::function<void()> m_waker;
};

/// The start signal's settled value: started (nothing) or failed with a message.
using LiveStart = std::optional<std::string>;
/// The result signal's settled value: the final text, or an error message.
using LiveResult = std::expected<std::string, std::string>;

struct LiveAppendState {
    std::uint64_t next_sequence = 0;
    std::uint64_t accepted_bytes = 0;
    bool finish_requested = false;
};

/// One live dictation.
struct LiveSession {
    LiveSession(std::string id, std::string model, std::string window_label);
    LiveSession(std::string id, std::string model, std::string window_label,
        std::pair<process::SharedOutcome<LiveStart>, process::OutcomeSetter<LiveStart>> start_signal,
        std::pair<process::SharedOutcome<LiveResult>, process::OutcomeSetter<LiveResult>> result_signal);

    const std::string id;
    const std::string model;
    const std::string window_label;
    std::shared_ptr<LiveAudioQueue> audio = std::make_shared<LiveAudioQueue>();
    /// Raised once; stays raised.
    process::OneShotEvent cancel;
    process::SharedOutcome<LiveStart> start;
    process::SharedOutcome<LiveResult> result;
    /// The setters of the two signals, taken by the session task when it starts.
    std::optional<process::OutcomeSetter<LiveStart>> start_setter;
    std::optional<process::OutcomeSetter<LiveResult>> result_setter;

    std::mutex append_mutex;
    LiveAppendState append;
};

/// The live dictation started last; it stays after it ended until the next start replaces it.
class LiveTranscriptionState {
public:
    /// The current session when its id and window match, or the no-longer-active sentence.
    std::expected<std::shared_ptr<LiveSession>, std::string> session(std::string_view id, std::string_view window_label);
    /// Raises the cancel signal of the current session when its id is `id`.
    void cancel_id(std::string_view id);
    /// Raises the cancel signal of the current session when `label` started it.
    void cancel_window(std::string_view label);

    std::mutex mutex;
    std::shared_ptr<LiveSession> current;
};

}
