#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tavrin_vazi_lib::agents {

/// This process's bridge folder: "child-agents" and the process id in decimal inside the
/// application-data folder, created with its parents when missing.
std::expected<std::filesystem::path, std::string> bridge_root();

}
