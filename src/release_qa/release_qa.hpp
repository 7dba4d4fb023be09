#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "release_qa/event_log.hpp"
#include "release_qa/profile_system.hpp"
#include "release_qa/uuid.hpp"

namespace tavrin_vazi_lib::release_qa {

/// An activated release-QA profile. Set at most once per process, never cleared.
struct ReleaseQaProfile {
    /// The profile's canonical root folder; every profile path is joined to it.
    std::filesystem::path root;
    /// The id of the ownership marker.
    Uuid profile_id {};
    /// The id of the main window's persistent web-view store, derived from the root and
    /// the profile id.
    Uuid webview_store_id {};
    /// Fresh for every process.
    Uuid run_id {};
    /// "profile.lock", open and exclusively locked for the life of the process.
    UniqueFd lock_file;
    /// "events.jsonl".
    EventLog event_log;
    /// Set by the "close-and-dispose" control request, consumed by the exit handling.
    mutable std::atomic<bool> dispose_pending { false };

    std::string profile_id_text() const { return uuid_text(profile_id); }
    std::string webview_store_id_text() const { return uuid_text(webview_store_id); }
    std::string run_id_text() const { return uuid_text(run_id); }
};

/// The active profile, or null in an ordinary run.
const ReleaseQaProfile* active_profile();

/// True when the process runs in release-QA mode.
inline bool is_active()
{
    return active_profile() != nullptr;
}

/// The oldest web-view engine whose persistent data stores keep a profile apart.
inline constexpr platform::WebViewRuntimeVersion minimum_webview_version { 2, 32, 0 };

/// Validates the profile folder at `root` and opens it (version check, privacy of the
/// whole tree, the ownership marker, the lock, the folders and the event log) without
/// making it the process's profile. Answers the refusal sentence.
std::expected<std::unique_ptr<ReleaseQaProfile>, std::string> open_profile(
    const std::filesystem::path& root, const ProfileSystem& system = ProfileSystem::real());

/// Makes an opened profile the process's profile and writes its "profile-open" record.
std::expected<void, std::string> install_profile(std::unique_ptr<ReleaseQaProfile> profile);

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
