#pragma once

// The reviewed publisher skills compiled into the application: their records, the checks each
// passes before use, and the two lists built from the embedded text once per process.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::official_skills {

/// One file of a package: its package path, SHA-256 (64 lower-case hex digits), exact size,
/// and whether it is written with owner execute permission.
struct PackageFile {
    std::string path;
    std::string sha256;
    std::uint64_t size = 0;
    bool executable = false;

    bool operator==(const PackageFile&) const = default;
};

struct OfficialSkillCatalogEntry {
    std::string id;
    std::string publisher;
    std::string title;
    std::string description;
    std::string repository;
    std::string path;
    std::string revision;
    std::string license;
    std::string notes;
    std::optional<std::string> requirements;
    std::vector<PackageFile> files;

    bool operator==(const OfficialSkillCatalogEntry&) const = default;
};

inline constexpr std::size_t max_package_files = 1'200;
inline constexpr std::uint64_t max_package_file_bytes = 8'388'608;
inline constexpr std::uint64_t max_package_bytes = 50'331'648;

/// Reads one package file from an object of its four keys (`executable` optional) or an
/// array of three or four values; any other key or a repeated one is refused.
std::expected<PackageFile, std::string> parse_package_file(const nlohmann::json& value);
/// All four keys, in order.
nlohmann::ordered_json package_file_json(const PackageFile& file);

/// The catalogue text: a JSON array of entries, each an object or an array of its eleven values.
std::expected<std::vector<OfficialSkillCatalogEntry>, std::string> read_catalog_entries(std::string_view text);

/// The path back, or why it may not name a package file or folder.
std::expected<std::string, std::string> validate_package_path(std::string_view path);
/// Nothing, or the sentence of the first check the entry fails.
std::expected<void, std::string> validate_catalog_entry(const OfficialSkillCatalogEntry& entry);
bool has_skill_document(const std::vector<PackageFile>& files);

/// Builds a reviewed catalogue from `text`: read, every entry validated, ids unique.
std::expected<std::vector<OfficialSkillCatalogEntry>, std::string> build_reviewed_catalog(std::string_view text);
/// The reviewed entries followed by the validated earlier forms read from `earlier_text`.
std::expected<std::vector<OfficialSkillCatalogEntry>, std::string> build_recognized_catalog(
    const std::expected<std::vector<OfficialSkillCatalogEntry>, std::string>& reviewed, std::string_view earlier_text);

/// The embedded catalogues, built on first use and kept for the life of the process.
const std::expected<std::vector<OfficialSkillCatalogEntry>, std::string>& reviewed_catalog();
const std::expected<std::vector<OfficialSkillCatalogEntry>, std::string>& recognized_catalog();

/// What `local_skills_catalog` answers for an entry: everything but the file manifest.
nlohmann::ordered_json catalog_entry_json(const OfficialSkillCatalogEntry& entry);

}
