#include "release_qa/release_qa.hpp"

#include <cstdlib>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/try.hpp"
#include "release_qa/profile_checks.hpp"
#include "release_qa/webview_store.hpp"

namespace tavrin_vazi_lib::release_qa {

namespace {

// Set once by a successful activation and never cleared; the object lives until the
// process ends (it holds the profile lock).
std::atomic<const ReleaseQaProfile*> g_profile { nullptr };

bool at_least(const platform::WebViewRuntimeVersion& version, const platform::WebViewRuntimeVersion& minimum)
{
    if (version.major != minimum.major)
        return version.major > minimum.major;
    if (version.minor != minimum.minor)
        return version.minor > minimum.minor;
    return version.micro >= minimum.micro;
}

std::expected<void, std::string> check_webview_support(const ProfileSystem& system)
{
    auto version = system.webview_runtime_version();
    if (!version)
        return std::unexpected("Cannot verify WebKitGTK WebView isolation support");
    if (!at_least(*version, minimum_webview_version)) {
        return std::unexpected(fmt::format("Release QA requires WebKitGTK {}.{} or later for a separate persistent WebView store",
            minimum_webview_version.major, minimum_webview_version.minor));
    }
    return {};
}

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
    return g_profile.load(std::memory_order_acquire);
}

std::expected<std::unique_ptr<ReleaseQaProfile>, std::string> open_profile(
    const std::filesystem::path& given_root, const ProfileSystem& system)
{
    // 1. The web-view engine must keep a persistent store of its own per profile.
    TRY_VOID(check_webview_support(system));

    // 2 and 3. A private folder, then its canonical path for everything that follows.
    TRY_VOID(check_private(system, given_root, EntryKind::Directory));
    auto canonical = system.canonical(given_root);
    if (!canonical)
        return std::unexpected("Cannot canonicalize QA root");
    const std::filesystem::path root = *canonical;

    // 4 and 5. The marker and every entry of the tree.
    const auto marker_path = root / ".tavrin-release-qa.json";
    TRY_VOID(check_private(system, marker_path, EntryKind::File));
    TRY_VOID(check_profile_tree(system, root));

    // 6. The marker names the profile.
    Uuid profile_id = TRY(read_ownership_marker(system, marker_path));

    // 7. One process per profile; the lock is held until the process ends.
    UniqueFd lock_file = TRY(open_profile_file(system, root, "profile.lock", FileMode::ReadWrite));
    if (system.flock(lock_file.get(), LOCK_EX | LOCK_NB) != 0)
        return std::unexpected("QA profile is already in use");

    // 8 and 9. The folders and the event log.
    for (const char* folder : { "app-data", "home", "webview" })
        TRY_VOID(ensure_profile_folder(system, root, folder));
    UniqueFd log_file = TRY(open_profile_file(system, root, "events.jsonl", FileMode::Append));

    // 10 and 11. The store id follows the profile; the run id is new for every process.
    Uuid store_id = derive_webview_store_id(root.native(), profile_id);
    auto run_id = random_uuid_v4();
    if (!run_id)
        return std::unexpected(run_id.error());

    RecordIdentity identity { uuid_text(profile_id), uuid_text(*run_id) };
    return std::unique_ptr<ReleaseQaProfile>(new ReleaseQaProfile {
        root, profile_id, store_id, *run_id, std::move(lock_file), EventLog(std::move(log_file), std::move(identity)), false });
}

std::expected<void, std::string> install_profile(std::unique_ptr<ReleaseQaProfile> profile)
{
    const ReleaseQaProfile* expected = nullptr;
    if (!g_profile.compare_exchange_strong(expected, profile.get(), std::memory_order_acq_rel))
        return std::unexpected("QA profile was initialized twice");
    // Owned by the process from here on; never freed, so the lock lasts until exit.
    const ReleaseQaProfile* installed = profile.release();
    installed->event_log.append("profile-open",
        { { "contractVersion", 1 }, { "closeFailureVersion", 1 }, { "providers", "blocked" }, { "persistentWebview", true },
            { "webviewStoreId", installed->webview_store_id_text() } });
    return {};
}

std::expected<void, std::string> activate_from_environment(const char* root_value)
{
    if (root_value == nullptr)
        return {};
    if (*root_value == '\0')
        return std::unexpected("TAVRIN_RELEASE_QA_ROOT cannot be empty");
    auto profile = TRY(open_profile(std::filesystem::path(root_value)));
    return install_profile(std::move(profile));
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
