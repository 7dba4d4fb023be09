#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_vazi_lib {

/// The most bytes one asset-scheme request serves: the largest image the attachment
/// commands store or grant (50 MiB).
inline constexpr std::uint64_t asset_file_limit = 52'428'800;

/// Why an asset-scheme request was not served.
struct AssetRefusal {
    enum class Kind {
        InvalidPath,
        OutOfScope,
        NotFound,
        TooLarge,
    };
    Kind kind;
    std::string message;
};

/// One file answered through the asset scheme.
struct AssetFile {
    std::string content_type;
    std::vector<std::uint8_t> bytes;
};

/// The local files the page may load through the asset scheme: everything below the
/// scope folders, plus single files added while the application runs. Every check is
/// made on canonical paths, so a link leads into the scope only when its target lies there.
class AssetScope {
public:
    AssetScope() = default;
    explicit AssetScope(std::vector<std::filesystem::path> folders);

    /// Adds one file to the scope by its canonical path. Callers pass the canonical path of
    /// a file they checked, so a link swapped afterwards does not widen the scope; the path
    /// must be absolute.
    std::expected<void, std::string> allow_file(const std::filesystem::path& file);

    /// Replaces the scope folders (the shell assembly sets them once at start-up). A folder
    /// that is relative, or that exists as anything but a real folder (a link, a file), is
    /// left out; the answer names the folders left out. A missing folder is kept: it is
    /// checked again on each request.
    std::vector<std::filesystem::path> set_folders(std::vector<std::filesystem::path> folders);

    /// Resolves the percent-encoded request path (a leading "/" then the encoded absolute
    /// path) to the canonical regular file it may serve.
    std::expected<std::filesystem::path, AssetRefusal> resolve(std::string_view encoded_path) const;

    /// True when the canonical path is an added file or lies below a scope folder that is,
    /// at this moment, a real folder.
    bool covers(const std::filesystem::path& canonical) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::filesystem::path> m_folders;
    std::set<std::filesystem::path> m_files;
};

/// Answers one asset-scheme request: resolves the path against the scope and reads the
/// file, at most `asset_file_limit` bytes. Reads the disk: run it off the main thread.
std::expected<AssetFile, AssetRefusal> serve_asset(const AssetScope& scope, std::string_view encoded_path);

/// Expands the configured patterns ("$APPDATA/pasted-images/**") into scope folders.
std::vector<std::filesystem::path> asset_scope_folders(const std::vector<std::string>& patterns,
    const std::filesystem::path& app_data);

/// The process's asset scope, set up by the shell assembly.
AssetScope& asset_scope();
/// Sets the folders of the process's scope; answers the folders left out (see `set_folders`).
std::vector<std::filesystem::path> set_asset_scope_folders(std::vector<std::filesystem::path> folders);

/// True when `path` is `folder` or lies below it, compared component by component.
/// Both paths should be in the same (lexically normal or canonical) form.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

/// Strict percent-decoding: a "%" must be followed by two hexadecimal digits.
std::expected<std::string, std::string> percent_decode(std::string_view text);

}
