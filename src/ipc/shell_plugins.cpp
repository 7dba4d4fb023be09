#include "ipc/shell_plugins.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "ipc/event_hub.hpp"
#include "platform/desktop_shell.hpp"

namespace tavrin_vazi_lib {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string not_found(std::string_view operation)
{
    return fmt::format("Command {} not found", operation);
}

std::string string_argument(const json& arguments, std::string_view key)
{
    auto found = arguments.find(std::string(key));
    if (found == arguments.end() || !found->is_string())
        return {};
    return found->get<std::string>();
}

json position(int x, int y)
{
    return json { { "x", x }, { "y", y } };
}

json size(int width, int height)
{
    return json { { "width", width }, { "height", height } };
}

json monitor_json(const platform::Monitor& monitor)
{
    return json {
        { "name", monitor.name.empty() ? json(nullptr) : json(monitor.name) },
        { "position", position(monitor.x, monitor.y) },
        { "size", size(monitor.width, monitor.height) },
        { "workArea", { { "position", position(monitor.work_x, monitor.work_y) },
                          { "size", size(monitor.work_width, monitor.work_height) } } },
        { "scaleFactor", monitor.scale_factor },
    };
}

std::expected<json, std::string> window_query(std::string_view name, const platform::WindowInfo& info)
{
    if (name == "scale_factor")
        return json(info.scale_factor);
    if (name == "inner_position")
        return position(info.inner_x, info.inner_y);
    if (name == "outer_position")
        return position(info.outer_x, info.outer_y);
    if (name == "inner_size")
        return size(info.inner_width, info.inner_height);
    if (name == "outer_size")
        return size(info.outer_width, info.outer_height);
    if (name == "is_fullscreen")
        return json(info.fullscreen);
    if (name == "is_minimized")
        return json(info.minimized);
    if (name == "is_maximized")
        return json(info.maximized);
    if (name == "is_focused")
        return json(info.focused);
    if (name == "is_decorated")
        return json(info.decorated);
    if (name == "is_resizable" || name == "is_maximizable")
        return json(info.resizable);
    if (name == "is_minimizable" || name == "is_closable")
        return json(true);
    if (name == "is_visible")
        return json(info.visible);
    if (name == "is_enabled")
        return json(info.enabled);
    if (name == "is_always_on_top")
        return json(info.always_on_top);
    if (name == "title")
        return json(info.title);
    if (name == "theme")
        return json(info.dark_theme ? "dark" : "light");
    if (name == "current_monitor")
        return info.monitor ? monitor_json(*info.monitor) : json(nullptr);
    if (name == "activity_name" || name == "scene_identifier")
        return json(nullptr);
    return std::unexpected(not_found(fmt::format("plugin:window|{}", name)));
}

std::optional<fs::path> special_directory(const ShellIdentity& identity, std::string_view name)
{
    if (name == "home" || name == "appData" || name == "appLocalData")
        return identity.own_folder ? identity.own_folder(name) : std::nullopt;
    return platform::user_directory(name);
}

std::expected<json, std::string> path_operation(const ShellIdentity& identity, std::string_view name, const json& arguments)
{
    auto path = fs::path(string_argument(arguments, "path"));
    if (name == "resolve_directory") {
        auto directory = special_directory(identity, string_argument(arguments, "directory"));
        if (!directory)
            return std::unexpected("That folder is not known on this system.");
        std::string below = string_argument(arguments, "path");
        return json((below.empty() ? *directory : *directory / below).string());
    }
    if (name == "join" || name == "resolve") {
        fs::path joined;
        if (arguments.contains("paths") && arguments["paths"].is_array()) {
            for (const auto& part : arguments["paths"]) {
                if (part.is_string())
                    joined /= part.get<std::string>();
            }
        }
        if (name == "resolve" && !joined.is_absolute()) {
            std::error_code error;
            joined = fs::current_path(error) / joined;
        }
        return json(name == "resolve" ? joined.lexically_normal().string() : joined.string());
    }
    if (name == "normalize")
        return json(path.lexically_normal().string());
    if (name == "dirname")
        return json(path.parent_path().string());
    if (name == "extname") {
        auto extension = path.extension().string();
        return json(extension.empty() ? extension : extension.substr(1));
    }
    if (name == "basename") {
        std::string base = path.filename().string();
        std::string ext = string_argument(arguments, "ext");
        if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext))
            base.resize(base.size() - ext.size());
        return json(base);
    }
    if (name == "is_absolute")
        return json(path.is_absolute());
    return std::unexpected(not_found(fmt::format("plugin:path|{}", name)));
}

platform::FileDialogOptions file_dialog_options(const json& arguments, bool save, const std::string& window_label)
{
    platform::FileDialogOptions options;
    options.save = save;
    options.parent_label = window_label;
    const json& given = arguments.contains("options") && arguments["options"].is_object() ? arguments["options"] : arguments;
    options.title = string_argument(given, "title");
    options.default_path = string_argument(given, "defaultPath");
    options.multiple = given.value("multiple", false);
    options.directory = given.value("directory", false);
    if (given.contains("filters") && given["filters"].is_array()) {
        for (const auto& filter : given["filters"]) {
            if (!filter.is_object())
                continue;
            platform::FileFilter entry { string_argument(filter, "name"), {} };
            if (filter.contains("extensions") && filter["extensions"].is_array()) {
                for (const auto& extension : filter["extensions"]) {
                    if (extension.is_string())
                        entry.extensions.push_back(extension.get<std::string>());
                }
            }
            options.filters.push_back(std::move(entry));
        }
    }
    return options;
}

}

std::uint32_t ResourceTable::add(std::shared_ptr<void> resource)
{
    std::lock_guard lock(m_mutex);
    std::uint32_t id = m_next++;
    m_resources.emplace(id, std::move(resource));
    return id;
}

bool ResourceTable::close(std::uint32_t id)
{
    std::lock_guard lock(m_mutex);
    return m_resources.erase(id) > 0;
}

std::shared_ptr<void> ResourceTable::get(std::uint32_t id) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_resources.find(id);
    return found == m_resources.end() ? nullptr : found->second;
}

ResourceTable& resource_table()
{
    static ResourceTable table;
    return table;
}

bool glob_match(std::string_view pattern, std::string_view text)
{
    // Iterative matching with backtracking to the last "*".
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::expected<void, std::string> check_capability(const std::vector<CapabilityGrant>& grants,
    std::string_view operation, std::string_view window_label, const json& arguments)
{
    for (const auto& grant : grants) {
        if (grant.operation != operation)
            continue;
        bool window_matches = false;
        for (const auto& pattern : grant.windows)
            window_matches = window_matches || glob_match(pattern, window_label);
        if (!window_matches)
            continue;
        if (!grant.allowed.empty()) {
            std::string url = string_argument(arguments, "url");
            bool allowed = false;
            for (const auto& pattern : grant.allowed)
                allowed = allowed || glob_match(pattern, url);
            if (!allowed)
                return std::unexpected(fmt::format("Not allowed to open url {}{}", url, ""));
        }
        return {};
    }
    return std::unexpected(fmt::format("Command {} not allowed by ACL", operation));
}

ShellPlugins::ShellPlugins(ShellIdentity identity, std::vector<CapabilityGrant> grants, EventHub& events)
    : m_identity(std::move(identity))
    , m_grants(std::move(grants))
    , m_events(events)
{
}

void ShellPlugins::add_group(std::string group, GroupHandler handler)
{
    m_groups[std::move(group)] = std::move(handler);
}

void ShellPlugins::handle(const std::string& operation, const std::string& window_label, const json& arguments,
    Reply reply)
{
    if (auto allowed = check_capability(m_grants, operation, window_label, arguments); !allowed) {
        reply(std::unexpected(allowed.error()));
        return;
    }
    std::string_view rest = std::string_view(operation).substr(std::string_view("plugin:").size());
    auto bar = rest.find('|');
    std::string_view group = rest.substr(0, bar);
    std::string_view name = rest.substr(bar + 1);

    if (auto added = m_groups.find(group); added != m_groups.end()) {
        added->second(name, window_label, arguments, std::move(reply));
        return;
    }
    // Native dialogs answer later, on the main thread.
    if (group == "dialog" && (name == "open" || name == "save")) {
        bool save = name == "save";
        auto options = file_dialog_options(arguments, save, window_label);
        bool multiple = options.multiple && !save;
        platform::show_file_dialog(std::move(options),
            [reply = std::move(reply), multiple](std::optional<std::vector<std::string>> chosen) {
                if (!chosen || chosen->empty())
                    reply(json(nullptr));
                else if (multiple)
                    reply(json(*chosen));
                else
                    reply(json(chosen->front()));
            });
        return;
    }
    if (group == "dialog" && name == "message") {
        std::vector<std::string> buttons;
        std::string ok = string_argument(arguments, "okButtonLabel");
        std::string cancel = string_argument(arguments, "cancelButtonLabel");
        if (!cancel.empty())
            buttons.push_back(cancel);
        buttons.push_back(ok.empty() ? "OK" : ok);
        bool has_cancel = !cancel.empty();
        platform::show_message_dialog(window_label, string_argument(arguments, "title"),
            string_argument(arguments, "message"), string_argument(arguments, "kind"), std::move(buttons),
            [reply = std::move(reply), has_cancel](std::optional<std::size_t> chosen) {
                bool confirmed = chosen && *chosen == (has_cancel ? 1u : 0u);
                reply(json(confirmed));
            });
        return;
    }
    reply(run_now(group, name, window_label, arguments));
}

std::expected<json, std::string> ShellPlugins::run_now(std::string_view group, std::string_view name,
    const std::string& window_label, const json& arguments)
{
    std::string operation = fmt::format("plugin:{}|{}", group, name);
    if (group == "event") {
        std::string event = string_argument(arguments, "event");
        if (event.empty())
            return std::unexpected("An event name is required.");
        if (name == "listen") {
            EventTarget target;
            if (arguments.contains("target") && arguments["target"].is_object()) {
                std::string kind = string_argument(arguments["target"], "kind");
                if (kind != "Any" && !kind.empty()) {
                    target.kind = EventTarget::Kind::Label;
                    target.label = string_argument(arguments["target"], "label");
                }
            }
            auto handler = arguments.value("handler", json(nullptr));
            if (!handler.is_number_unsigned())
                return std::unexpected("A listener needs a handler.");
            return json(m_events.listen(window_label, event, target, handler.get<std::uint32_t>()));
        }
        if (name == "unlisten") {
            auto id = arguments.value("eventId", json(nullptr));
            if (id.is_number_unsigned())
                m_events.unlisten(window_label, event, id.get<std::uint32_t>());
            return json(nullptr);
        }
        json payload = arguments.value("payload", json(nullptr));
        if (name == "emit") {
            m_events.emit(event, payload);
            return json(nullptr);
        }
        if (name == "emit_to") {
            std::string label;
            if (arguments.contains("target") && arguments["target"].is_object())
                label = string_argument(arguments["target"], "label");
            else
                label = string_argument(arguments, "target");
            m_events.emit_to(label, event, payload);
            return json(nullptr);
        }
    }
    if (group == "app") {
        if (name == "version")
            return json(m_identity.version);
        if (name == "name")
            return json(m_identity.product_name);
        if (name == "shell_version")
            return json(platform::engine_version());
        if (name == "identifier")
            return json(m_identity.identifier);
        if (name == "bundle_type")
            return json("deb");
        if (name == "supports_multiple_windows")
            return json(true);
        if (name == "register_listener" || name == "remove_listener")
            return json(nullptr);
    }
    if (group == "window") {
        std::string label = string_argument(arguments, "label");
        if (label.empty())
            label = window_label;
        if (name == "get_all_windows")
            return json(platform::window_labels());
        if (name == "available_monitors") {
            json list = json::array();
            for (const auto& monitor : platform::monitors())
                list.push_back(monitor_json(monitor));
            return list;
        }
        if (name == "primary_monitor" || name == "monitor_from_point") {
            auto monitor = platform::primary_monitor();
            return monitor ? monitor_json(*monitor) : json(nullptr);
        }
        if (name == "cursor_position") {
            auto [x, y] = platform::cursor_position();
            return position(x, y);
        }
        if (name == "close") {
            if (!platform::request_close(label))
                return std::unexpected(fmt::format("window not found: {}", label));
            return json(nullptr);
        }
        if (name == "destroy") {
            // Destroying from inside the window's own call would pull the web view away
            // under the request being answered; it happens right after.
            platform::run_on_main_thread([label] { platform::destroy_window(label); });
            return json(nullptr);
        }
        if (name == "internal_toggle_maximize") {
            platform::toggle_maximize(label);
            return json(nullptr);
        }
        auto info = platform::window_info(label);
        if (!info)
            return std::unexpected(fmt::format("window not found: {}", label));
        return window_query(name, *info);
    }
    if (group == "webview") {
        if (name == "get_all_webviews") {
            json list = json::array();
            for (const auto& label : platform::window_labels())
                list.push_back(json { { "windowLabel", label }, { "label", label } });
            return list;
        }
        auto info = platform::window_info(window_label);
        if (!info)
            return std::unexpected(fmt::format("webview not found: {}", window_label));
        if (name == "webview_position")
            return position(0, 0);
        if (name == "webview_size")
            return size(info->inner_width, info->inner_height);
        if (name == "internal_toggle_devtools")
            return json(nullptr);
    }
    if (group == "path")
        return path_operation(m_identity, name, arguments);
    if (group == "opener") {
        if (name == "open_url") {
            auto opened = platform::open_url(string_argument(arguments, "url"));
            if (!opened)
                return std::unexpected(fmt::format("Could not open the link: {}", opened.error()));
            return json(nullptr);
        }
        if (name == "reveal_item_in_dir") {
            std::vector<std::string> paths;
            if (arguments.contains("paths") && arguments["paths"].is_array()) {
                for (const auto& path : arguments["paths"]) {
                    if (path.is_string())
                        paths.push_back(path.get<std::string>());
                }
            } else if (auto path = string_argument(arguments, "path"); !path.empty()) {
                paths.push_back(path);
            }
            for (const auto& path : paths) {
                auto revealed = platform::reveal_item(path);
                if (!revealed)
                    return std::unexpected(fmt::format("Could not show {} in its folder: {}", path, revealed.error()));
            }
            return json(nullptr);
        }
    }
    if (group == "notification") {
        if (name == "is_permission_granted")
            return json(true);
        if (name == "request_permission" || name == "permission_state")
            return json("granted");
        if (name == "check_permissions")
            return json { { "display", "granted" } };
        if (name == "notify" || name == "show") {
            const json& options = arguments.contains("options") && arguments["options"].is_object() ? arguments["options"] : arguments;
            auto shown = platform::notify(string_argument(options, "title"), string_argument(options, "body"));
            if (!shown)
                return std::unexpected(fmt::format("Could not show the notification: {}", shown.error()));
            return json(nullptr);
        }
        if (name == "get_pending" || name == "get_active" || name == "list_channels")
            return json::array();
        return json(nullptr);
    }
    if (group == "process" && name == "restart") {
        platform::exit(0);
        auto restarted = platform::restart_process();
        return std::unexpected(restarted ? std::string("Could not restart.") : restarted.error());
    }
    if (group == "resources" && name == "close") {
        auto id = arguments.value("rid", json(nullptr));
        if (!id.is_number_unsigned() || !resource_table().close(id.get<std::uint32_t>()))
            return std::unexpected("The resource is not open.");
        return json(nullptr);
    }
    return std::unexpected(not_found(operation));
}

}
