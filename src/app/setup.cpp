/*
 * Carries out the start-up stages in order and stops at the first one that fails. A stage returns
 * its name as the failure, and run_setup passes that name to the start-up guard. A start for store
 * disposal leaves the normal path after the updater stage and opens one hidden window instead. On
 * the normal path the database handle is in the shared state before the first window is created,
 * and the main window is then tied to the close guard and the start-up guard through window
 * listeners.
 */
#include "app/setup.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agents/bridge_root.hpp"
#include "app/entry.hpp"
#include "app/window_wiring.hpp"
#include "base/private_files.hpp"
#include "desktop/close_guard/close_guard.hpp"
#include "desktop/startup_guard/startup_guard.hpp"
#include "ipc/shared_state.hpp"
#include "ipc/shell_services.hpp"
#include "ipc/window_listeners.hpp"
#include "persistence/state_db.hpp"
#include "release_qa/control_request.hpp"
#include "release_qa/event_log.hpp"
#include "release_qa/release_qa.hpp"
#include "release_qa/webview_store.hpp"

namespace tavrin_vazi_lib {

using nlohmann::json;

namespace {

// The window with this label gets the automation script, the start-up record and the guards. The
// exit handler spells out the same label, so the two must change together.
constexpr std::string_view main_label = "main";

/// A failed stage ends the setup step; the report belongs to the start-up guard.
struct StageFailure {
    // Each stage name here is a string literal, so the view stays valid while the failure is
    // passed up.
    std::string_view stage;
};

std::expected<void, StageFailure> open_database(SharedState& state, const SetupData& data)
{
    // A caller's own path function wins over the default location.
    auto path = data.database_path ? data.database_path() : persistence::state_db_path();
    if (!path)
        return std::unexpected(StageFailure { "database-path" });
    // An unreadable file is moved aside and a fresh one created; a newer schema or any
    // other failure leaves everything where it is.
    auto handle = persistence::open_state_db_handle(*path);
    if (!handle) {
        // The failure carries just a stage name, so the detailed message is printed here before it
        // is lost.
        std::fprintf(stderr, "%s\n", handle.error().message.c_str());
        return std::unexpected(StageFailure { "database-open" });
    }
    // Registered before any window exists, so the first command of a page can already find the
    // database.
    state.manage(std::move(*handle));
    return {};
}

/// What the application keeps directly in its data folder (the database and its companions
/// are the database's own to tighten when it opens them).
constexpr std::array<std::string_view, 10> data_folder_entries = { "codex-home", "message-images", "pasted-images",
    "custom-fonts", "child-agents", "normal-chats", "worktrees", "webview", "webview-stores", "provider-billing.json" };

void close_data_folder_to_others(const std::filesystem::path& folder)
{
    // Earlier versions left these readable to other users of the machine. Only the folder
    // and its known entries are tightened, never what lies further inside: the worktrees and
    // chats hold the user's own checkouts and files, and the closed folders keep others out
    // of them already.
    if (folder.empty())
        return;
    (void)make_private(folder);
    // The results are dropped on purpose: an entry that does not exist yet must not stop the
    // start.
    for (auto name : data_folder_entries)
        (void)make_private(folder / name);
}

void clear_bridge_folder()
{
    // Registrations left by an earlier process with the same id must not be found.
    auto folder = agents::bridge_root();
    if (!folder)
        return;
    // With an error code the removal reports a failure instead of throwing, and a folder that is
    // absent does not count as an error.
    std::error_code ignored;
    std::filesystem::remove_all(*folder, ignored);
}

// Connects the main window to its two guards through separate listeners. The close guard is
// addressed by label and generation, the start-up guard by label and token. Each half is skipped
// on its own when its state or its number is missing.
void watch_main_window(const std::shared_ptr<SharedState>& state, ShellServices& services, const std::string& label,
    std::optional<std::uint64_t> startup_token)
{
    auto close_state = state->try_get<close_guard::CloseGuardState>();
    if (close_state) {
        if (auto generation = close_guard::register_window(*close_state, label)) {
            // The close state is kept alive by the captured pointer, but the services are held by
            // reference and must outlive the listener.
            add_window_listener(label, [close_state, &services, label, generation = *generation](WindowSignal signal) {
                switch (signal) {
                case WindowSignal::CloseRequested:
                    // Only a close request can answer true here; the other signals are passed on
                    // to the guard and answer false.
                    return close_guard::on_close_requested(close_state, services, label, generation);
                case WindowSignal::Destroyed:
                    close_guard::on_destroyed(*close_state, label, generation);
                    return false;
                case WindowSignal::DisplayStopped:
                    close_guard::on_display_stopped(*close_state, label, generation);
                    return false;
                }
                return false;
            });
        }
    }
    auto startup_state = state->try_get<startup_guard::StartupGuardState>();
    if (!startup_token || !startup_state)
        return;
    services.write_error_line(startup_line("native-window", "constructed", 0));
    release_qa::append_record("window-constructed", json { { "label", label } });
    // Drops the record that create_one_window made, once the window is gone.
    add_window_listener(label, [startup_state, label, token = *startup_token](WindowSignal signal) {
        if (signal == WindowSignal::Destroyed)
            startup_guard::remove_record(*startup_state, label, token);
        return false;
    });
    // Started last, when the listener that removes the record is already in place.
    startup_guard::watch_render_deadline(startup_state, services, label, *startup_token);
}

// Builds one window and, for the main one, its start-up record and guards. A failure returns the
// stage name alone; the error texts of the settings and of the window creator are not passed on.
std::expected<void, StageFailure> create_one_window(const std::shared_ptr<SharedState>& state, ShellServices& services,
    const SetupData& data, const WindowConfig& config, const WindowCreator& create_window)
{
    auto spec = window_spec_for(config, data.app_data_dir);
    if (!spec)
        return std::unexpected(StageFailure { "window-config" });
    // Added after the settings are built, so it also runs beside the release-QA probe script,
    // which window_spec_for puts in first.
    if (data.automation && spec->label == main_label)
        spec->main_frame_scripts.push_back(automation_mark_script());
    if (!services.on_main_thread())
        return std::unexpected(StageFailure { "window-main-thread" });

    auto startup_state = state->try_get<startup_guard::StartupGuardState>();
    std::optional<std::uint64_t> token;
    // The record is made before the window, so the guard knows the label by the time the page
    // starts to load. If the window cannot be created, the record is taken back below.
    if (spec->label == main_label && startup_state)
        token = startup_guard::create_record(*startup_state, services, spec->label);

    if (auto created = create_window(*spec); !created) {
        if (token)
            startup_guard::remove_record(*startup_state, spec->label, *token);
        return std::unexpected(StageFailure { "window-create" });
    }
    if (spec->label == main_label)
        watch_main_window(state, services, spec->label, token);
    return {};
}

// Removes the release-QA web-view store without opening the normal application. It logs the start,
// creates a hidden maintenance window and then hands the disposal to the main thread. Without an
// active profile it does nothing.
void start_store_disposal(ShellServices& services, const WindowCreator& create_window)
{
    const auto* profile = release_qa::active_profile();
    if (!profile)
        return;
    profile->event_log.append("webview-dispose-started",
        json { { "webviewStoreId", profile->webview_store_id_text() }, { "headless", true } });
    // Logs the reason and asks for exit status 78, the status a refused release-QA activation also
    // uses. It captures locals by reference, so it must not be kept beyond this function.
    auto fail = [&](const std::string& message) {
        profile->event_log.append("webview-dispose-failed",
            json { { "verifiedAbsent", false }, { "stage", "initialize-error" }, { "message", message } });
        services.request_exit(78);
    };
    // A private store: the window must not hold the store it is about to remove.
    platform::WindowSpec spec {
        .label = std::string(release_qa::maintenance_window_label),
        .url = "about:blank",
        .title = "Tavrin Zedi",
        .ephemeral = true,
        .navigation_guard = release_qa::maintenance_navigation_allowed,
        .hidden = true,
    };
    if (auto created = create_window(spec); !created)
        return fail(created.error());
    // The work holds the profile as a plain pointer and the services by reference, so both must
    // live until it has run.
    if (!services.run_on_main_thread([profile, &services] { release_qa::dispose_webview_store(*profile, services); }))
        fail("the maintenance work could not be handed to the main thread");
}

}

std::string automation_mark_script()
{
    // The observer sees only marks made after it is installed, which is why it has to run before
    // the page's scripts. Adding the time origin turns a relative time into wall-clock time: an
    // origin of 1700000000000 ms and a mark at 850 ms give 1700000000850. A missing bridge or a
    // rejected call is ignored, so the measurement cannot disturb the page.
    return "(() => {\n"
           "  if (typeof PerformanceObserver === \"undefined\") return;\n"
           "  new PerformanceObserver((list) => {\n"
           "    for (const entry of list.getEntries()) {\n"
           "      if (entry.name !== \"composer-ready\") continue;\n"
           "      const at = performance.timeOrigin + entry.startTime;\n"
           "      Promise.resolve(window.__TAVRIN_INTERNALS__?.invoke(\"__automation_mark\", { name: entry.name, at })).catch(() => undefined);\n"
           "    }\n"
           "  }).observe({ type: \"mark\" });\n"
           "})();\n";
}

std::expected<platform::WindowSpec, std::string> window_spec_for(const WindowConfig& config,
    const std::filesystem::path& app_data_dir)
{
    // The label is the key for listeners, events and guard records, so a window without one is
    // refused.
    if (config.label.empty())
        return std::unexpected("a window needs a label");
    platform::WindowSpec spec {
        .label = config.label,
        .url = config.url,
        .title = config.title,
        .width = static_cast<int>(config.width),
        .height = static_cast<int>(config.height),
        .min_width = static_cast<int>(config.min_width),
        .min_height = static_cast<int>(config.min_height),
        .center = config.center,
        .resizable = config.resizable,
        .drag_drop_enabled = config.drag_drop_enabled,
    };
    // An active profile returns from inside this block, so the private-browsing and identifier
    // settings below are not looked at.
    if (const auto* profile = release_qa::active_profile()) {
        // The profile's own persistent store, whatever the configuration says.
        spec.title = release_qa::main_window_title(*profile);
        auto paths = release_qa::webview_store_paths(profile->root / "webview", profile->webview_store_id);
        spec.store_data_dir = paths.data;
        spec.store_cache_dir = paths.cache;
        spec.main_frame_scripts.push_back(release_qa::renderer_probe_script(*profile));
        spec.navigation_guard = release_qa::main_window_navigation_allowed;
        return spec;
    }
    // Private browsing wins when an identifier is set as well. With neither, the settings name no
    // store of their own.
    if (config.incognito) {
        spec.ephemeral = true;
    } else if (config.data_store_identifier) {
        // Each identifier gets a folder named after its UUID, with data and cache side by side in
        // it. The parent folder is one of the entries that close_data_folder_to_others tightens.
        auto store = app_data_dir / "webview-stores" / release_qa::uuid_text(*config.data_store_identifier);
        spec.store_data_dir = store / "data";
        spec.store_cache_dir = store / "cache";
    }
    return spec;
}

void run_setup(const std::shared_ptr<SharedState>& state, ShellServices& services, const SetupData& data,
    const WindowCreator& create_window)
{
    auto fail = [&services](StageFailure failure) { startup_guard::report_setup_failure(services, failure.stage); };

    // "updater"
    if (data.register_updater) {
        // An empty function skips this stage; a registration that fails ends the setup before
        // anything on disk is touched here.
        if (auto registered = data.register_updater(); !registered)
            return fail({ "updater" });
    }
    // Disposal replaces all the later stages: no database is opened, no configured window is
    // created and no control channel is started.
    if (data.dispose_store)
        return start_store_disposal(services, create_window);

    // Comes before the database stage, so the folder is tightened before the database is opened.
    close_data_folder_to_others(data.app_data_dir);

    // "database-path", "database-open", then the handle for every command.
    if (auto opened = open_database(*state, data); !opened)
        return fail(opened.error());

    // Done before any window exists, so nothing that a page starts in this run is cleared away.
    clear_bridge_folder();

    // Windows are created in the order of the configuration, and the first failure ends the loop,
    // so later ones are not tried.
    for (const auto& window : data.windows) {
        if (!window.create)
            continue;
        if (auto created = create_one_window(state, services, data, window, create_window); !created)
            return fail(created.error());
    }
    // Reached only after each requested window has been created, so the channel does not start
    // after a failed stage.
    release_qa::start_control_channel(state, services);
}

}
