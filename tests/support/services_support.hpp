#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ipc/command.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace tavrin_test {

/// Makes a file of `size` bytes that starts with `head` (the rest is a hole).
void write_sized_file(const std::filesystem::path& path, std::uint64_t size, std::string_view head = {});

/// Runs one registered application command to its answer, as the page would call it.
tavrin_vazi_lib::CommandResult run_command(std::string_view name, const nlohmann::json& arguments);

}
