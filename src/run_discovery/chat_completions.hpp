#pragma once

// One exchange with a model service's chat-completions endpoint (OpenRouter, or the user's
// LM Studio server) for a helper request: the key read within the request's cancellation,
// one POST that follows no redirect, a body kept to 262,144 bytes, one usage report, and
// the answer text handed to the caller's parser.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "run_discovery/deadlines.hpp"
#include "run_discovery/native_arguments.hpp"
#include "run_discovery/run_discovery_state.hpp"

namespace tavrin_vazi_lib {
class SharedState;
}

namespace tavrin_vazi_lib::run_discovery {

/// The most of a response body that is kept.
inline constexpr std::size_t response_keep_limit = 262'144;

/// Reads the model's answer text into the caller's answer, or refuses with a sentence.
using ChatAnswerParser = std::function<std::expected<void, std::string>(std::string_view answer_text)>;

/// The standard reason phrase of an HTTP status ("Too Many Requests"); empty when unknown.
std::string_view http_reason_phrase(long status);

/// The body of a refusing answer on one line: white space runs joined by single spaces, at
/// most 500 characters, then " [response truncated]" when the body was cut.
std::string response_excerpt(std::string_view body, bool truncated);

/// One chat-completions exchange (see the file comment). `provider` is "openrouter" or "lmstudio".
boost::asio::awaitable<std::expected<void, std::string>> request_chat_completion(SharedState& app, RunDiscoveryOptions options,
    nlohmann::json body, std::shared_ptr<RunDiscoveryState> state, std::shared_ptr<ActiveDiscovery> entry, NativeTaskKind kind,
    ChatAnswerParser parser, HelperDeadlines deadlines);

}
