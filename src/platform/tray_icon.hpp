#pragma once

// Status-bar icons with a menu. The Linux backend is libayatana-appindicator
// (src/platform/linux/tray_appindicator.cpp); tests put a fake in its place.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_vazi_lib::platform {

/// One entry of an icon's menu; a separator has no id or text.
struct TrayMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    bool separator = false;
};

struct TrayIconSpec {
    std::string id;
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
    /// The icon's image file; none leaves the platform's look.
    std::optional<std::filesystem::path> image;
    /// Called on the main thread with the id of the chosen menu item.
    std::function<void(std::string_view item_id)> on_menu;
};

/// The icons of the process by id. Every call runs on the main thread.
class TrayBackend {
public:
    virtual ~TrayBackend() = default;
    /// Creates the icon; an icon with the same id is replaced.
    virtual std::expected<void, std::string> create(TrayIconSpec spec) = 0;
    virtual bool exists(std::string_view icon_id) const = 0;
    /// Removing an icon that does not exist does nothing.
    virtual void remove(std::string_view icon_id) = 0;
    virtual std::expected<void, std::string> set_item_text(std::string_view icon_id, std::string_view item_id,
        std::string_view text) = 0;
    virtual std::expected<void, std::string> set_tooltip(std::string_view icon_id, std::string_view text) = 0;
};

/// The process's backend: the one set by `set_tray_backend`, else the system's.
TrayBackend& tray_backend();
/// Replaces the process's backend (tests); null goes back to the system's.
void set_tray_backend(TrayBackend* backend);

/// Brings a window back: unminimize, show, focus, each tried even when one fails.
/// False when there is no window with the label.
bool present_window(std::string_view label);

}
