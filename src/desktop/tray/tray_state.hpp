#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace tavrin_vazi_lib::tray {

/// The status item of the icon's menu, by the icon and item ids.
struct TrayStatusItem {
    std::string icon_id;
    std::string item_id;
};

/// The tray icon's status item, present exactly while `tray_configure` created the icon
/// and nothing removed it since. The icon itself lives in the platform's tray registry.
struct TrayState {
    std::mutex mutex;
    std::optional<TrayStatusItem> status_item;
};

}
