#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/capability.hpp"

namespace tavrin_vazi_lib {

class EventHub;

/// Native objects held for the page by numeric id (an update found, its bytes).
class ResourceTable {
public:
    std::uint32_t add(std::shared_ptr<void> resource);
    /// Drops the resource; false when the id is unknown.
    bool close(std::uint32_t id);
    std::shared_ptr<void> get(std::uint32_t id) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::uint32_t, std::shared_ptr<void>> m_resources;
    std::uint32_t m_next = 1;
};

ResourceTable& resource_table();

/// "Command {} not allowed by ACL" unless a grant for the window allows the operation
/// (and, for opening URLs, the URL).
std::expected<void, std::string> check_capability(const std::vector<CapabilityGrant>& grants,
    std::string_view operation, std::string_view window_label, const nlohmann::json& arguments);

/// Matches a glob with "*" (any run of characters) against the whole text.
bool glob_match(std::string_view pattern, std::string_view text);

/// What the shell's operations tell the page of the application.
struct ShellIdentity {
    std::string product_name;
    std::string version;
    std::string identifier;
    /// The home and application-data folders ("home", "appData", "appLocalData"), which
    /// the application decides (a sealed profile has its own); none when unknown. Other
    /// folders come from the desktop.
    std::function<std::optional<std::filesystem::path>(std::string_view kind)> own_folder;
};

/// The shell's own operations ("plugin:<group>|<operation>"), on the main thread.
class ShellPlugins {
public:
    using Reply = std::function<void(std::expected<nlohmann::json, std::string>)>;

    ShellPlugins(ShellIdentity identity, std::vector<CapabilityGrant> grants, EventHub& events);

    /// Checks the grant, then runs the operation; the reply comes now or later (dialogs).
    void handle(const std::string& operation, const std::string& window_label, const nlohmann::json& arguments,
        Reply reply);

    /// Operations of a group registered later (the updater); they answer through the
    /// reply, from any thread. Called on the main thread after the grant check.
    using GroupHandler = std::function<void(std::string_view name, const std::string& window_label,
        const nlohmann::json& arguments, Reply reply)>;
    void add_group(std::string group, GroupHandler handler);

private:
    std::expected<nlohmann::json, std::string> run_now(std::string_view group, std::string_view name,
        const std::string& window_label, const nlohmann::json& arguments);

    ShellIdentity m_identity;
    std::vector<CapabilityGrant> m_grants;
    EventHub& m_events;
    std::map<std::string, GroupHandler, std::less<>> m_groups;
};

}
