#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin_vazi_lib::platform {

/// The first file named `name` in the absolute folders of PATH that this process may run.
std::optional<std::filesystem::path> find_program_on_path(const std::string& name);

/// Starts `program` with `arguments`, each passed as it is (no shell reads them), detached:
/// standard streams on the null device, in a session of its own (so neither the
/// application's process group nor its terminal reaches it), never waited for. A program
/// without "/" is looked up with `find_program_on_path`. Answers the system's error text
/// when it cannot start.
std::expected<void, std::string> start_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}
