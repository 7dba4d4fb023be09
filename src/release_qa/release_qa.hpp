#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tavrin_vazi_lib::release_qa {

/// An activated release-QA profile. Set at most once per process, never cleared.
struct ReleaseQaProfile {
    /// The profile's root folder as activation recorded it.
    std::filesystem::path root;
};

/// The active profile, or null in an ordinary run.
const ReleaseQaProfile* active_profile();

/// True when the process runs in release-QA mode.
inline bool is_active()
{
    return active_profile() != nullptr;
}

/// Activates the profile named by the value of TAVRIN_RELEASE_QA_ROOT (null when unset).
/// Answers the refusal sentence when the profile is refused; an unset variable is an
/// ordinary run and succeeds without activating anything.
std::expected<void, std::string> activate_from_environment(const char* root_value);

/// Refuses in release-QA mode, where providers, credentials and outside commands are off.
std::expected<void, std::string> require_providers();

/// The application identifier; the per-user data folder and the credential store's
/// service name derive from it.
inline constexpr const char* application_identifier = "dev.tavrin.zedi";

/// The application-data folder: "app-data" inside the profile in release-QA mode,
/// otherwise the identifier's folder under the XDG data folder. Not created here.
std::expected<std::filesystem::path, std::string> app_data_dir();

/// The home folder the core uses: "home" inside the profile in release-QA mode,
/// otherwise the user's home folder.
std::expected<std::filesystem::path, std::string> home_dir();

}
