#pragma once

// Answers Claude Zedi's tool-permission requests on the user's behalf, only as far as the
// turn's settings allow: full access approves, an unattended turn refuses everything, a
// read-only turn refuses tool use. Each answerer gives a complete control response, or
// none when the request is not its to answer.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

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

/// What the user allowed "for the session" in each Claude conversation. Claude Zedi keeps
/// such an allowance only in its own process, and every turn is a process of its own: the
/// core keeps the permission updates per thread until the application quits, and answers a
/// later turn's request that they cover the way the user answered the first one.
class ClaudeSessionAllowances {
public:
    /// Keeps the permission updates (`updatedPermissions`) of an allow the user sent in the
    /// thread; any other answer keeps nothing.
    void remember(const std::string& thread_id, const nlohmann::json& answer);

    /// The allow for a tool request of the thread whose suggested permission updates were
    /// all allowed for the session there before, sending them again so that this turn's
    /// process takes them up too. Nothing for any other request, for the question and
    /// plan-exit tools (always the user's), and for a request that suggests none.
    std::optional<nlohmann::json> answer(const std::string& thread_id, const nlohmann::json& event) const;

private:
    mutable std::mutex m_mutex;
    /// Each allowed update as compact JSON text (object members sorted), by thread.
    std::map<std::string, std::set<std::string>> m_by_thread;
};

/// The value when it is a context summary the page can take: an object with a
/// "categories" array and a finite, non-negative "totalTokens", at most 262,144 bytes as
/// compact JSON text.
std::optional<nlohmann::json> acceptable_claude_context_summary(const std::optional<nlohmann::json>& value);

}
