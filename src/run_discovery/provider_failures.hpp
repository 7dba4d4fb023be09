#pragma once

// A failed helper run in words: the provider's standard error reduced to one short sentence
// that never quotes a line that could hold a credential or code, and, for a failed run or
// check discovery, a small record of redacted facts in "run-discovery-last-failure.log".

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "run_discovery/run_discovery_state.hpp"

namespace tavrin_vazi_lib::run_discovery {

inline constexpr std::string_view failure_log_name = "run-discovery-last-failure.log";

/// A line that assigns something ("=" or ":") and names a secret-like setting.
bool is_sensitive_setting_line(std::string_view text);

/// The first line that is not blank, not a sensitive setting and does not look like code,
/// without control characters and cut to 500 characters.
std::optional<std::string> safe_diagnostic_line(std::string_view text);

/// The name a sentence gives the provider.
std::string_view provider_display_name(std::string_view provider);

/// "{provider} could not discover a run command: {the most telling safe line}".
std::string provider_error(std::string_view provider, std::string_view standard_error);

/// One of the category words of the failure log.
std::string failure_category(std::string_view sentence, std::string_view standard_error, std::string_view exit_status);

/// The failure log's text for a failed discovery.
std::string native_failure_record(const RunDiscoveryOptions& options, std::string_view exit_status, std::size_t output_bytes,
    std::string_view standard_error, std::string_view sentence);

/// Replaces the failure log in `folder` (made when missing) with the record; any failure is
/// dropped. The log is replaced whole, so two runs failing together never mix their records.
void record_native_failure(const std::optional<std::filesystem::path>& folder, const RunDiscoveryOptions& options,
    std::string_view exit_status, std::size_t output_bytes, std::string_view standard_error, std::string_view sentence);

}
