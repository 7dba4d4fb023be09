#pragma once

#include <chrono>
#include <functional>

namespace tavrin_vazi_lib::transcription {

/// Every deadline and age of voice input in one place, with the clock they are measured on.
/// The defaults are the real values; tests shorten them or move the clock.
struct TranscriptionLimits {
    using Clock = std::chrono::steady_clock;
    using Duration = Clock::duration;

    /// How long a finished upload's result answers a repeated delivery.
    Duration result_retention = std::chrono::seconds(600);
    /// A model list younger than this is answered without a request.
    Duration model_list_fresh = std::chrono::seconds(1'800);
    /// A forced refresh still answers a list younger than this from memory.
    Duration model_list_forced_fresh = std::chrono::seconds(10);
    /// One credential-store read, and one save or removal.
    Duration key_read = std::chrono::seconds(4);
    Duration key_write = std::chrono::seconds(10);
    /// Connecting to a provider (HTTPS and the live WebSocket alike).
    Duration connect = std::chrono::seconds(15);
    /// A whole upload, and a whole model-list request.
    Duration upload = std::chrono::seconds(180);
    Duration model_list = std::chrono::seconds(20);
    /// Live dictation: the start, the finish, the session, inactivity, the wait after Finish and one send.
    Duration live_start = std::chrono::seconds(25);
    Duration live_finish = std::chrono::seconds(60);
    Duration live_session = std::chrono::seconds(660);
    Duration live_idle = std::chrono::seconds(90);
    Duration live_finish_wait = std::chrono::seconds(45);
    Duration live_send = std::chrono::seconds(5);
    Duration live_tick = std::chrono::seconds(1);

    /// The monotonic clock every age above is measured on.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

}
