#include "config/asset_scope.hpp"

#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/file_handle.hpp"
#include "config/page_scheme.hpp"

namespace tavrin_vazi_lib {

namespace fs = std::filesystem;

namespace {

// True when `path` lies strictly below `folder`, component by component.
bool is_below(const fs::path& path, const fs::path& folder)
{
    return path != folder && path_is_within(path, folder);
}

// The form a scope folder is kept in: absolute, lexically normal, without a trailing
// separator. Nothing when the folder cannot be one.
std::optional<fs::path> folder_form(const fs::path& folder)
{
    fs::path normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path())
        normal = normal.parent_path();
    if (!normal.is_absolute() || !normal.has_filename())
        return std::nullopt;
    return normal;
}

// The canonical place of a scope folder while it is a real folder. The folder's own entry
// is never followed: nothing writes "pasted-images", so a link standing there was planted
// and would hand out whatever it points at. Its parents are resolved (the data folder may
// itself live elsewhere).
std::optional<fs::path> real_folder(const fs::path& folder)
{
    std::error_code error;
    fs::path parent = fs::canonical(folder.parent_path(), error);
    if (error)
        return std::nullopt;
    fs::path place = parent / folder.filename();
    if (fs::symlink_status(place, error).type() != fs::file_type::directory)
        return std::nullopt;
    return place;
}

// Where an open descriptor really leads, as the kernel names it.
std::optional<fs::path> opened_path(int fd)
{
    std::error_code error;
    fs::path target = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), error);
    if (error)
        return std::nullopt;
    return target;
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
{
    set_folders(std::move(folders));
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

std::vector<fs::path> AssetScope::set_folders(std::vector<fs::path> folders)
{
    std::vector<fs::path> kept;
    std::vector<fs::path> left_out;
    for (auto& folder : folders) {
        auto form = folder_form(folder);
        std::error_code error;
        auto type = form ? fs::symlink_status(*form, error).type() : fs::file_type::none;
        if (!form || (type != fs::file_type::not_found && type != fs::file_type::directory))
            left_out.push_back(std::move(folder));
        else
            kept.push_back(std::move(*form));
    }
    std::lock_guard lock(m_mutex);
    m_folders = std::move(kept);
    return left_out;
}

bool AssetScope::covers(const fs::path& canonical) const
{
    std::vector<fs::path> folders;
    {
        std::lock_guard lock(m_mutex);
        if (m_files.contains(canonical))
            return true;
        folders = m_folders;
    }
    for (const auto& folder : folders) {
        auto real = real_folder(folder);
        if (real && is_below(canonical, *real))
            return true;
    }
    return false;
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
    auto not_found = [&] {
        return std::unexpected(AssetRefusal { AssetRefusal::Kind::NotFound, fmt::format("asset not found: {}", *decoded) });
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
    // The scope holds canonical paths, so the request is judged by where it really leads:
    // a file reached through a linked folder is the file that was granted.
    std::error_code error;
    fs::path canonical = fs::canonical(requested, error);
    if (error) {
        // Missing is said only inside the scope; elsewhere a missing path is refused like
        // any other, so the answers do not tell which files exist outside it.
        std::lock_guard lock(m_mutex);
        bool inside = m_files.contains(requested)
            || std::any_of(m_folders.begin(), m_folders.end(), [&](const fs::path& folder) { return is_below(requested, folder); });
        return inside ? not_found() : refused();
    }
    if (!covers(canonical))
        return refused();
    if (fs::status(canonical, error).type() != fs::file_type::regular)
        return not_found();
    return canonical;
}

std::expected<AssetFile, AssetRefusal> serve_asset(const AssetScope& scope, std::string_view encoded_path)
{
    auto resolved = scope.resolve(encoded_path);
    if (!resolved)
        return std::unexpected(std::move(resolved.error()));
    const fs::path& path = *resolved;
    auto refusal = [&](AssetRefusal::Kind kind, std::string message) {
        return std::unexpected(AssetRefusal { kind, std::move(message) });
    };
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file)
        return refusal(AssetRefusal::Kind::NotFound, fmt::format("asset not found: {}", path.string()));
    // The file opened must be the one judged: a folder on the way swapped for a link since
    // then would lead somewhere else.
    if (opened_path(file.get()) != path || !scope.covers(path))
        return refusal(AssetRefusal::Kind::OutOfScope,
            fmt::format("asset protocol not configured to allow the path: {}", path.string()));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return refusal(AssetRefusal::Kind::NotFound, fmt::format("asset not found: {}", path.string()));
    auto too_large = [&] {
        return refusal(AssetRefusal::Kind::TooLarge,
            fmt::format("asset protocol does not serve files over 50 MB: {}", path.string()));
    };
    if (static_cast<std::uint64_t>(info.st_size) > asset_file_limit)
        return too_large();
    // One byte past the limit tells a file that grew since it was measured.
    auto bytes = read_at_most(file.get(), static_cast<std::size_t>(asset_file_limit) + 1);
    if (!bytes)
        return refusal(AssetRefusal::Kind::NotFound, fmt::format("asset could not be read: {}: {}", path.string(), bytes.error()));
    if (bytes->size() > asset_file_limit)
        return too_large();
    std::string type = content_type_for(path.string(), *bytes);
    return AssetFile { std::move(type), std::move(*bytes) };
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

std::vector<fs::path> set_asset_scope_folders(std::vector<fs::path> folders)
{
    return asset_scope().set_folders(std::move(folders));
}

}
