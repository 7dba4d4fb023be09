#include "lib/asset_scope.hpp"

#include <system_error>

namespace tavrin_vazi_lib {

namespace fs = std::filesystem;

bool path_is_within(const fs::path& path, const fs::path& folder)
{
    auto inside = path.begin();
    for (auto part = folder.begin(); part != folder.end(); ++part, ++inside) {
        // A trailing separator of the folder shows up as an empty last component.
        if (part->empty() && std::next(part) == folder.end())
            return true;
        if (inside == path.end() || *inside != *part)
            return false;
    }
    return true;
}

std::expected<void, std::string> AssetScope::allow_file(const fs::path& canonical_path)
{
    if (!canonical_path.is_absolute())
        return std::unexpected("asset scope entries must be absolute paths");
    std::lock_guard lock(m_mutex);
    m_files.insert(canonical_path.lexically_normal());
    return {};
}

std::expected<void, std::string> AssetScope::allow_folder_pattern(std::string_view pattern)
{
    FolderPattern entry;
    std::string_view folder;
    if (pattern.ends_with("/**")) {
        folder = pattern.substr(0, pattern.size() - 3);
        entry.recursive = true;
    } else if (pattern.ends_with("/*")) {
        folder = pattern.substr(0, pattern.size() - 2);
    } else {
        return std::unexpected("asset scope patterns must end in \"/**\" or \"/*\"");
    }
    // Wildcards inside the folder part would let a pattern match more than one folder.
    if (folder.find_first_of("*?[") != std::string_view::npos)
        return std::unexpected("asset scope patterns take wildcards only at their end");
    entry.folder = fs::path(folder).lexically_normal();
    if (!entry.folder.is_absolute())
        return std::unexpected("asset scope patterns must be absolute paths");
    std::lock_guard lock(m_mutex);
    m_patterns.push_back(std::move(entry));
    return {};
}

bool AssetScope::is_allowed(const fs::path& path) const
{
    if (!path.is_absolute())
        return false;
    std::error_code error;
    // Links are resolved before matching: a link inside an allowed folder that points
    // elsewhere is judged by where it points.
    fs::path canonical = fs::canonical(path, error);
    if (error)
        return false;

    std::lock_guard lock(m_mutex);
    if (m_files.contains(canonical))
        return true;
    for (const auto& pattern : m_patterns) {
        // The folder may itself lie behind a link (or not exist yet when the scope is set up).
        for (const fs::path& folder : { pattern.folder, fs::weakly_canonical(pattern.folder, error) }) {
            if (folder.empty() || canonical == folder || !path_is_within(canonical, folder))
                continue;
            if (pattern.recursive || canonical.parent_path() == folder)
                return true;
        }
    }
    return false;
}

void AssetScope::clear()
{
    std::lock_guard lock(m_mutex);
    m_files.clear();
    m_patterns.clear();
}

AssetScope& asset_scope()
{
    static AssetScope scope;
    return scope;
}

std::expected<void, std::string> allow_image_folders(AssetScope& scope, const fs::path& app_data)
{
    for (const char* folder : { "pasted-images", "message-images" }) {
        auto allowed = scope.allow_folder_pattern((app_data / folder).string() + "/**");
        if (!allowed)
            return allowed;
    }
    return {};
}

}
