#include "desktop/updater/plugin.hpp"

#include <memory>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "config/app_context.hpp"
#include "base/async_runtime.hpp"
#include "ipc/event_hub.hpp"
#include "ipc/shell_plugins.hpp"
#include "desktop/updater/minisign.hpp"

namespace tavrin_vazi_lib::updater {

using nlohmann::json;

namespace {

// The update a check found, held for the page by resource id.
struct FoundUpdate {
    UpdateInfo info;
};

// A downloaded and verified package.
struct DownloadedPackage {
    std::vector<std::uint8_t> bytes;
};

std::optional<std::uint32_t> id_argument(const json& arguments, const char* key)
{
    auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_number_unsigned())
        return std::nullopt;
    return found->get<std::uint32_t>();
}

std::shared_ptr<FoundUpdate> found_update(const json& arguments, const char* key)
{
    auto id = id_argument(arguments, key);
    return id ? std::static_pointer_cast<FoundUpdate>(resource_table().get(*id)) : nullptr;
}

DownloadProgress channel_progress(std::optional<Channel> channel)
{
    if (!channel)
        return {};
    auto shared = std::make_shared<Channel>(std::move(*channel));
    DownloadProgress progress;
    progress.started = [shared](std::optional<std::uint64_t> length) {
        shared->send(json { { "event", "Started" }, { "data", { { "contentLength", length ? json(*length) : json(nullptr) } } } });
    };
    progress.chunk = [shared](std::size_t length) {
        shared->send(json { { "event", "Progress" }, { "data", { { "chunkLength", length } } } });
    };
    progress.finished = [shared] { shared->send(json { { "event", "Finished" } }); };
    return progress;
}

// The updater's work runs on the blocking pool; the reply may finish from there.
void in_background(std::function<std::expected<json, std::string>()> work, ShellPlugins::Reply reply)
{
    boost::asio::post(AsyncRuntime::shared().blocking_pool(), [work = std::move(work), reply = std::move(reply)] {
        try {
            reply(work());
        } catch (const std::exception& error) {
            reply(std::unexpected(fmt::format("The updater failed: {}", error.what())));
        }
    });
}

// One update at a time may be downloaded or installed.
std::mutex& install_mutex()
{
    static std::mutex mutex;
    return mutex;
}

}

UpdaterSettings settings_from(const AppContext& context)
{
    UpdaterSettings settings;
    settings.endpoints = context.updater.endpoints;
    settings.public_key = context.updater.public_key;
    settings.current_version = context.version;
    return settings;
}

std::expected<void, std::string> register_updater(ShellPlugins& plugins, const AppContext& context)
{
    return register_updater(plugins, settings_from(context));
}

std::expected<void, std::string> register_updater(ShellPlugins& plugins, UpdaterSettings configured)
{
    if (auto key = parse_public_key(configured.public_key); !key)
        return std::unexpected(key.error());
    auto settings = std::make_shared<const UpdaterSettings>(std::move(configured));
    plugins.add_group("updater",
        [settings](std::string_view name, const std::string& window_label, const json& arguments, ShellPlugins::Reply reply) {
            if (name == "check") {
                auto local = *settings;
                if (auto timeout = arguments.find("timeout"); timeout != arguments.end() && timeout->is_number_unsigned() && timeout->get<std::uint64_t>() > 0)
                    local.check_timeout = std::chrono::milliseconds(timeout->get<std::uint64_t>());
                in_background(
                    [local]() -> std::expected<json, std::string> {
                        auto found = check_for_update(local);
                        if (!found)
                            return std::unexpected(found.error());
                        if (!*found)
                            return json(nullptr);
                        const auto& info = **found;
                        auto rid = resource_table().add(std::make_shared<FoundUpdate>(FoundUpdate { info }));
                        return json {
                            { "rid", rid },
                            { "currentVersion", local.current_version },
                            { "version", info.version },
                            { "date", info.published_at.empty() ? json(nullptr) : json(info.published_at) },
                            { "body", info.notes.empty() ? json(nullptr) : json(info.notes) },
                            { "rawJson", info.raw },
                        };
                    },
                    std::move(reply));
                return;
            }
            if (name == "download" || name == "download_and_install") {
                auto update = found_update(arguments, "rid");
                if (!update) {
                    reply(std::unexpected("The update is no longer available. Check for updates again."));
                    return;
                }
                auto channel = Channel::from_argument(arguments.value("onEvent", json(nullptr)), window_label);
                bool install = name == "download_and_install";
                in_background(
                    [settings, update, channel, install]() mutable -> std::expected<json, std::string> {
                        std::unique_lock lock(install_mutex(), std::try_to_lock);
                        if (!lock)
                            return std::unexpected("An update is already being downloaded or installed.");
                        auto package = download_update(*settings, update->info, channel_progress(channel));
                        if (channel)
                            channel->close();
                        if (!package)
                            return std::unexpected(package.error());
                        if (!install)
                            return json(resource_table().add(std::make_shared<DownloadedPackage>(DownloadedPackage { std::move(*package) })));
                        auto installed = install_update(*settings, update->info, *package);
                        if (!installed)
                            return std::unexpected(installed.error());
                        return json(nullptr);
                    },
                    std::move(reply));
                return;
            }
            if (name == "install") {
                auto update = found_update(arguments, "updateRid");
                auto bytes_id = id_argument(arguments, "bytesRid");
                auto package = bytes_id ? std::static_pointer_cast<DownloadedPackage>(resource_table().get(*bytes_id)) : nullptr;
                if (!update || !package) {
                    reply(std::unexpected("The downloaded update is no longer available. Download it again."));
                    return;
                }
                in_background(
                    [settings, update, package]() -> std::expected<json, std::string> {
                        std::lock_guard lock(install_mutex());
                        auto installed = install_update(*settings, update->info, package->bytes);
                        if (!installed)
                            return std::unexpected(installed.error());
                        return json(nullptr);
                    },
                    std::move(reply));
                return;
            }
            reply(std::unexpected(fmt::format("Command plugin:updater|{} not found", name)));
        });
    return {};
}

}
