// The status-bar icon on libayatana-appindicator. With no status-bar host on the session
// bus the library falls back to an X11 status icon, or shows nothing; neither is an
// error for the application.

#include <map>
#include <memory>
#include <string>

#include <libayatana-appindicator/app-indicator.h>

#include "platform/linux/gtk_support.hpp"
#include "platform/tray_icon.hpp"

namespace tavrin_vazi_lib::platform {

namespace {

// The theme icon used when the bundle brings no image of its own.
constexpr const char* fallback_icon_name = "utilities-terminal";

// What one status-bar icon needs while it is shown. Menu items carry this struct's address as
// signal data, so it must stay at one place in memory until the menu is destroyed. The pointers in
// items are borrowed from the menu.
struct Icon {
    GObjectPtr<AppIndicator> indicator;
    GtkWidget* menu = nullptr;
    std::map<std::string, GtkWidget*, std::less<>> items;
    std::function<void(std::string_view)> on_menu;
};

void on_item_activate(GtkMenuItem* item, gpointer data)
{
    auto* icon = static_cast<Icon*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tavrin-item-id"));
    // The id is the copy that create() attached to the item; an empty on_menu makes the click do
    // nothing.
    if (id && icon->on_menu)
        icon->on_menu(id);
}

class AppIndicatorTray final : public TrayBackend {
public:
    std::expected<void, std::string> create(TrayIconSpec spec) override
    {
        // Returns false without a display, where gtk_init would end the process.
        if (!gtk_init_check(nullptr, nullptr))
            return std::unexpected("The status bar is not available: there is no display.");
        auto icon = std::make_unique<Icon>();
        icon->on_menu = std::move(spec.on_menu);
        std::string image = spec.image ? spec.image->string() : std::string(fallback_icon_name);
        AppIndicator* indicator = app_indicator_new(spec.id.c_str(), image.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!indicator)
            return std::unexpected("The status-bar icon could not be created.");
        icon->indicator.reset(indicator);
        icon->menu = gtk_menu_new();
        // Turns the new menu's floating reference into one held by Icon, which remove() releases.
        g_object_ref_sink(icon->menu);
        for (const auto& entry : spec.menu) {
            GtkWidget* item = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
            gtk_widget_set_sensitive(item, entry.enabled);
            if (!entry.separator) {
                // The item owns this copy of the id and frees it with g_free, so the id does not
                // depend on spec, which ends with this call.
                g_object_set_data_full(G_OBJECT(item), "tavrin-item-id", g_strdup(entry.id.c_str()), g_free);
                g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), icon.get());
                // Separators are left out, so set_item_text answers for them as for an unknown
                // item.
                icon->items[entry.id] = item;
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(icon->menu), item);
        }
        gtk_widget_show_all(icon->menu);
        app_indicator_set_menu(indicator, GTK_MENU(icon->menu));
        app_indicator_set_title(indicator, spec.tooltip.c_str());
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        // Moving the unique_ptr leaves the Icon at its address, so the pointer given to the signal
        // handlers stays valid.
        m_icons[spec.id] = std::move(icon);
        return {};
    }

    bool exists(std::string_view icon_id) const override { return m_icons.find(icon_id) != m_icons.end(); }

    void remove(std::string_view icon_id) override
    {
        auto found = m_icons.find(icon_id);
        if (found == m_icons.end())
            return;
        Icon& icon = *found->second;
        // Hides the icon, then drops the indicator, then the menu. Icon itself goes last, because
        // the items' handlers point to it until the menu is destroyed.
        app_indicator_set_status(icon.indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
        icon.indicator.reset();
        if (icon.menu) {
            gtk_widget_destroy(icon.menu);
            g_object_unref(icon.menu);
        }
        m_icons.erase(found);
    }

    std::expected<void, std::string> set_item_text(std::string_view icon_id, std::string_view item_id,
        std::string_view text) override
    {
        auto found = m_icons.find(icon_id);
        if (found == m_icons.end())
            return std::unexpected("The status-bar icon does not exist.");
        auto item = found->second->items.find(item_id);
        if (item == found->second->items.end())
            return std::unexpected("The status-bar menu item does not exist.");
        // GTK expects null-terminated text, which a string_view does not promise, hence the
        // temporary string.
        gtk_menu_item_set_label(GTK_MENU_ITEM(item->second), std::string(text).c_str());
        return {};
    }

    std::expected<void, std::string> set_tooltip(std::string_view icon_id, std::string_view text) override
    {
        auto found = m_icons.find(icon_id);
        if (found == m_icons.end())
            return std::unexpected("The status-bar icon does not exist.");
        // The tooltip text is shown as the indicator's title, just as create() does.
        app_indicator_set_title(found->second->indicator.get(), std::string(text).c_str());
        return {};
    }

private:
    // std::less<> allows lookups by string_view without building a string for the key.
    std::map<std::string, std::unique_ptr<Icon>, std::less<>> m_icons;
};

// Not owned: whoever sets it keeps it alive while it is in use. Null selects the AppIndicator
// backend.
TrayBackend* replacement = nullptr;

}

TrayBackend& tray_backend()
{
    if (replacement)
        return *replacement;
    // Constructed only when first needed, so a replacement set beforehand keeps it from being
    // built.
    static AppIndicatorTray system;
    return system;
}

void set_tray_backend(TrayBackend* backend)
{
    // Icons already created stay with the backend that made them; nothing is carried over.
    replacement = backend;
}

bool present_window(std::string_view label)
{
    GtkWindow* window = parent_window(label);
    if (!window)
        return false;
    // Covers a minimised, a hidden and a covered window in turn.
    gtk_window_deiconify(window);
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(window);
    return true;
}

}
