#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_vazi_lib {

/// The local files the page may load through the asset scheme: the configured folder
/// patterns plus single files that the image commands add while the application runs.
/// Thread-safe; it only grows.
class AssetScope {
public:
    /// Allows one file. The path must be absolute; callers pass the canonical path of a
    /// file they checked, so a link swapped afterwards does not widen the scope.
    std::expected<void, std::string> allow_file(const std::filesystem::path& canonical_path);

    /// Allows a folder pattern: an absolute folder followed by "/**" (everything below
    /// it) or "/*" (its direct entries).
    std::expected<void, std::string> allow_folder_pattern(std::string_view pattern);

    /// True when the path, resolved to its canonical form, is an allowed file or lies
    /// under an allowed pattern. A path that does not resolve is never allowed.
    bool is_allowed(const std::filesystem::path& path) const;

    /// Forgets everything (for tests and for replacing the configured scope).
    void clear();

private:
    struct FolderPattern {
        std::filesystem::path folder;
        bool recursive = false;
    };

    mutable std::mutex m_mutex;
    std::set<std::filesystem::path> m_files;
    std::vector<FolderPattern> m_patterns;
};

/// The process-wide scope that the asset scheme handler consults.
AssetScope& asset_scope();

/// Allows the configured image folders of an application-data folder:
/// "<app data>/pasted-images/**" and "<app data>/message-images/**".
std::expected<void, std::string> allow_image_folders(AssetScope& scope, const std::filesystem::path& app_data);

/// True when `path` is `folder` or lies below it, compared component by component.
/// Both paths should be in the same (lexically normal or canonical) form.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}
