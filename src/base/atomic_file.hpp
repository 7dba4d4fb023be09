#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin_vazi_lib {

/// Writes text to the destination through a private temporary file beside it that is
/// renamed over it, so a failure never damages an existing file and a link is replaced,
/// not followed. Answers the system's message on failure.
std::expected<void, std::string> replace_file_contents(const std::filesystem::path& destination, std::string_view contents);

}
