/*
 * Builds the list of operations that the window "main" may call. A static table holds operation
 * names under their group; main_window_capabilities walks it and turns each pair into one
 * CapabilityGrant, in table order. The table is constant after its first use, while the grants are
 * built afresh on each call, so a caller owns its copy. One operation also carries a list of
 * address patterns.
 */
#include <array>

#include "config/app_context.hpp"

namespace tavrin_vazi_lib {

namespace {

// The views refer to string literals, which last as long as the process, so a row owns no text. A
// view of a temporary string must not be put here.
struct GroupGrants {
    std::string_view group;
    std::vector<std::string_view> operations;
};

// Gives a reference to the one table, so callers must not expect a private copy; it stays valid
// until the process ends.
const std::array<GroupGrants, 14>& main_window_groups()
{
    // Built on the first call, with the thread-safe initialisation the language gives local
    // statics. The array size is part of the type: a fifteenth group does not compile until the 14
    // is raised here and in the return type. The same operation name may stand in several groups,
    // as "new" does under image, menu and tray, because the group becomes part of the final name.
    static const std::array<GroupGrants, 14> groups { {
        { "app", { "version", "name", "shell_version", "identifier", "bundle_type", "supports_multiple_windows",
                     "register_listener", "remove_listener" } },
        { "event", { "listen", "unlisten", "emit", "emit_to" } },
        { "image", { "new", "from_bytes", "from_path", "rgba", "size" } },
        { "menu", { "new", "create_default", "append", "prepend", "insert", "remove", "remove_at", "items", "get",
                      "popup", "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                      "set_as_help_menu_for_nsapp", "text", "set_text", "is_enabled", "set_enabled",
                      "set_accelerator", "is_checked", "set_checked", "set_icon" } },
        { "path", { "resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                      "is_absolute" } },
        { "resources", { "close" } },
        { "tray", { "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                      "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                      "set_show_menu_on_left_click" } },
        { "webview", { "get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools" } },
        { "window", { "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
                        "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
                        "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible",
                        "is_enabled", "title", "current_monitor", "primary_monitor", "monitor_from_point",
                        "available_monitors", "cursor_position", "theme", "is_always_on_top", "activity_name",
                        "scene_identifier", "internal_toggle_maximize", "destroy" } },
        { "dialog", { "message", "open", "save" } },
        { "notification", { "is_permission_granted", "request_permission", "notify", "show",
                              "register_action_types", "register_listener", "cancel", "get_pending",
                              "remove_active", "get_active", "check_permissions", "batch", "list_channels",
                              "delete_channel", "create_channel", "permission_state" } },
        { "opener", { "open_url", "reveal_item_in_dir" } },
        { "process", { "restart" } },
        { "updater", { "check", "download", "install", "download_and_install" } },
    } };
    return groups;
}

}

std::vector<CapabilityGrant> main_window_capabilities()
{
    std::vector<CapabilityGrant> grants;
    for (const auto& group : main_window_groups()) {
        for (auto operation : group.operations) {
            CapabilityGrant grant;
            // The group and the operation are joined by a bar: "app" and "version" give
            // "plugin:app|version". The comparison below relies on this exact spelling.
            grant.operation = "plugin:" + std::string(group.group) + "|" + std::string(operation);
            grant.windows = { "main" };
            // Only open_url gets patterns: mail, telephone and web addresses. If the group or
            // operation is renamed in the table, this comparison stops matching and the grant goes
            // out without its patterns.
            if (grant.operation == "plugin:opener|open_url")
                grant.allowed = { "mailto:*", "tel:*", "http://*", "https://*" };
            grants.push_back(std::move(grant));
        }
    }
    return grants;
}

}
