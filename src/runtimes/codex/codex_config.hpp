#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_vazi_lib {

/// One key the application keeps at a fixed value in the app server's "config.toml".
struct ManagedConfigEntry {
    /// Empty for the file's root table.
    std::string table;
    std::string key;
    /// A TOML value, written out.
    std::string value;
};

/// The policy that keeps sub-agents to the application's own bridge.
extern const char* const native_delegation_policy;

/// The nine managed entries, in the order they are applied.
std::vector<ManagedConfigEntry> managed_runtime_config(std::string_view openrouter_base_url);

/// The file written when the app server's home has no "config.toml" yet.
std::string default_runtime_config(std::string_view openrouter_base_url);

/// The file with every managed entry set, line by line so the user's comments and layout
/// stay; nothing when every entry already holds its value. Refused, with the TOML parser's
/// reason, when a file that parses would stop parsing (a managed key written dotted or
/// quoted elsewhere would then be defined twice).
std::expected<std::optional<std::string>, std::string> reconcile_config_toml(
    std::string_view text, const std::vector<ManagedConfigEntry>& entries);

/// Brings the app server's home folder and its "config.toml" into the managed state.
std::expected<void, std::string> prepare_codex_home(
    const std::filesystem::path& codex_home, std::string_view openrouter_base_url);

}
