#include "config/asset_scope.hpp"

#include <memory>

#include <fmt/format.h>

#include "base/ascii.hpp"

namespace tavrin_vazi_lib {

namespace fs = std::filesystem;

namespace {

// True when `path` lies strictly below `folder` (both absolute and normalised).
bool is_below(const fs::path& path, const fs::path& folder)
{
    auto folder_text = folder.native();
    if (!folder_text.empty() && folder_text.back() != '/')
        folder_text.push_back('/');
    return path.native().size() > folder_text.size() && path.native().starts_with(folder_text);
}

}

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

std::expected<std::string, std::string> percent_decode(std::string_view text)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded.push_back(text[i]);
            continue;
        }
        int high = i + 1 < text.size() ? ascii::hex_value(text[i + 1]) : -1;
        int low = i + 2 < text.size() ? ascii::hex_value(text[i + 2]) : -1;
        if (high < 0 || low < 0)
            return std::unexpected(fmt::format("invalid percent-encoding at byte {}", i));
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return decoded;
}

AssetScope::AssetScope(std::vector<fs::path> folders)
    : m_folders(std::move(folders))
{
}

std::expected<void, std::string> AssetScope::allow_file(const fs::path& file)
{
    if (!file.is_absolute())
        return std::unexpected(fmt::format("the path {} is not absolute", file.string()));
    std::error_code error;
    fs::path canonical = fs::canonical(file, error);
    std::lock_guard lock(m_mutex);
    m_files.insert(error ? file.lexically_normal() : canonical);
    return {};
}

bool AssetScope::is_allowed(const fs::path& path) const
{
    if (!path.is_absolute())
        return false;
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    return !error && covers(canonical);
}

void AssetScope::set_folders(std::vector<fs::path> folders)
{
    std::lock_guard lock(m_mutex);
    m_folders = std::move(folders);
}

bool AssetScope::covers(const fs::path& path) const
{
    std::vector<fs::path> folders;
    {
        std::lock_guard lock(m_mutex);
        folders = m_folders;
    }
    for (const auto& folder : folders) {
        std::error_code error;
        // The folder itself may be a link (a moved data folder); compare with its real place.
        fs::path real_folder = fs::weakly_canonical(folder, error);
        if (is_below(path, folder.lexically_normal()) || (!error && is_below(path, real_folder)))
            return true;
    }
    std::lock_guard lock(m_mutex);
    return m_files.contains(path);
}

std::expected<fs::path, AssetRefusal> AssetScope::resolve(std::string_view encoded_path) const
{
    std::string_view encoded = encoded_path;
    if (encoded.starts_with('/'))
        encoded.remove_prefix(1);
    auto invalid = [&](std::string_view reason) {
        return std::unexpected(AssetRefusal { AssetRefusal::Kind::InvalidPath,
            fmt::format("asset protocol path \"{}\" is not valid: {}", encoded_path, reason) });
    };
    auto decoded = percent_decode(encoded);
    if (!decoded)
        return invalid(decoded.error());
    auto refused = [&] {
        return std::unexpected(AssetRefusal { AssetRefusal::Kind::OutOfScope,
            fmt::format("asset protocol not configured to allow the path: {}", *decoded) });
    };
    if (decoded->find('\0') != std::string::npos)
        return invalid("it contains a NUL byte");
    fs::path requested(*decoded);
    if (!requested.is_absolute())
        return invalid("it is not an absolute path");
    for (const auto& component : requested) {
        if (component == "." || component == "..")
            return refused();
    }
    // Checked before and after the links are resolved: the lexical check keeps the
    // existence of files outside the scope hidden, the canonical one keeps a link from
    // leading out of it.
    if (!covers(requested.lexically_normal()))
        return refused();
    std::error_code error;
    fs::path canonical = fs::canonical(requested, error);
    if (error)
        return std::unexpected(AssetRefusal { AssetRefusal::Kind::NotFound, fmt::format("asset not found: {}", *decoded) });
    if (!covers(canonical))
        return refused();
    if (!fs::is_regular_file(canonical, error))
        return std::unexpected(AssetRefusal { AssetRefusal::Kind::NotFound, fmt::format("asset not found: {}", *decoded) });
    return canonical;
}

std::vector<fs::path> asset_scope_folders(const std::vector<std::string>& patterns, const fs::path& app_data)
{
    std::vector<fs::path> folders;
    for (std::string pattern : patterns) {
        constexpr std::string_view variable = "$APPDATA";
        if (pattern.starts_with(variable))
            pattern = app_data.native() + pattern.substr(variable.size());
        if (pattern.ends_with("/**"))
            pattern.resize(pattern.size() - 3);
        folders.emplace_back(fs::path(pattern).lexically_normal());
    }
    return folders;
}

AssetScope& asset_scope()
{
    // One object for the process, never replaced: callers may keep the reference.
    static AssetScope scope;
    return scope;
}

void set_asset_scope_folders(std::vector<fs::path> folders)
{
    asset_scope().set_folders(std::move(folders));
}

}
