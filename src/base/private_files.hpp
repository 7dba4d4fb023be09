#pragma once

// The application's data folder and all it keeps there belong to the user alone: folders
// 0700, files 0600, whatever the process's file creation mask. Each writer asks for these
// modes itself; the mask is left as it is, because the agents and tools the application
// starts inherit it and write the user's own project files under it.

#include <expected>
#include <filesystem>
#include <system_error>

#include <sys/types.h>

namespace tavrin_vazi_lib {

/// The permissions of a folder and of a file of the application's own.
inline constexpr ::mode_t private_folder_mode = 0700;
inline constexpr ::mode_t private_file_mode = 0600;

/// Creates `folder` and every missing folder above it, each new one private (as the
/// base-directory rules ask of a missing per-user data folder); folders above it that
/// already exist are left as they are. `folder` itself is tightened (as `make_private`
/// does) when it already existed. Fails only when a folder cannot be created or `folder` is no folder.
std::expected<void, std::error_code> create_private_folders(const std::filesystem::path& folder);

/// Takes from an existing folder every permission beyond 0700, from a regular file every
/// one beyond 0600, when the user owns it; none is added. A link is not followed; a missing
/// path, a link and a path another user owns are left alone without error.
std::expected<void, std::error_code> make_private(const std::filesystem::path& path);

}
