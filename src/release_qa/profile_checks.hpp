#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "release_qa/profile_system.hpp"
#include "release_qa/uuid.hpp"

namespace tavrin_vazi_lib::release_qa {

/// What a profile path is expected to name.
enum class EntryKind { File, Directory };

/// The most entries a profile tree may hold.
inline constexpr std::size_t max_profile_entries = 100'000;

/// The largest ownership marker and control request, in bytes.
inline constexpr std::size_t max_profile_document_size = 4'096;

/// Absolute, without "..", and no prefix of it (from "/" down to the path itself) missing
/// or a symbolic link.
std::expected<void, std::string> check_path_rules(const ProfileSystem& system, const std::filesystem::path& path);

/// The path rules, then: the expected kind, owned by the effective user, and no
/// permission bits for group or others.
std::expected<void, std::string> check_private(const ProfileSystem& system, const std::filesystem::path& path, EntryKind kind);

/// The privacy rule for a file already opened from `path`: the path rules on the path,
/// the rest on the open descriptor, so the file checked is the file that was opened.
std::expected<void, std::string> check_private_open_file(const ProfileSystem& system, const std::filesystem::path& path, int fd);

/// Walks every entry under the root: at most `limit` entries, none a symbolic link, hard
/// linked, foreign owned, or anything but a regular file or a folder.
std::expected<void, std::string> check_profile_tree(
    const ProfileSystem& system, const std::filesystem::path& root, std::size_t limit = max_profile_entries);

/// Reads and checks the ownership marker; answers the profile id.
std::expected<Uuid, std::string> read_ownership_marker(const ProfileSystem& system, const std::filesystem::path& path);

/// Checks the bytes of an ownership marker; answers the profile id.
std::expected<Uuid, std::string> parse_ownership_marker(std::string_view bytes);

enum class FileMode { ReadWrite, Append };

/// Opens (creating it 0600 when missing) the file `name` directly in the root, never
/// through a symbolic link, and checks that it is private.
std::expected<UniqueFd, std::string> open_profile_file(
    const ProfileSystem& system, const std::filesystem::path& root, std::string_view name, FileMode mode);

/// Makes sure the folder `name` exists directly in the root (creating only that folder,
/// 0700) and is private.
std::expected<void, std::string> ensure_profile_folder(
    const ProfileSystem& system, const std::filesystem::path& root, std::string_view name);

}
