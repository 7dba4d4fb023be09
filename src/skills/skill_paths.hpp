#pragma once

#include <filesystem>
#include <optional>

namespace tavrin_vazi_lib::skills {

/// True when `path` begins with every component of `folder` (a folder lies inside itself).
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

/// The path with every link resolved and "." and ".." removed; nothing when that fails
/// (the error is left in `error` when given).
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path, std::error_code* error = nullptr);

/// True when the path's last component has the extension "md" or "markdown" in any ASCII case.
bool is_markdown_path(const std::filesystem::path& path);

/// True when the path's last component has the extension "txt" in any ASCII case.
bool is_text_path(const std::filesystem::path& path);

/// True when any component (as text, invalid UTF-8 replaced) begins with "."; the root
/// never does, a leading "." and every ".." do.
bool has_hidden_component(const std::filesystem::path& path);

}
