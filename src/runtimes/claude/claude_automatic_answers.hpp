#pragma once

// Answers Claude Zedi's tool-permission requests on the user's behalf, only as far as the
// turn's settings allow: full access approves, an unattended turn refuses everything, a
// read-only turn refuses tool use. Each answerer gives a complete control response, or
// none when the request is not its to answer.

#include <optional>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib {

/// An approval for every tool except the question and plan-exit tools, under full access.
std::optional<nlohmann::json> claude_full_access_approval(bool full_access, const nlohmann::json& event);

/// A refusal of every request, questions included, when nobody watches the turn.
std::optional<nlohmann::json> claude_unattended_denial(bool interactive, const nlohmann::json& event);

/// A refusal of every tool except the question tool in a read-only turn.
std::optional<nlohmann::json> claude_read_only_denial(bool read_only, const nlohmann::json& event);

/// The turn's settings the answerers read.
struct ClaudeAnswerSettings {
    bool full_access = false;
    bool interactive = true;
    bool read_only = false;
};

/// The first answer of full access, unattended and read-only, asked in that order.
std::optional<nlohmann::json> claude_automatic_answer(const ClaudeAnswerSettings& settings, const nlohmann::json& event);

/// The value when it is a context summary the page can take: an object with a
/// "categories" array and a finite, non-negative "totalTokens", at most 262,144 bytes as
/// compact JSON text.
std::optional<nlohmann::json> acceptable_claude_context_summary(const std::optional<nlohmann::json>& value);

}
