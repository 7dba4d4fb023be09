/*
 * Takes a conversation folder through project detection, optional installation and verification,
 * and finishes by writing the plug-in folder. It stops early with an empty optional when the
 * folder is a normal chat, no tool is detected or no plug-in was asked for, and with an error when
 * storage, detection or state fails. Slow file checks are handed to run_blocking and awaited.
 * Settings are copied afresh between the stages, because time passes and installs run in between,
 * and the settings lock is held across the final write.
 */
#include "language_tools/prepare_project.hpp"

#include "base/async_runtime.hpp"
#include "language_tools/catalog.hpp"
#include "language_tools/detection.hpp"
#include "language_tools/identity.hpp"
#include "language_tools/installer.hpp"
#include "language_tools/launch_safety.hpp"
#include "language_tools/launches.hpp"
#include "language_tools/plugin.hpp"
#include "language_tools/probe.hpp"
#include "language_tools/storage.hpp"
#include "release_qa/release_qa.hpp"
#include "runtimes/common/normal_chat.hpp"

namespace tavrin_vazi_lib::language_tools {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Prepared = std::expected<std::optional<fs::path>, std::string>;

namespace {

/// Whether `path` starts with `folder`, component by component, as both are written.
bool starts_with_components(const fs::path& path, const fs::path& folder)
{
    // Whole components are compared, so "/data/chats-old" does not start with "/data/chats"
    // although its text does. Nothing is resolved: ".." and links count as written.
    auto at = path.begin();
    for (const auto& part : folder) {
        if (at == path.end() || *at != part)
            return false;
        ++at;
    }
    return true;
}

/// The conversation has no project: its folder is the normal-chat folder or inside it.
bool in_normal_chats(const fs::path& app_data, const fs::path& cwd)
{
    if (starts_with_components(cwd, app_data / "normal-chats"))
        return true;
    // A path may hold a NUL byte, but a system call would read it only up to there and judge a
    // different folder.
    if (cwd.native().find('\0') != std::string::npos)
        return false;
    auto inside = normal_chat::contains(cwd);
    return inside && *inside;
}

/// A tool whose servers are all present and identifiable needs no installation.
bool already_available(const LanguageToolSpec& row, const fs::path& root, const Settings& settings, const fs::path& project)
{
    // Fewer launches than the row's server count means that some server was not found, so the tool
    // counts as missing.
    auto found = launches(row, managed_prefix(root, settings, row.id));
    if (found.size() != row.server_count() || !all_launches_valid(found, project))
        return false;
    return tool_identities_inner(row.id, found, false).has_value();
}

}

asio::awaitable<Prepared> prepare_project(Announcer announce, fs::path cwd, std::string permission, PrepareJobs jobs)
{
    auto app_data = release_qa::app_data_dir();
    if (!app_data)
        co_return std::unexpected(std::string("Could not resolve language tool storage."));
    if (in_normal_chats(*app_data, cwd))
        co_return std::optional<fs::path> {};
    auto detecting = run_blocking([cwd] { return detect_project(cwd.native()); });
    std::expected<Detection, std::string> detected;
    // An exception thrown by the blocking work is turned into an ordinary error here, so it does
    // not leave the coroutine.
    try {
        detected = co_await std::move(detecting);
    } catch (const std::exception&) {
        co_return std::unexpected(std::string("Could not inspect the project folder."));
    }
    if (!detected)
        co_return std::unexpected(detected.error());
    if (detected->ids.empty())
        co_return std::optional<fs::path> {};
    auto root_found = root();
    if (!root_found)
        co_return std::unexpected(root_found.error());
    auto state = runtime(*root_found);
    if (!state)
        co_return std::unexpected(state.error());
    const auto& storage = *root_found;
    const auto& project = detected->root;

    if (jobs.install_missing && permission == "full") {
        for (const auto& id : detected->ids) {
            // Copied again for each tool, because an install earlier in the loop can take long
            // enough for the user to change a switch.
            auto settings = co_await (*state)->copy_settings();
            const auto* row = find_tool(id);
            if (!row || (!row->is_npm() && id != "go") || !settings.auto_install || settings.disabled(id)
                || settings.installations.contains(id))
                continue;
            auto checking = run_blocking([row, storage, settings, project] { return already_available(*row, storage, settings, project); });
            if (co_await std::move(checking))
                continue;
            // The outcome is dropped on purpose: a failed install must not stop the remaining
            // tools, and verification below leaves out a tool that is still missing.
            auto installing = install_tool(announce, storage, id, *state, true, std::optional<fs::path>(project));
            (void)co_await std::move(installing);
        }
    }
    if (!jobs.write_plugin)
        co_return std::optional<fs::path> {};

    // A copy from before the loop would lack installations recorded during it, and managed_prefix
    // depends on them.
    auto settings = co_await (*state)->copy_settings();
    std::vector<PluginServer> servers;
    for (const auto& id : detected->ids) {
        if (settings.disabled(id) || !server_allowed_in_mode(id, permission))
            continue;
        const auto* row = find_tool(id);
        if (!row)
            co_return std::unexpected(std::string("Unknown language tool."));
        // A tool that fails verification, or is not completely present, is skipped; the others
        // still reach the plug-in.
        auto verifying = verify_tool(*row, storage, settings, std::optional<fs::path>(project));
        auto verified = co_await std::move(verifying);
        if (!verified || verified->empty())
            continue;
        // One unusable launch drops the whole tool, so a tool is never listed with part of its
        // servers.
        bool usable = true;
        for (const auto& launch : *verified)
            usable = usable && plugin_command(launch).has_value() && validate_launch_project(launch, project).has_value();
        if (usable)
            servers.emplace_back(id, std::move(*verified));
    }
    // The guard lives until the write has returned, so no holder of this lock can disable a tool
    // between the check and the write. The value is read directly because copy_settings would wait
    // for this same lock.
    auto guard = co_await (*state)->settings_lock.lock();
    co_return write_enabled_plugin(storage, project, servers, (*state)->settings_under_lock());
}

}
