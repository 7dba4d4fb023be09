#pragma once

// A helper model's answer to "how is this project run" or "how is it checked": read from
// whatever the provider printed, normalised, screened (progress chatter, destructive commands,
// malformed fields), made relative to the project folder and, for a check, verified against
// the project's own test configuration. Nothing here runs a command.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "run_discovery/inspection.hpp"

namespace tavrin_vazi_lib::run_discovery {

/// A run or check discovery answer.
struct RunDiscoveryResult {
    std::string command;
    std::optional<std::string> setup_command;
    std::string label;
    std::string explanation;
    std::vector<Inspection> inspect;
    /// Never read from an answer; filled by the discovery itself.
    std::optional<std::string> warning;

    bool operator==(const RunDiscoveryResult&) const = default;
};

inline constexpr std::string_view malformed_proposal_sentence = "The provider returned a malformed run command proposal.";
inline constexpr std::string_view destructive_sentence = "The provider proposed a destructive command, so Tavrin Zedi discarded it.";

/// Reads an extracted answer document (an error answer, a structured output, a text result or
/// the record itself) into a `RunDiscoveryResult`, or one sentence.
std::expected<RunDiscoveryResult, std::string> read_run_discovery_result(const nlohmann::json& value);

/// Extracts, reads and validates a run answer.
std::expected<RunDiscoveryResult, std::string> parse_provider_output(std::string_view output);
/// Extracts, reads and validates a check answer.
std::expected<RunDiscoveryResult, std::string> parse_check_provider_output(std::string_view output);

/// Normalises and screens an answer: an investigation step, a final proposal or, for checks,
/// a report that no check exists.
std::expected<RunDiscoveryResult, std::string> validate_answer(RunDiscoveryResult answer, bool check);

/// The command without a leading change into the project folder itself.
std::string strip_project_cd(std::string_view command, const std::filesystem::path& project);

/// True when the text reads as a report about ongoing work rather than a command.
bool is_progress_message(std::string_view text);

/// The text equals one of the phrases, or starts with one followed by a blank.
bool starts_with_any_phrase(const std::vector<std::string_view>& phrases, std::string_view text);

/// A run answer made project-relative and validated.
std::expected<RunDiscoveryResult, std::string> project_relative_result(RunDiscoveryResult answer, const std::filesystem::path& project);
/// A check answer made project-relative, validated and verified against the project.
std::expected<RunDiscoveryResult, std::string> project_relative_check_result(RunDiscoveryResult answer, const std::filesystem::path& project);

/// The page's form of an answer: command, setupCommand (when present), label, explanation,
/// warning (when present).
nlohmann::ordered_json run_discovery_answer_json(const RunDiscoveryResult& result);

}
