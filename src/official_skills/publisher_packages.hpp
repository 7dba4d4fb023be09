#pragma once

// Installed publisher packages: their install receipts, reading and writing package files
// without following links and with checks for concurrent changes, recognising the package a
// file belongs to, whether it was changed on disk, and the read-only rule.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/file_handle.hpp"
#include "official_skills/catalog.hpp"

namespace tavrin_vazi_lib::official_skills {

/// The receipt an installed publisher package keeps in its folder.
inline constexpr std::string_view receipt_file_name = ".tavrin-official-skill.json";
inline constexpr std::size_t receipt_byte_limit = 524'288;
/// Entries a package folder may hold before it counts as modified without further look.
inline constexpr std::size_t package_walk_budget = 10'800;

struct Receipt {
    std::uint64_t schema = 1;
    std::string catalog_id;
    std::string publisher;
    std::string repository;
    std::string path;
    std::string revision;
    std::vector<PackageFile> files;
};

/// A receipt read strictly: seven keys (or an array of seven values), none other, none twice.
std::expected<Receipt, std::string> parse_receipt(std::string_view bytes);
/// The compact JSON a receipt file holds.
std::string receipt_text(const Receipt& receipt);
/// The receipt of an installation of `entry`.
Receipt receipt_for(const OfficialSkillCatalogEntry& entry);

/// An installed publisher package that a file lies in.
struct PublisherPackage {
    std::filesystem::path folder;
    OfficialSkillCatalogEntry entry;
};

/// Refuses a target outside `root`, a link anywhere from `root` down to it, and a path that is
/// not in its canonical form.
std::expected<void, std::string> inspect_package_path(const std::filesystem::path& root, const std::filesystem::path& target);

/// The folder that holds `target`, opened from `root` one level at a time without following
/// links (missing folders made with 0700 when `create`), and the target's file name.
std::expected<std::pair<FileHandle, std::string>, std::string> unix_parent(const std::filesystem::path& root,
    const std::filesystem::path& target, bool create);

/// The bytes of a regular file of at most `limit` bytes below `root`, proved to be the file examined.
std::expected<std::string, std::string> read_package_file(const std::filesystem::path& root, const std::filesystem::path& path,
    std::size_t limit);

/// Creates one new file below `root` (never over an existing one): 0700 when executable, else 0600.
std::expected<void, std::string> write_package_file(const std::filesystem::path& root, const PackageFile& file,
    std::string_view bytes);

/// The bytes are exactly the listed file: its size and lower-case SHA-256.
std::expected<void, std::string> verify_download(const PackageFile& file, std::string_view bytes);

/// The publisher package that holds `path` (a file inside the skills folder): the nearest
/// folder above it whose receipt the recognised catalogue knows.
std::optional<PublisherPackage> find_publisher_package(const std::filesystem::path& skills_folder,
    const std::filesystem::path& path);
/// The same against a given recognised catalogue.
std::optional<PublisherPackage> find_publisher_package(const std::filesystem::path& skills_folder,
    const std::filesystem::path& path, const std::vector<OfficialSkillCatalogEntry>& recognized);

/// Whether the package folder is anything but exactly the entry's files and its receipt.
bool package_modified(const std::filesystem::path& folder, const OfficialSkillCatalogEntry& entry);

/// Refuses a file below a folder that holds an install receipt (of any kind): publisher
/// skills are read-only.
std::expected<void, std::string> ensure_not_publisher_skill(const std::filesystem::path& skills_folder,
    const std::filesystem::path& path);

/// Checks a document read from a publisher package against its receipt; a document of an
/// ordinary skill passes.
std::expected<void, std::string> check_publisher_document(const std::filesystem::path& skills_folder,
    const std::filesystem::path& path, std::string_view bytes);
/// The same against a given recognised catalogue.
std::expected<void, std::string> check_publisher_document(const std::filesystem::path& skills_folder,
    const std::filesystem::path& path, std::string_view bytes, const std::vector<OfficialSkillCatalogEntry>& recognized);

/// For the skill runtime: copies the unmodified package that holds `skill` (all its listed
/// files but the top-level SKILL.md) into `destination`. False when the skill is not a
/// publisher skill.
std::expected<bool, std::string> mirror_publisher_package(const std::filesystem::path& skills_folder,
    const std::filesystem::path& skill, const std::filesystem::path& destination);
/// For the skill runtime's second copy: the listed files (but SKILL.md) read again from the
/// first copy `source`, each checked against the receipt, and written into `destination`.
std::expected<void, std::string> copy_verified_publisher_package(const std::filesystem::path& skills_folder,
    const std::filesystem::path& skill, const std::filesystem::path& source, const std::filesystem::path& destination);

}
