#pragma once

// Whether a proposed check command is borne out by the project itself: its test runner's
// configuration, a package script, make or just recipe, composer script or shell script that
// really invokes a test tool, or test files. It reads the project folder (every file through
// descriptors, never through a link) and never runs anything; any doubt answers no.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_vazi_lib::run_discovery {

/// True when `command`, run from `project`, is verified as the project's check.
bool verify_check_command(const std::filesystem::path& project, std::string_view command);

/// A leading "cd <folder> && " resolved inside the project: (canonical folder, the rest).
std::optional<std::pair<std::filesystem::path, std::string>> split_check_directory(const std::filesystem::path& project, std::string_view command);

/// True when a test file lies within three folders below `folder` (511 entries examined at most).
bool has_test_files(const std::filesystem::path& folder);

/// True when a meaningful segment of the text names a test tool.
bool is_test_invocation(std::string_view text);
/// The segments of a text that are not echo, printf, exit, true or comments.
std::vector<std::string> command_segments(std::string_view text);
/// Placeholder, installation, watch and development-server scripts.
bool is_non_test_script(std::string_view text);

/// A part of the command (split at ";", line feeds and "&&"), trimmed, is exactly "vite".
bool has_bare_vite_part(std::string_view lowered);
/// A part of the command, its leading blanks removed, equals a phrase or starts with one and a blank.
bool part_starts_with_any(std::string_view lowered, const std::vector<std::string_view>& phrases);

}
