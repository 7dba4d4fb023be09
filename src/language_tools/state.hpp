#pragma once

// The shared language-tool state of one storage root: the user's settings, installations in
// progress, the generation that the settings window follows, and the process-wide values a
// test may replace (search folders, home, clock, time limits).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async_mutex.hpp"

namespace tavrin_vazi_lib::language_tools {

/// Values with the application's defaults that tests replace.
struct Parameters {
    /// The fixed folders `system_binary` searches first.
    std::vector<std::filesystem::path> fixed_folders;
    /// The gem folders searched after the home's own for ruby and ruby-lsp.
    std::vector<std::filesystem::path> gem_folders;
    /// The system folders searched for global npm installations.
    std::vector<std::filesystem::path> npm_folders;
    /// The home folder (HOME as it is), or nothing when unset.
    std::function<std::optional<std::filesystem::path>()> home;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::chrono::milliseconds probe_limit { 8000 };
    std::chrono::milliseconds node_check_limit { 8000 };
    std::chrono::milliseconds installer_limit { 180000 };
    /// The wait after SIGKILL for a child stuck in the kernel.
    std::chrono::milliseconds terminate_grace { 2000 };

    static Parameters defaults();
};

/// The process's parameters (the defaults until a test replaces them).
Parameters& parameters();

/// The user's language-tool settings ("settings.json").
struct Settings {
    bool auto_install = true;
    std::map<std::string, bool> enabled;
    std::map<std::string, std::string> installations;
    std::map<std::string, std::string> errors;

    bool disabled(const std::string& id) const
    {
        auto found = enabled.find(id);
        return found != enabled.end() && !found->second;
    }
    bool operator==(const Settings&) const = default;
};

/// The settings file's document, members in their order.
nlohmann::ordered_json settings_document(const Settings& settings);
/// Reads "settings.json" of the storage root (defaults when it is missing).
std::expected<Settings, std::string> load_settings(const std::filesystem::path& root);
/// Whether the text is a UUID in one of its standard forms.
bool is_uuid_text(std::string_view text);

/// What the last complete status collection covered.
struct StatusCollection {
    std::optional<std::pair<std::filesystem::path, std::string>> project;
    std::string settings_digest;
    std::set<std::string> ids;
    std::chrono::steady_clock::time_point completed_at;
};

/// The last status snapshot and when it was stored.
struct CachedSnapshot {
    std::chrono::steady_clock::time_point stored_at;
    std::uint64_t generation = 0;
    nlohmann::ordered_json snapshot;
};

/// The shared state of one storage root; lives until the process ends.
class LanguageToolRuntime {
public:
    explicit LanguageToolRuntime(Settings loaded)
    {
        m_settings_value = std::move(loaded);
    }

    /// Copies the settings under their lock.
    boost::asio::awaitable<Settings> copy_settings();
    process::AsyncMutex settings_lock;
    /// Reach only while holding `settings_lock`.
    Settings& settings_under_lock() { return m_settings_value; }

    process::AsyncMutex install_lock;
    std::mutex installing_mutex;
    std::set<std::string> installing_ids;
    std::set<std::string> installing() 
    {
        std::lock_guard lock(installing_mutex);
        return installing_ids;
    }

    std::atomic<std::uint64_t> generation { 1 };
    std::uint64_t bump() { return generation.fetch_add(1) + 1; }

    process::AsyncLocked<std::optional<CachedSnapshot>> snapshot_cache;
    process::AsyncLocked<std::optional<StatusCollection>> status_state;

private:
    Settings m_settings_value;
};

/// The shared state of a storage root, loading its settings on first use.
std::expected<std::shared_ptr<LanguageToolRuntime>, std::string> runtime(const std::filesystem::path& root);

/// Announces a generation to the settings window; tests collect instead.
using Announcer = std::function<void(std::uint64_t generation)>;
/// Emits "language-tools-changed" with the generation.
void notify_generation(std::uint64_t generation);
/// The announcer that emits the event.
Announcer application_announcer();

/// Raises the root's generation by one and announces it; does nothing when the state is unavailable.
void changed(const std::filesystem::path& root, const Announcer& announce);

/// Marks one tool as being installed while it lives.
class InstallingGuard {
public:
    static std::expected<InstallingGuard, std::string> begin(std::shared_ptr<LanguageToolRuntime> state,
        std::filesystem::path root, std::string id, Announcer announce);
    InstallingGuard(InstallingGuard&& other) noexcept = default;
    InstallingGuard& operator=(InstallingGuard&&) = delete;
    InstallingGuard(const InstallingGuard&) = delete;
    ~InstallingGuard();

private:
    InstallingGuard() = default;
    std::shared_ptr<LanguageToolRuntime> m_state;
    std::filesystem::path m_root;
    std::string m_id;
    Announcer m_announce;
};

}
