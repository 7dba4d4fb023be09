#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin_vazi_lib::official_skills {

/// The receipt an installed publisher package keeps in its folder.
inline constexpr std::string_view receipt_file_name = ".tavrin-official-skill.json";

/// An installed publisher package that a file lies in.
struct PublisherPackage {
    std::filesystem::path folder;
};

/// The publisher package that holds `path` (a file inside the skills folder), if any. No
/// catalogue is compiled in yet, so no receipt is recognised and the answer is none.
std::optional<PublisherPackage> find_publisher_package(const std::filesystem::path& skills_folder,
    const std::filesystem::path& path);

/// Refuses a file below a folder that holds an install receipt (of any kind): publisher
/// skills are read-only.
std::expected<void, std::string> ensure_not_publisher_skill(const std::filesystem::path& skills_folder,
    const std::filesystem::path& path);

/// Checks a document read from a publisher package against its receipt; a document of an
/// ordinary skill passes.
std::expected<void, std::string> check_publisher_document(const std::filesystem::path& skills_folder,
    const std::filesystem::path& path, std::string_view bytes);

}
