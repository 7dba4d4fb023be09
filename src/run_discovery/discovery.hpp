#pragma once

// Finding how a project is run, or how it is checked, by asking a helper model: a
// command-line agent reads the project with its own read-only tools; a model reached over
// HTTP investigates it through the app's inspection protocol for at most twelve rounds. The
// answer is screened, made project-relative and, for checks, verified against the project's
// own test configuration. Nothing is ever run.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "run_discovery/deadlines.hpp"
#include "run_discovery/run_answers.hpp"
#include "run_discovery/run_discovery_state.hpp"

namespace tavrin_vazi_lib {
class SharedState;
}

namespace tavrin_vazi_lib::run_discovery {

enum class DiscoveryPurpose : std::uint8_t { Run, Checks };

/// The operating system's name as the prompts give it.
inline constexpr std::string_view prompt_system_name = "linux";
/// The most inspection rounds an HTTP discovery serves before the model must answer.
inline constexpr int inspection_rounds = 12;
/// Conversation text (all contents) above which the oldest round is dropped.
inline constexpr std::size_t history_budget_bytes = 98'304;

inline constexpr std::string_view http_system_message = "Investigate the project using the JSON inspect protocol in the user message. "
                                                        "Return command, label, explanation and inspect. Never execute commands or call "
                                                        "provider-native tools.";
inline constexpr std::string_view cleanup_warning = "The command was found, but Tavrin Zedi could not remove its isolated temporary files. "
                                                    "Cleanup will be retried automatically.";

/// The text with each "{}" replaced by the next value, in order.
std::string fill_placeholders(std::string_view text, std::initializer_list<std::string_view> values);

/// The prompt a command-line agent is given.
std::string native_discovery_prompt(DiscoveryPurpose purpose);
/// The first user message of an HTTP discovery, around the first evidence.
std::string http_discovery_prompt(DiscoveryPurpose purpose, std::string_view evidence);

/// The request body of one discovery exchange: keys in ascending order.
nlohmann::json chat_completion_body(const RunDiscoveryOptions& options, const nlohmann::json& conversation);

/// Drops the oldest echo and its evidence while the conversation is over its budget.
void apply_history_budget(nlohmann::json& conversation);

/// The model's inspection request as echoed back into the conversation.
std::string inspection_echo(const RunDiscoveryResult& answer);

/// One discovery over HTTP (OpenRouter or LM Studio), inspection rounds included.
boost::asio::awaitable<std::expected<RunDiscoveryResult, std::string>> discover_over_http(SharedState& app, std::string project,
    std::shared_ptr<RunDiscoveryState> state, std::shared_ptr<ActiveDiscovery> entry, RunDiscoveryOptions options,
    DiscoveryPurpose purpose, HelperDeadlines deadlines);

/// `run_discovery_start`: validation, reservation, workspace, the provider's run, the
/// project checks and the clean-up; the answer or one sentence.
boost::asio::awaitable<std::expected<RunDiscoveryResult, std::string>> run_discovery_start(SharedState& app,
    std::shared_ptr<RunDiscoveryState> state, RunDiscoveryOptions options, DiscoveryPurpose purpose,
    HelperDeadlines deadlines = application_deadlines);

}
