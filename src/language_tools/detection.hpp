#pragma once

// Which language tools concern a project or one file: a bounded walk of the project's names
// (never its contents), and the language a catalogue row gives a file name.

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "language_tools/catalog.hpp"

namespace tavrin_vazi_lib::language_tools {

/// A project's canonical root and the catalogue ids found in it (ascending).
struct Detection {
    std::filesystem::path root;
    std::set<std::string> ids;
};

/// The LSP language id the row gives the path's final name, or nothing.
std::optional<std::string> language_for_file(const LanguageToolSpec& row, std::string_view path);

/// The first catalogue row that claims the file, with the language it gives.
std::optional<std::pair<const LanguageToolSpec*, std::string>> tool_for_file(std::string_view path);

/// Walks the project (6000 entries, four folder levels, no links, no dependency or build
/// folders) for marker files and suffixes. Blocks.
std::expected<Detection, std::string> detect_project(std::string_view folder);

}
