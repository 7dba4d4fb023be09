#include "desktop/attachments/image_attachments.hpp"

#include <array>
#include <string_view>

#include "config/asset_scope.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib {

namespace fs = std::filesystem;

namespace {

// Folders of the operating system itself. An agent is never granted one of them or
// anything below it: they hold programs, configuration, devices and runtime sockets.
constexpr std::array<std::string_view, 14> system_trees {
    "/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/proc", "/run", "/sbin", "/sys", "/usr",
    "/var",
};

bool is_system_folder(const fs::path& folder)
{
    // Below the shared temporary folder a task's own folder is fine, as under /tmp.
    if (path_is_within(folder, "/var/tmp"))
        return folder == "/var/tmp";
    for (std::string_view tree : system_trees) {
        if (path_is_within(folder, fs::path(tree)))
            return true;
    }
    return false;
}

bool has_hidden_component(const fs::path& folder)
{
    for (const auto& part : folder) {
        const auto& name = part.native();
        if (!name.empty() && name.front() == '.')
            return true;
    }
    return false;
}

// The home folder itself, or any folder that contains it.
bool covers_home(const fs::path& folder)
{
    auto home = release_qa::home_dir();
    if (!home)
        return true; // unknown home: grant nothing rather than guess
    std::error_code error;
    fs::path canonical_home = fs::canonical(*home, error);
    if (error)
        canonical_home = home->lexically_normal();
    return path_is_within(canonical_home, folder);
}

}

std::optional<fs::path> attachment_add_dir(const fs::path& path)
{
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error || !fs::is_regular_file(canonical, error))
        return std::nullopt;
    fs::path parent = canonical.parent_path();
    if (parent.empty())
        return std::nullopt;

    std::size_t named = 0;
    for (const auto& part : parent.relative_path()) {
        if (!part.empty())
            ++named;
    }
    if (named <= 1)
        return std::nullopt;
    if (is_system_folder(parent) || has_hidden_component(parent) || covers_home(parent))
        return std::nullopt;
    return parent;
}

}
