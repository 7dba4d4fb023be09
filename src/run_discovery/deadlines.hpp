#pragma once

#include <chrono>

namespace tavrin_vazi_lib::run_discovery {

/// Every time limit of a helper-model request in one place; tests shorten them.
struct HelperDeadlines {
    /// Writing the prompt to the helper's standard input.
    std::chrono::milliseconds input_write { std::chrono::seconds(30) };
    /// The helper's exit after its input: a run or check discovery, and a title or preference analysis.
    std::chrono::milliseconds discovery_exit { std::chrono::seconds(300) };
    std::chrono::milliseconds short_task_exit { std::chrono::seconds(45) };
    /// The readers of standard output and standard error after the exit.
    std::chrono::milliseconds readers { std::chrono::seconds(5) };
    /// Reaping a stopped helper.
    std::chrono::milliseconds reap { std::chrono::seconds(5) };
    /// A chat-completions exchange: connecting, and the whole exchange.
    std::chrono::milliseconds http_connect { std::chrono::seconds(8) };
    std::chrono::milliseconds http_exchange { std::chrono::seconds(90) };
    /// Reading a provider key from the credential store.
    std::chrono::milliseconds key_read { std::chrono::seconds(4) };
    /// How long a cancel that found no request keeps refusing a start of its id.
    std::chrono::milliseconds tombstone_age { std::chrono::seconds(120) };
    /// How long a cancel waits for its request to be released.
    std::chrono::milliseconds cancel_wait { std::chrono::seconds(10) };
};

/// The limits the application runs with.
inline constexpr HelperDeadlines application_deadlines {};

}
