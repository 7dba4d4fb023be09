#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin_vazi_lib {

/// The destination of an export the user chose: a plain, visible file name in a visible
/// folder inside the home folder, not a symbolic link. Answers the canonical path.
std::expected<std::filesystem::path, std::string> validated_export_path(std::string_view path);

}
