#pragma once

// The private language-tool storage: one folder inside the application-data folder, kept
// 0700 and free of links, and the few ways anything is written into it.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::language_tools {

/// The storage root ("language-tools" in the application-data folder), made private.
std::expected<std::filesystem::path, std::string> root();
/// The storage root inside a given application-data folder (tests, benchmarks).
std::expected<std::filesystem::path, std::string> root_in(const std::filesystem::path& app_data);

/// Refuses a path that is, or lies below, anything but a real folder; creates it; sets 0700.
std::expected<void, std::string> private_dir(const std::filesystem::path& folder);
/// Replaces a recipe file's bytes atomically.
std::expected<void, std::string> atomic_bytes(const std::filesystem::path& file, std::string_view bytes);
/// Replaces a file with the value as indented JSON; leaves it alone when it holds exactly that.
std::expected<void, std::string> atomic_json(const std::filesystem::path& file, const nlohmann::ordered_json& value);
/// Makes sure an empty private regular file exists at `file` (the parent must exist).
std::expected<void, std::string> private_empty_file(const std::filesystem::path& file);
/// The path as text for a child's argument or environment (invalid UTF-8 replaced).
std::string child_path(const std::filesystem::path& path);

/// Whether `path` lies inside `folder`, component by component (the folder itself counts).
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}
