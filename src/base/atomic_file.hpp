#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include <sys/types.h>

namespace tavrin_vazi_lib {

/// How a replaced file ends up.
struct FileReplaceOptions {
    /// The permissions of the new file (private by default).
    ::mode_t mode = 0600;
    /// Reduces `mode` by the process's file creation mask, as a file opened with `mode`
    /// would be.
    bool masked_by_umask = false;
    /// A regular file already at the destination passes its permissions on instead of `mode`.
    bool keep_existing_mode = false;
    /// Syncs the folder after the rename, so the new name itself survives a crash. Done
    /// as well as possible: the file is already in place, so a failure there is not reported.
    bool sync_folder = false;
};

/// The step of a replacement that failed.
enum class FileReplaceStep { Create, Write, Permissions, Sync, Close, Rename };

/// Why a replacement failed: the step and the system's error number there.
struct FileReplaceError {
    FileReplaceStep step = FileReplaceStep::Create;
    int error = 0;

    bool operator==(const FileReplaceError&) const = default;
};

/// Puts `contents` at the destination through a temporary file beside it (created private
/// and exclusively, never through a link) that is written, given its permissions, synced,
/// closed and renamed over the destination. A link at the destination is replaced, not
/// followed. On failure the temporary is gone and the destination is as it was.
std::expected<void, FileReplaceError> replace_file_contents(const std::filesystem::path& destination,
    std::string_view contents, const FileReplaceOptions& options = {});

}
