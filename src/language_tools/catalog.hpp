#pragma once

// The curated language tools: 25 rows compiled into the program, in a fixed order that is
// also the tie-break when several tools could serve one file.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin_vazi_lib::language_tools {

/// A file-name suffix and the LSP language id sent for such files.
using ExtensionPair = std::pair<std::string_view, std::string_view>;
/// An npm package folder under "node_modules" and its server script inside it.
using EntryPair = std::pair<std::string_view, std::string_view>;

/// One catalogue row.
struct LanguageToolSpec {
    std::string_view id;
    std::string_view name;
    std::span<const std::string_view> languages;
    std::span<const ExtensionPair> extensions;
    std::span<const std::string_view> packages;
    std::span<const EntryPair> entries;
    std::string_view install_hint;
    std::optional<std::string_view> binary;

    bool is_npm() const { return !packages.empty(); }
    /// The number of servers the tool starts: its entries, at least one.
    std::size_t server_count() const { return entries.empty() ? 1 : entries.size(); }
};

inline constexpr std::size_t catalog_size = 25;

/// The rows in catalogue order.
std::span<const LanguageToolSpec> catalog();
/// The ids in catalogue order.
const std::array<std::string_view, catalog_size>& tool_ids();
/// The row whose id equals `id` byte for byte.
const LanguageToolSpec* find_tool(std::string_view id);

/// Whether `id` is a catalogue id, compared exactly.
bool is_known_tool(std::string_view id);
/// The 25 ids as a JSON array in catalogue order.
nlohmann::json catalog_id_values();
/// The arguments after the server script or executable; "--stdio" for ids not listed.
std::vector<std::string> server_arguments(std::string_view id);

}
