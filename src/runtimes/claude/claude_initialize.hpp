#pragma once

// The initialize exchange of a Claude Zedi turn: the request, how its answer is found
// among the output lines, the account verdict, and the exchange itself, which writes the
// first user message once the verdict is in and keeps every line read meanwhile.

#include <chrono>
#include <expected>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtimes/claude/claude_start_refusal.hpp"
#include "runtimes/claude/claude_turn.hpp"
#include "runtimes/common/runtime_line_reader.hpp"

namespace tavrin_vazi_lib {

/// The `tokenSource` by which Claude Zedi reports a sign-in with a Claude subscription.
inline constexpr std::string_view CLAUDE_SUBSCRIPTION_TOKEN_SOURCE = "claude.ai";

/// True unless the token source is "none" or the subscription sign-in.
bool is_foreign_token_source(std::string_view token_source);

/// What one output line says about the initialize request.
struct ClaudeInitializeVerdict {
    enum class Kind {
        NotTheAnswer,
        Accepted,
        Refused,
    };
    Kind kind = Kind::NotTheAnswer;
    /// Meaningful when refused.
    ClaudeStartRefusal refusal;
};

/// The initialize request line's value: {"request":{"subtype":"initialize"},"request_id":…,"type":"control_request"}.
nlohmann::json claude_initialize_request(const std::string& request_id);

/// Whether the initialize payload's account matches the billing: accepted, or a refusal.
ClaudeInitializeVerdict claude_account_verdict(bool api_key_billing, const nlohmann::json* payload);

/// Whether `line` is the answer to the request `request_id`, and if so its verdict.
ClaudeInitializeVerdict claude_initialize_answer(const nlohmann::json& line, std::string_view request_id, bool api_key_billing);

/// One result of reading standard output while the exchange waited, in reading order.
using ClaudePreRead = RuntimeLine;

/// How a failed exchange is cleaned up and reported.
enum class ClaudeExchangeFailure {
    /// The initialize step failed; the user message was not written.
    Refusal,
    /// The answer was accepted but the start refused before writing the user message.
    NotDispatched,
    /// Writing the user message failed or did not finish in time.
    PossiblyDelivered,
};

/// The outcome of the exchange. On success and on failure alike, `pre_read` holds what was
/// read from standard output, in order; the rest stays in the reader.
struct ClaudeExchangeOutcome {
    std::optional<ClaudeExchangeFailure> failure;
    /// For the refusal class.
    std::optional<ClaudeStartRefusal> refusal;
    /// For the other classes: the sentence.
    std::string sentence;
    std::vector<ClaudePreRead> pre_read;
};

/// What the exchange needs besides the turn and the reader.
struct ClaudeExchangeInput {
    std::string request_id;
    bool api_key_billing = false;
    /// The first user message.
    nlohmann::json user_message;
    /// Asked once the answer was accepted: nothing to go on, or the refusal sentence
    /// (the sign-in changed since the start's checks).
    std::function<boost::asio::awaitable<std::optional<std::string>>()> admits;
    std::chrono::milliseconds deadline { 60'000 };
};

/// Bytes read ahead while waiting, after which reading pauses until the output reader takes over.
inline constexpr std::size_t claude_read_ahead_limit = 8'388'608;

/// The start's error after a failed exchange whose child was cut off (`cutoff` is the
/// cut-off's result) and whether the prompt is confirmed not to have reached Claude Zedi.
/// `error_output` is the standard-error tail as read after the cut-off.
struct ClaudeExchangeCleanupText {
    std::string error;
    bool confirmed_not_dispatched = false;
};
ClaudeExchangeCleanupText claude_exchange_failure_text(
    const ClaudeExchangeOutcome& outcome, std::string_view error_output, const std::expected<void, std::string>& cutoff);

/// Runs the exchange: writes the initialize request, waits for its verdict while keeping
/// every line read, checks the sign-in, writes the user message and marks it delivered.
boost::asio::awaitable<ClaudeExchangeOutcome> run_claude_initialize_exchange(
    std::shared_ptr<ClaudeTurn> turn, RuntimeLineReader& reader, ClaudeExchangeInput input);

}
