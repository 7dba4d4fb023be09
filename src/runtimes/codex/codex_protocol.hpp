#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "runtimes/codex/codex_timings.hpp"
#include "runtimes/common/delivery_markers.hpp"

namespace tavrin_vazi_lib {

/// What a request still waiting when its server's output ended is answered.
inline constexpr std::string_view codex_closed_before_answer
    = "TAVRIN_DELIVERY_UNCERTAIN: Codex App Server connection closed before a protocol acknowledgement.";

/// Refuses a "command/exec" that disables its time-out on a Codex older than 0.145.0.
std::expected<void, std::string> validate_command_timeout_runtime(
    std::string_view method, const nlohmann::json& params, std::string_view running_version);

/// When writing a request must be done by, and when its answer must have arrived (none:
/// wait without limit).
struct RequestDeadlines {
    CodexTimings::Clock::time_point write;
    std::optional<CodexTimings::Clock::time_point> response;
};

std::expected<RequestDeadlines, std::string> app_server_request_deadlines(std::string_view method,
    const nlohmann::json& params, CodexTimings::Clock::time_point now, const CodexTimings& timings = {});

/// The identity of a request the server sent, kept until the page answers it.
struct CodexServerRequestIdentity {
    std::string method;
    std::optional<std::string> thread_id;
    std::optional<std::string> turn_id;
    std::optional<std::string> item_id;

    bool operator==(const CodexServerRequestIdentity&) const = default;
};

std::optional<CodexServerRequestIdentity> codex_server_request_identity(const nlohmann::json& message);

/// The id of the response whose line begins with `head`, read without the rest of the line:
/// the value (a number or a text) of the one top-level "id" member the head holds in full,
/// when the head opens an object and names no "method" (which would make it a request or a
/// notification). Nothing otherwise.
std::optional<nlohmann::json> codex_leading_response_id(std::string_view head);

/// The id of the request the server sends whose line begins with `head`: as above, for a
/// head that also names a "method" in full. A line without an id (a notification) has none.
std::optional<nlohmann::json> codex_leading_request_id(std::string_view head);

/// The compact JSON text of the request id a "serverRequest/resolved" names.
std::optional<std::string> resolved_server_request_id(const nlohmann::json& message);

}
