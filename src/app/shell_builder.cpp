#include "app/all_commands.hpp"
#include "app/initial_state.hpp"
#include "app/shell_builder.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config/asset_scope.hpp"
#include "ipc/bridge_script.hpp"
#include "ipc/command_channel.hpp"
#include "ipc/command_handler.hpp"
#include "ipc/command_registry.hpp"
#include "app/entry.hpp"
#include "app/desktop_shell_services.hpp"
#include "ipc/event_hub.hpp"
#include "app/exit_events.hpp"
#include "config/page_scheme.hpp"
#include "base/random_token.hpp"
#include "runtimes/common/runtime_versions.hpp"
#include "app/setup.hpp"
#include "ipc/shared_state.hpp"
#include "ipc/shell_plugins.hpp"
#include "ipc/shell_services.hpp"
#include "ipc/window_listeners.hpp"
#include "platform/desktop_shell.hpp"
#include "release_qa/command_gate.hpp"
#include "release_qa/release_qa.hpp"
#include "desktop/updater/plugin.hpp"

namespace tavrin_vazi_lib {

using nlohmann::json;

namespace {

/// Set only by tests: lets WebKit's WebDriver drive the application's window.
constexpr const char* automation_variable = "TAVRIN_TEST_AUTOMATION";
/// Under test automation only: a file that receives the name of each shutdown step.
constexpr const char* shutdown_log_variable = "TAVRIN_TEST_SHUTDOWN_LOG";

void record_shutdown_steps(const char* path)
{
    set_shutdown_observer([file = std::string(path)](std::string_view step) {
        if (std::FILE* log = std::fopen(file.c_str(), "a")) {
            std::fprintf(log, "%.*s\n", static_cast<int>(step.size()), step.data());
            std::fclose(log);
        }
    });
}

struct Shell {
    bool automation = false;
    AppContext context;
    std::vector<WindowConfig> windows;
    bool dispose_store = false;
    std::shared_ptr<SharedState> state;
    std::unique_ptr<CommandHandler> commands;
    std::unique_ptr<EventHub> events;
    std::unique_ptr<ShellPlugins> plugins;
    std::unique_ptr<ShellServices> services;
};

std::string json_text(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void answer(platform::IpcReply& reply, CommandResult result)
{
    if (!result) {
        reply.error(json_text(json(result.error())));
        return;
    }
    if (auto* value = std::get_if<json>(&*result))
        reply.json(json_text(*value));
    else if (auto* text = std::get_if<JsonText>(&*result))
        reply.json(std::move(text->text));
    else
        reply.bytes(std::move(std::get<RawBytes>(*result).bytes));
}

// Under test automation only: calls that exercise the channel's carriage of raw bodies,
// raw-byte answers, errors, off-thread event emission and out-of-order channel messages
// without depending on any application command.
bool run_automation_probe(platform::IpcRequest& request, CommandResponder& responder)
{
    std::string_view name = request.command;
    if (!name.starts_with("__automation_"))
        return false;
    std::string_view body(reinterpret_cast<const char*>(request.body.data()), request.body.size());
    auto arguments = json::parse(body, nullptr, false);
    if (name == "__automation_echo_raw") {
        RawBody raw { std::move(request.body), std::move(request.headers) };
        json headers = json::object();
        for (std::string_view header : { "Tavrin-Transcription-Id", "Tavrin-Audio-Sequence", "Tavrin-Audio-Commit" })
            headers[std::string(header)] = raw.header(header) ? json(std::string(*raw.header(header))) : json(nullptr);
        std::uint64_t sum = 0;
        for (auto byte : raw.bytes)
            sum += byte;
        responder.respond(json { { "length", raw.bytes.size() }, { "sum", sum }, { "headers", headers } });
    } else if (name == "__automation_bytes") {
        std::vector<std::uint8_t> bytes(arguments.value("length", 0u));
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i % 251);
        responder.respond(RawBytes { std::move(bytes) });
    } else if (name == "__automation_error") {
        responder.respond(std::unexpected(arguments.value("message", std::string("failed"))));
    } else if (name == "__automation_emit") {
        // From another thread, as provider readers emit.
        std::string event = arguments.value("event", std::string("automation"));
        unsigned count = arguments.value("count", 0u);
        std::size_t size = arguments.value("size", 0u);
        auto task = [event, count, size, responder = std::move(responder)]() mutable {
            std::string filler(size, 'x');
            for (unsigned i = 0; i < count; ++i)
                emit_event(event, json { { "index", i }, { "filler", filler } });
            responder.respond(json(count));
        };
        std::thread(std::move(task)).detach();
    } else if (name == "__automation_channel") {
        auto channel = Channel::from_argument(arguments.value("channel", json(nullptr)), request.window_label);
        if (!channel) {
            responder.respond(std::unexpected("no channel"));
            return true;
        }
        for (const auto& index : arguments.value("order", json::array())) {
            json data { { "index", index }, { "message", index } };
            event_hub()->deliver(request.window_label,
                json_text(json { { "kind", "callback" }, { "id", channel->id() }, { "data", data } }));
        }
        responder.respond(json(nullptr));
    } else if (name == "__automation_process_id") {
        // Lets the test end the application it drove, whatever the driver does.
        responder.respond(json(static_cast<long long>(::getpid())));
    } else if (name == "__automation_close_request") {
        // As the window's close button would.
        std::string label = request.window_label;
        platform::run_on_main_thread([label] { platform::request_close(label); });
        responder.respond(json(nullptr));
    } else {
        responder.respond(std::unexpected(command_not_found_message(name)));
    }
    return true;
}

void on_command(Shell& shell, platform::IpcRequest request, platform::IpcReply reply)
{
    std::string_view body(reinterpret_cast<const char*>(request.body.data()), request.body.size());
    if (shell.automation && request.command.starts_with("__automation_")) {
        auto shared_reply = std::make_shared<platform::IpcReply>(std::move(reply));
        CommandResponder responder([shared_reply](CommandResult result) { answer(*shared_reply, std::move(result)); });
        run_automation_probe(request, responder);
        return;
    }
    if (request.command.starts_with("plugin:")) {
        auto arguments = body.empty() ? json::object() : parse_arguments(request.command, body);
        if (!arguments) {
            reply.error(json_text(json(arguments.error())));
            return;
        }
        auto shared_reply = std::make_shared<platform::IpcReply>(std::move(reply));
        shell.plugins->handle(request.command, request.window_label, *arguments,
            [shared_reply](std::expected<json, std::string> result) {
                if (result)
                    shared_reply->json(json_text(*result));
                else
                    shared_reply->error(json_text(json(result.error())));
            });
        return;
    }

    auto call = command_call_from_request(std::move(request.command), std::move(request.window_label),
        std::move(request.body), std::move(request.headers));
    if (!call) {
        reply.error(json_text(json(call.error())));
        return;
    }
    // The answer may come from a task on another thread; the reply carries it back to
    // the main thread, where the request is finished.
    auto shared_reply = std::make_shared<platform::IpcReply>(std::move(reply));
    call->responder = CommandResponder([shared_reply](CommandResult result) { answer(*shared_reply, std::move(result)); });
    shell.commands->handle_or_not_found(std::move(*call));
}

platform::SchemeResponse on_page_request(const Shell& shell, std::string_view path)
{
    // Under test automation the benchmark reads when the page's first script was asked for.
    static bool first_script_seen = false;
    if (shell.automation && path == "/bootstrap.js" && !std::exchange(first_script_seen, true)) {
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
        std::fprintf(stderr, "tavrin.automation first-script unix_ms=%lld\n", static_cast<long long>(now.count()));
    }
    auto nonce = random_hex_token();
    auto page = answer_page_request(shell.context, path, nonce ? *nonce : std::string {});
    if (!page) {
        std::string text = page.error();
        return { 404, "text/plain", std::vector<std::uint8_t>(text.begin(), text.end()), {} };
    }
    platform::SchemeResponse response { 200, page->content_type, std::move(page->body), {} };
    if (!page->content_security_policy.empty())
        response.headers.emplace_back("Content-Security-Policy", page->content_security_policy);
    return response;
}

platform::SchemeResponse on_asset_request(std::string_view path)
{
    auto resolved = asset_scope().resolve(path);
    auto text_response = [](int status, const std::string& text) {
        return platform::SchemeResponse { status, "text/plain", std::vector<std::uint8_t>(text.begin(), text.end()), {} };
    };
    if (!resolved) {
        int status = resolved.error().kind == AssetRefusal::Kind::NotFound ? 404 : 403;
        return text_response(status, resolved.error().message);
    }
    std::FILE* file = std::fopen(resolved->c_str(), "rb");
    if (!file)
        return text_response(404, "asset not found: " + resolved->string());
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    for (std::size_t read; (read = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + read);
    std::fclose(file);
    std::string type = content_type_for(resolved->string(), bytes);
    return { 200, type, std::move(bytes), {} };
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
    set_asset_scope_folders(asset_scope_folders(context.asset_scope, *app_data));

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
    register_initial_state(*shell->state);
    auto registry = std::make_shared<CommandRegistry>();
    register_all_commands(*registry);
    shell->commands = std::make_unique<CommandHandler>(shell->state, registry,
        release_qa ? CommandGate(release_qa_gate_answer) : CommandGate());
    shell->events = std::make_unique<EventHub>(
        [](std::string label, std::string item) { platform::deliver_to_page(std::move(label), std::move(item)); });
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
    // Notification interface and alert and confirmation boxes must not reach the desktop either.
    options.web_notifications = !release_qa;
    options.page_dialogs = !release_qa;
    if (const char* shutdown_log = std::getenv(shutdown_log_variable); built.automation && shutdown_log)
        record_shutdown_steps(shutdown_log);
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
    SetupData setup { built.windows, built.dispose_store, {}, {}, *app_data };
    // The setup step's first stage registers the updater plug-in.
    setup.register_updater = [&built] { return updater::register_updater(*built.plugins, built.context); };
    platform::run_on_main_thread([&built, setup = std::move(setup)] {
        run_setup(built.state, *built.services, setup, platform::create_window);
    });
    int status = platform::run([&built](platform::RunEvent& event) { handle_run_event(*built.state, *built.services, event); });
    std::fflush(stdout);
    std::exit(status);
}

}
