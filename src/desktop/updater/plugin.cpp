/*
 * Answers the page's updater operations by reading arguments in the handler and posting the
 * network and file work to the blocking pool. Operations are linked through the resource table: a
 * check stores the update it found and returns an id, a download takes that id and stores verified
 * bytes under a second id, and an install needs both. Downloading and installing share one mutex,
 * which checking does not take. Errors go back as strings through the same reply as results.
 */
#include "desktop/updater/plugin.hpp"

#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "config/app_context.hpp"
#include "desktop/updater/minisign.hpp"
#include "ipc/event_hub.hpp"
#include "ipc/shell_plugins.hpp"

namespace tavrin_vazi_lib::updater {

using nlohmann::json;

namespace {

// The update a check found, held for the page by resource id.
struct FoundUpdate {
    // Later operations take the address, signature and version from this copy, so the page passes
    // back an id and not the values themselves.
    UpdateInfo info;
};

// A downloaded and verified package.
struct DownloadedPackage {
    // Kept apart from the update they belong to. install_update verifies them against whichever
    // update id the page sends along, so bytes that do not match that update's signature and
    // version are refused.
    std::vector<std::uint8_t> bytes;
};

// Turns an optional channel into the callbacks that download_update reports through. With no
// channel all three stay empty, which fetch tests before using them.
DownloadProgress channel_progress(std::optional<Channel> channel)
{
    if (!channel)
        return {};
    // The three callbacks hold one channel between them, so it lives until the last callback is
    // destroyed.
    auto shared = std::make_shared<Channel>(std::move(*channel));
    DownloadProgress progress;
    // The length is unknown when the server does not state it; the page then gets null for
    // contentLength, not 0.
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
void in_background(std::string operation, std::function<std::expected<json, std::string>()> work, ShellPlugins::Reply reply)
{
    boost::asio::post(AsyncRuntime::shared().blocking_pool(),
        [operation = std::move(operation), work = std::move(work), reply = std::move(reply)] {
            // work() has returned before reply is called, so a lock taken inside the work is
            // already released when the answer goes out. A page that follows a finished download
            // with an install does not collide with its own download.
            run_guarded(operation, reply, [&] { reply(work()); });
        });
}

// One update at a time may be downloaded or installed; a second one is refused rather
// than queued behind the first.
constexpr const char* already_updating = "An update is already being downloaded or installed.";

// A function-local static is built once, on first use, even when several pool threads arrive
// together, so all operations contend for the same mutex.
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
    // The parsed key is dropped: this only makes a bad key fail at registration instead of at the
    // first download. The verification code parses the text again from the settings.
    if (auto key = parse_public_key(configured.public_key); !key)
        return std::unexpected(key.error());
    // The handler and its background work outlive this call, so they share ownership of the
    // settings; const lets several threads read them without a lock.
    auto settings = std::make_shared<const UpdaterSettings>(std::move(configured));
    plugins.add_group("updater",
        [settings](std::string_view name, const std::string& window_label, const json& arguments, ShellPlugins::Reply reply) {
            std::string operation = fmt::format("plugin:updater|{}", name);
            auto given = OperationArguments::read(operation, arguments);
            if (!given) {
                reply(std::unexpected(given.error()));
                return;
            }
            if (name == "check") {
                auto timeout = given->optional<std::uint32_t>("timeout");
                if (!timeout) {
                    reply(std::unexpected(timeout.error()));
                    return;
                }
                // A private copy, so the timeout given for one check does not change the settings
                // of later operations.
                auto local = *settings;
                // The value is in milliseconds. A missing timeout or 0 keeps the configured one:
                // 5000 gives five seconds, 0 leaves the default of 15 seconds.
                if (*timeout && **timeout > 0)
                    local.check_timeout = std::chrono::milliseconds(**timeout);
                in_background(operation,
                    [local]() -> std::expected<json, std::string> {
                        auto found = check_for_update(local);
                        if (!found)
                            return std::unexpected(found.error());
                        // Null is a successful answer meaning that nothing newer is offered; a
                        // failed check is reported as an error above.
                        if (!*found)
                            return json(nullptr);
                        const auto& info = **found;
                        // The id returned here is what the page later passes as `rid` to a
                        // download, or as `updateRid` to an install.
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
                auto rid = given->required<std::uint32_t>("rid");
                auto on_event = given->optional<std::string>("onEvent");
                if (!rid || !on_event) {
                    reply(std::unexpected(!rid ? rid.error() : on_event.error()));
                    return;
                }
                // Looked up before anything is posted, so a stale id is answered at once without
                // using the pool or the mutex.
                auto update = resource_table().get<FoundUpdate>(*rid);
                if (!update) {
                    reply(std::unexpected("The update is no longer available. Check for updates again."));
                    return;
                }
                auto channel = *on_event ? Channel::from_argument(json(**on_event), window_label) : std::nullopt;
                bool install = name == "download_and_install";
                in_background(operation,
                    [settings, update, channel, install]() mutable -> std::expected<json, std::string> {
                        // Held until this work returns, so download_and_install covers both steps
                        // with one lock. A separate download and install each take it anew, and
                        // another operation may run between them.
                        std::unique_lock lock(install_mutex(), std::try_to_lock);
                        if (!lock)
                            return std::unexpected(already_updating);
                        auto package = download_update(*settings, update->info, channel_progress(channel));
                        // Closed before the result is looked at, so the channel ends after a
                        // failed download as well as a good one.
                        if (channel)
                            channel->close();
                        if (!package)
                            return std::unexpected(package.error());
                        // A plain download answers with the id of the stored bytes, which the page
                        // passes as `bytesRid` to an install. download_and_install skips the table
                        // and hands the bytes straight on.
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
                auto update_id = given->required<std::uint32_t>("updateRid");
                auto bytes_id = given->required<std::uint32_t>("bytesRid");
                if (!update_id || !bytes_id) {
                    reply(std::unexpected(!update_id ? update_id.error() : bytes_id.error()));
                    return;
                }
                // An id of the other kind (the update's where the bytes' belongs) finds nothing.
                auto update = resource_table().get<FoundUpdate>(*update_id);
                auto package = resource_table().get<DownloadedPackage>(*bytes_id);
                if (!update || !package) {
                    reply(std::unexpected("The downloaded update is no longer available. Download it again."));
                    return;
                }
                in_background(operation,
                    [settings, update, package]() -> std::expected<json, std::string> {
                        // The same mutex as for downloads, so an install is also refused while
                        // another update is still downloading.
                        std::unique_lock lock(install_mutex(), std::try_to_lock);
                        if (!lock)
                            return std::unexpected(already_updating);
                        auto installed = install_update(*settings, update->info, package->bytes);
                        if (!installed)
                            return std::unexpected(installed.error());
                        return json(nullptr);
                    },
                    std::move(reply));
                return;
            }
            // Reached only by a name that matched no branch above, since each of them returns. The
            // message carries the full operation: "foo" gives "Command plugin:updater|foo not
            // found".
            reply(std::unexpected(fmt::format("Command {} not found", operation)));
        });
    return {};
}

}
