#pragma once

// One learned-preference scope: its key ("app" or "project:<name>"), its settings and its
// Markdown document, with the checks every stored or saved record passes.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::preference_learning {

inline constexpr std::uint64_t largest_revision = 9007199254740991ULL;

struct PreferenceValue {
    bool enabled = false;
    std::string provider;
    std::string model;
    std::optional<std::uint64_t> enabled_at;
    std::string markdown;
    std::uint64_t updated_at = 0;
    std::map<std::string, std::string> checkpoints;
    std::optional<std::uint64_t> history_requested_at;
    std::optional<std::uint64_t> cleared_at;
    std::optional<std::vector<std::string>> rejected_instructions;
    std::optional<std::vector<std::uint64_t>> analysis_requests_at;
};

struct ScopeState {
    std::string scope_key;
    std::uint64_t revision = 0;
    PreferenceValue value;
};

/// True for "app" and "project:" followed by a valid project name.
bool valid_scope(std::string_view key);

/// Success, or "Invalid preference settings.".
std::expected<void, std::string> validate_value(const PreferenceValue& value);

/// Reads a value from JSON: unknown field, missing field or wrong type answer the reader's
/// own reason ("unknown field `x`").
std::expected<PreferenceValue, std::string> value_from_json(const nlohmann::json& json);

/// Reads a stored scope (the value's fields with "scopeKey" and "revision").
std::expected<ScopeState, std::string> scope_from_json(const nlohmann::json& json);

/// The compact JSON form of a stored scope, keys in their fixed order.
nlohmann::ordered_json scope_to_json(const ScopeState& state);

}
