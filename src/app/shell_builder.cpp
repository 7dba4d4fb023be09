#include "app/shell_builder.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <nlohmann/json.hpp>

#include "app/all_commands.hpp"
#include "app/desktop_shell_services.hpp"
#include "app/dialog_queue.hpp"
#include "app/entry.hpp"
#include "app/exit_events.hpp"
#include "app/initial_state.hpp"
#include "app/request_routing.hpp"
#include "app/setup.hpp"
#include "app/shell.hpp"
#include "app/test_service_endpoints.hpp"
#include "config/app_context.hpp"
#include "config/asset_scope.hpp"
#include "desktop/spelling/spelling_defaults.hpp"
#include "desktop/updater/plugin.hpp"
#include "ipc/bridge_script.hpp"
#include "ipc/command_handler.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/event_hub.hpp"
#include "ipc/shared_state.hpp"
#include "ipc/shell_plugins.hpp"
#include "ipc/shell_services.hpp"
#include "ipc/window_listeners.hpp"
#include "platform/desktop_shell.hpp"
#include "release_qa/command_gate.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib {

using nlohmann::json;

namespace {

/// Start-up allocates and frees a good deal (the page's first requests, the configuration, the
/// first checks), and glibc keeps the freed pages in every thread's arena. Once the work begun
/// at start has settled they are handed back, so an idle application does not carry them.
constexpr auto start_up_settled = std::chrono::seconds(5);

void return_start_up_memory(ShellServices& services)
{
#if defined(__GLIBC__)
    services.after(start_up_settled, [] { malloc_trim(0); });
#else
    (void)services;
#endif
}

/// Set only by tests: lets WebKit's WebDriver drive the application's window.
constexpr const char* automation_variable = "TAVRIN_TEST_AUTOMATION";
/// Under test automation only: a file that receives the name of each shutdown step.
constexpr const char* shutdown_log_variable = "TAVRIN_TEST_SHUTDOWN_LOG";
/// Under test automation only: a file of answers for the open and save dialogs.
constexpr const char* dialog_queue_variable = "TAVRIN_TEST_DIALOG_QUEUE";

void record_shutdown_steps(const char* path)
{
    set_shutdown_observer([file = std::string(path)](std::string_view step) {
        if (std::FILE* log = std::fopen(file.c_str(), "a")) {
            std::fprintf(log, "%.*s\n", static_cast<int>(step.size()), step.data());
            std::fclose(log);
        }
    });
}

bool on_window_event(Shell& shell, const platform::WindowEvent& event)
{
    using Kind = platform::WindowEventKind;
    auto position = [&] { return json { { "x", event.x }, { "y", event.y } }; };
    switch (event.kind) {
    case Kind::CloseRequested: {
        // The close guard numbers the request first, so the page's claim finds it.
        bool held = dispatch_window_signal(event.label, WindowSignal::CloseRequested);
        // A page that listens for the close request decides itself; it closes the window
        // with a destroy call when it is done.
        if (shell.events->has_listener(event.label, "tavrin://close-requested")) {
            shell.events->emit_to(event.label, "tavrin://close-requested", json(nullptr));
            return true;
        }
        return held;
    }
    case Kind::WebProcessTerminated:
        dispatch_window_signal(event.label, WindowSignal::DisplayStopped);
        return false;
    case Kind::Destroyed:
        dispatch_window_signal(event.label, WindowSignal::Destroyed);
        handle_window_destroyed(*shell.state, event.label);
        shell.events->forget_window(event.label);
        shell.events->emit("tavrin://destroyed", json { { "label", event.label } });
        return false;
    case Kind::DragEnter:
        shell.events->emit_to(event.label, "tavrin://drag-enter", json { { "paths", event.paths }, { "position", position() } });
        return false;
    case Kind::DragOver:
        shell.events->emit_to(event.label, "tavrin://drag-over", json { { "position", position() } });
        return false;
    case Kind::DragDrop:
        shell.events->emit_to(event.label, "tavrin://drag-drop", json { { "paths", event.paths }, { "position", position() } });
        return false;
    case Kind::DragLeave:
        shell.events->emit_to(event.label, "tavrin://drag-leave", json(nullptr));
        return false;
    }
    return false;
}

}

std::expected<void, std::string> build_and_run_shell(AppContext context, bool dispose_store)
{
    auto shell = std::make_unique<Shell>();
    bool release_qa = release_qa::is_active();
    auto app_data = release_qa::app_data_dir();
    if (!app_data)
        return std::unexpected(app_data.error());

    // 1. Release-QA restrictions replace the grants and the asset scope.
    if (release_qa) {
        context.capabilities = release_qa_capabilities();
        const auto& root = release_qa::active_profile()->root;
        context.asset_scope = { (root / "app-data/pasted-images/**").string(), (root / "app-data/message-images/**").string() };
    }
    for (const auto& folder : set_asset_scope_folders(asset_scope_folders(context.asset_scope, *app_data)))
        std::fprintf(stderr, "asset scope: %s is not a real folder; it grants nothing\n", folder.c_str());

    // 2. The windows are the setup step's to create; the shell opens none by itself.
    for (auto& window : context.windows) {
        if (window.create)
            shell->windows.push_back(window);
        window.create = false;
    }
    shell->dispose_store = dispose_store;
    shell->context = std::move(context);

    // 3. Shared state, commands, events and the shell's own operations.
    shell->state = std::make_shared<SharedState>();
    register_test_service_endpoints(*shell->state);
    register_initial_state(*shell->state);
    auto registry = std::make_shared<CommandRegistry>();
    register_all_commands(*registry);
    shell->commands = std::make_unique<CommandHandler>(shell->state, registry,
        release_qa ? CommandGate(release_qa_gate_answer) : CommandGate());
    shell->events = std::make_unique<EventHub>(
        [](std::string label, std::string item, std::function<void()> taken) {
            platform::deliver_to_page(std::move(label), std::move(item), std::move(taken));
        },
        EventHub::default_backlog_limit);
    set_event_hub(shell->events.get());
    ShellIdentity identity { shell->context.product_name, shell->context.version, shell->context.identifier,
        [](std::string_view kind) -> std::optional<std::filesystem::path> {
            auto folder = kind == "home" ? release_qa::home_dir() : release_qa::app_data_dir();
            if (!folder)
                return std::nullopt;
            return *folder;
        } };
    shell->plugins = std::make_unique<ShellPlugins>(std::move(identity), shell->context.capabilities, *shell->events);
    shell->services = make_desktop_shell_services(shell->state);
    set_shell_services(shell->services.get());

    // 4. Build.
    Shell& built = *shell;
    platform::ShellOptions options;
    options.application_name = built.context.product_name;
    options.application_version = built.context.version;
    options.web_data_dir = *app_data / "webview";
    options.web_cache_dir = *app_data / "webview" / "cache";
    const char* automation = std::getenv(automation_variable);
    options.automation = automation && std::string_view(automation) == "1";
    built.automation = options.automation;
    // The sealed profile refuses the notification and dialog commands; the page's own
    // Notification interface, script boxes, file choosers and print dialog must not reach
    // the desktop either.
    options.web_notifications = !release_qa;
    options.page_dialogs = !release_qa;
    if (built.automation)
        options.test_page_proxy = test_page_proxy(pricing_catalogue_base());
    auto spelling = spelling::spelling_defaults();
    options.spell_checking = { spelling.continuous_spell_checking, std::move(spelling.languages) };
    if (const char* shutdown_log = std::getenv(shutdown_log_variable); built.automation && shutdown_log)
        record_shutdown_steps(shutdown_log);
    if (const char* queue = std::getenv(dialog_queue_variable); built.automation && queue && *queue) {
        built.plugins->answer_file_dialogs(
            [dialogs = std::make_shared<DialogQueue>(queue)](bool) { return dialogs->next(); });
    }
    options.page_resolver = [&built](std::string_view path) { return on_page_request(built, path); };
    options.asset_resolver = on_asset_request;
    options.ipc_handler = [&built](platform::IpcRequest request, platform::IpcReply reply) {
        on_command(built, std::move(request), std::move(reply));
    };
    options.window_event_handler = [&built](const platform::WindowEvent& event) { return on_window_event(built, event); };
    options.initialization_script = bridge_script;
    options.open_external = [](std::string_view url) { (void)platform::open_url(url); };
    char program[] = "tavrin-zedi";
    char* argv[] = { program, nullptr };
    if (auto initialized = platform::initialize(std::move(options), 1, argv); !initialized) {
        set_event_hub(nullptr);
        set_shell_services(nullptr);
        return std::unexpected(initialized.error());
    }
    // From here the shell lives as long as the process.
    shell.release();

    // 5. Run the loop; the setup step runs once it is ready.
    SetupData setup { built.windows, built.dispose_store, {}, {}, *app_data, built.automation };
    // The setup step's first stage registers the updater plug-in.
    setup.register_updater = [&built] {
        auto settings = updater::settings_from(built.context);
        apply_test_update_feed(settings);
        return updater::register_updater(*built.plugins, std::move(settings));
    };
    platform::run_on_main_thread([&built, setup = std::move(setup)] {
        run_setup(built.state, *built.services, setup, platform::create_window);
        return_start_up_memory(*built.services);
    });
    int status = platform::run([&built](platform::RunEvent& event) { handle_run_event(*built.state, *built.services, event); });
    std::fflush(stdout);
    std::exit(status);
}

}
