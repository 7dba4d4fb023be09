#include "release_qa/release_qa.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace tavrin_vazi_lib::release_qa {

namespace {

// Written once, before any other thread exists (the process entry activates the profile
// first thing), and only read afterwards.
std::optional<ReleaseQaProfile> g_profile;

std::optional<std::filesystem::path> absolute_env_path(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    std::filesystem::path path(value);
    // Relative values are invalid by the XDG rules and would point into the current folder.
    if (!path.is_absolute())
        return std::nullopt;
    return path;
}

std::optional<std::filesystem::path> user_home()
{
    if (auto home = absolute_env_path("HOME"))
        return home;
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir
        && found->pw_dir[0] == '/')
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

}

const ReleaseQaProfile* active_profile()
{
    return g_profile ? &*g_profile : nullptr;
}

std::expected<void, std::string> activate_from_environment(const char* root_value)
{
    if (root_value == nullptr)
        return {};
    if (*root_value == '\0')
        return std::unexpected("TAVRIN_RELEASE_QA_ROOT cannot be empty");
    // FIXME: validate and activate the profile folder; until then a profile is refused
    // rather than running unsealed against the user's own data.
    return std::unexpected("release QA profiles are not supported by this build yet");
}

std::expected<void, std::string> require_providers()
{
    if (is_active())
        return std::unexpected("Providers, authentication, credentials, and external commands are disabled in release QA");
    return {};
}

std::expected<std::filesystem::path, std::string> app_data_dir()
{
    if (auto* profile = active_profile())
        return profile->root / "app-data";
    if (auto data_home = absolute_env_path("XDG_DATA_HOME"))
        return *data_home / application_identifier;
    if (auto home = user_home())
        return *home / ".local" / "share" / application_identifier;
    return std::unexpected("Could not determine the application data folder.");
}

std::expected<std::filesystem::path, std::string> home_dir()
{
    if (auto* profile = active_profile())
        return profile->root / "home";
    if (auto home = user_home())
        return *home;
    return std::unexpected("Could not determine the home folder.");
}

}
