#pragma once

// A short title for a new conversation, asked of a helper model in a private workspace: the
// project folder is never touched, and any failure keeps the existing title.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "run_discovery/deadlines.hpp"
#include "run_discovery/run_discovery_state.hpp"

namespace tavrin_vazi_lib {
class SharedState;
}

namespace tavrin_vazi_lib::run_discovery {

inline constexpr std::string_view title_failure_sentence = "Could not generate the thread title. The existing title was kept.";
/// The longest request text a title is asked for, in bytes.
inline constexpr std::size_t max_title_request_bytes = 16'000;

/// The title for `request`, or one sentence.
boost::asio::awaitable<std::expected<std::string, std::string>> run_thread_title(SharedState& app,
    std::shared_ptr<RunDiscoveryState> state, RunDiscoveryOptions options, std::string request,
    HelperDeadlines deadlines = application_deadlines);

/// Cancels the request `request_id` (trimmed and checked first): null once its provider is
/// stopped and its place released, or the sentence of a cleanup that could not be confirmed.
boost::asio::awaitable<std::expected<void, std::string>> cancel_helper_request(std::shared_ptr<RunDiscoveryState> state,
    std::string request_id, std::chrono::milliseconds wait = application_deadlines.cancel_wait);

}
