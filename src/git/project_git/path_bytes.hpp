#pragma once

// File names as Git stores them: bytes, which need not be UTF-8 and may hold any byte but
// NUL and "/" in a name. The page gets a readable form to show and the exact bytes in Base64
// to send back; messages name a file by its readable form.

#include <expected>
#include <string>
#include <string_view>

namespace tavrin_vazi_lib::project_git {

/// The path as it stands when it is UTF-8 without control characters and does not begin
/// with a double quote; otherwise quoted the way Git quotes names: in double quotes, with
/// "\\", "\"", C escapes for control characters and "\ooo" for every byte that is not part
/// of a UTF-8 character. Two different paths never share a readable form.
std::string display_path(std::string_view path);

/// The path's bytes in standard Base64 with padding.
std::string path_bytes_text(std::string_view path);

/// The bytes of a `path_bytes_text`; refused when the text is not strict standard Base64.
std::expected<std::string, std::string> path_from_bytes_text(std::string_view text);

}
