#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tavrin_vazi_lib::skills {

/// Removes what the path names, a folder with everything below it, and succeeds when
/// nothing is there. A link is removed itself, never followed, at any depth of the tree.
/// Fails with the system's error text.
std::expected<void, std::string> remove_path_if_present(const std::filesystem::path& path);

}
