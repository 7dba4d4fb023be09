#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_vazi_lib {

/// Why an asset-scheme request was not served.
struct AssetRefusal {
    enum class Kind {
        InvalidPath,
        OutOfScope,
        NotFound,
    };
    Kind kind;
    std::string message;
};

/// The local files the page may load through the asset scheme: everything below the
/// scope folders, plus single files added while the application runs.
class AssetScope {
public:
    AssetScope() = default;
    explicit AssetScope(std::vector<std::filesystem::path> folders);

    /// Adds one file to the scope by its canonical path. Callers pass the canonical path of
    /// a file they checked, so a link swapped afterwards does not widen the scope; the path
    /// must be absolute.
    std::expected<void, std::string> allow_file(const std::filesystem::path& file);

    /// True when the path, resolved to its canonical form, is an allowed file or lies
    /// below a scope folder. A path that does not resolve is never allowed.
    bool is_allowed(const std::filesystem::path& path) const;

    /// Replaces the scope folders (the shell assembly sets them once at start-up).
    void set_folders(std::vector<std::filesystem::path> folders);

    /// Resolves the percent-encoded request path (a leading "/" then the encoded absolute
    /// path) to the canonical file it may serve.
    std::expected<std::filesystem::path, AssetRefusal> resolve(std::string_view encoded_path) const;

private:
    bool covers(const std::filesystem::path& canonical) const;

    mutable std::mutex m_mutex;
    std::vector<std::filesystem::path> m_folders;
    std::set<std::filesystem::path> m_files;
};

/// Expands the configured patterns ("$APPDATA/pasted-images/**") into scope folders.
std::vector<std::filesystem::path> asset_scope_folders(const std::vector<std::string>& patterns,
    const std::filesystem::path& app_data);

/// The process's asset scope, set up by the shell assembly.
AssetScope& asset_scope();
void set_asset_scope_folders(std::vector<std::filesystem::path> folders);

/// True when `path` is `folder` or lies below it, compared component by component.
/// Both paths should be in the same (lexically normal or canonical) form.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

/// Strict percent-decoding: a "%" must be followed by two hexadecimal digits.
std::expected<std::string, std::string> percent_decode(std::string_view text);

}
