#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin_vazi_lib {

/// Checks a destination the user chose for an export and answers the path to write (the
/// canonical folder joined with the file name), or the refusal sentence. Exports go only
/// to non-hidden files in non-hidden folders inside the home folder, never through a link
/// at the destination itself. The sentences speak of diagnostics, whose export came first.
std::expected<std::filesystem::path, std::string> validated_export_path(std::string_view path);

}
