#pragma once

// Where the user's own words meet a helper model: the prompt asking for a thread title and
// the check of the title's script, the bounded input of a preference analysis, and the check
// that each learned preference rests on the user's real messages.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "run_discovery/helper_answers.hpp"

namespace tavrin_vazi_lib::run_discovery {

struct PreferenceMessage {
    std::string id;
    std::string role;
    std::string text;
};

struct PreferenceInput {
    std::string previous_markdown;
    std::vector<PreferenceMessage> messages;
};

/// The title model's prompt: the fixed instruction, then the request's first 2,000 characters as a JSON string.
std::string title_prompt(std::string_view request);

/// False only for a title written all in Cyrillic letters for a request clearly written in Latin script.
bool title_script_matches_request(std::string_view request, std::string_view title);

/// Reads and bounds the page's preference-analysis input.
std::expected<PreferenceInput, std::string> preference_input(std::string_view text);

/// Every evidence id must be a user message's; every replaced text a known preference.
std::expected<void, std::string> validate_preference_evidence(const PreferenceResult& result, const PreferenceInput& input);

}
