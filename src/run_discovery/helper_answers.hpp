#pragma once

// Turns what a helper model printed into a typed answer: one JSON document extracted from a
// whole answer, a Codex event stream, a fenced block or prose, then read as a thread title or
// a preference analysis. Pure functions of the text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::run_discovery {

/// One instruction learned from the user's messages, with the messages it rests on.
struct LearnedPreference {
    std::string instruction;
    std::vector<std::string> evidence_ids;
    std::optional<std::vector<std::string>> replaces;

    bool operator==(const LearnedPreference&) const = default;
};

struct PreferenceResult {
    std::vector<LearnedPreference> preferences;
};

/// Parses exactly one JSON value; a key given twice in any object makes it no JSON.
std::optional<nlohmann::json> parse_json_value(std::string_view text);

/// The one JSON document of a helper's output, or "The provider returned a malformed run command proposal."
std::expected<nlohmann::json, std::string> parse_json_document(std::string_view output);

/// The title of a title run, its white space collapsed; 3 to 80 characters, no control character.
std::expected<std::string, std::string> parse_thread_title(std::string_view output);

/// The preferences of a preference run, within their bounds, as the model gave them.
std::expected<PreferenceResult, std::string> parse_preferences(std::string_view output);

/// The text split at runs of white space and joined with single spaces.
std::string collapse_white_space(std::string_view text);

}
