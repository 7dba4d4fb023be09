#pragma once

// Read-only access to a project folder for helper-model discovery. Every read starts from a
// descriptor of the canonical project root and walks down one name at a time without
// following a link, then opens the file itself without following a link and without waiting
// on a FIFO or device, and reads from that descriptor. A link or special file swapped in
// between a look and a read can therefore neither lead outside the project nor block the worker.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_handle.hpp"

namespace tavrin_vazi_lib::run_discovery {

/// The system's description of an error number followed by the number: "No such file or
/// directory (os error 2)".
std::string os_error_text(int error);

enum class EntryKind : std::uint8_t { File, Folder, Link, Other };

struct FolderEntry {
    std::string name;
    EntryKind kind = EntryKind::Other;
};

/// Why a name could not be opened.
struct OpenFailure {
    /// The error number; 0 when the refusal is `link` or `not_regular`.
    int error = 0;
    bool link = false;
    /// The name is there but is no regular file (a folder, FIFO, device or socket).
    bool not_regular = false;
};

/// The kind of `name` inside the folder `folder`, without following a link.
std::expected<EntryKind, int> kind_at(int folder, const std::string& name);

/// Opens the folder `name` inside `folder`; a link is refused.
std::expected<FileHandle, OpenFailure> open_folder_at(int folder, const std::string& name);
/// Opens the regular file `name` inside `folder` for reading; a link or any other kind is refused.
std::expected<FileHandle, OpenFailure> open_file_at(int folder, const std::string& name);

/// The opening and descriptor check of `open_file_at`, for a name its caller has just looked at
/// and found a regular file.
std::expected<FileHandle, OpenFailure> open_seen_file_at(int folder, const std::string& name);

/// Opens a folder given by its absolute path (the project root, already canonical).
std::expected<FileHandle, int> open_root(const std::filesystem::path& root);

/// Walks from `root` through `components` (plain names), opening each as a folder.
std::expected<FileHandle, OpenFailure> open_folder_path(int root, const std::vector<std::string>& components);

/// Reads up to `limit` bytes from `offset` (an offset past the end reads nothing).
std::expected<std::string, int> read_from(int file, std::uint64_t offset, std::size_t limit);

/// The entries of an open folder, in the system's order, at most `max_entries` taken (each
/// entry read counts, kept or not); `more` is set when further entries were left unread.
/// `cancelled` is read before each entry; a set flag ends with ECANCELED.
std::expected<std::vector<FolderEntry>, int> read_folder(int folder, std::size_t max_entries, bool* more = nullptr,
    const std::atomic<bool>* cancelled = nullptr);

/// The path's plain names, or nothing when it holds "..", a root or is not relative.
std::optional<std::vector<std::string>> plain_components(const std::filesystem::path& relative);

/// The regular file at `relative` below `root` (plain names, no link on the way), its first
/// `limit` + 1 bytes at most; a file holding more than `limit` bytes answers nothing.
std::optional<std::string> read_small_file(int root, const std::filesystem::path& relative, std::size_t limit);

}
