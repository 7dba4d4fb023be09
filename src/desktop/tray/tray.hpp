#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/tray/tray_state.hpp"
#include "platform/tray_icon.hpp"

namespace tavrin_vazi_lib::tray {

inline constexpr std::string_view icon_id = "tavrin-status";
inline constexpr std::string_view status_item_id = "tray-status";
inline constexpr std::string_view show_item_id = "tray-show";

/// "3 threads working · 2 waiting for approval"
std::string status_line(std::uint32_t working, std::uint32_t approvals);

/// Shows (true) or removes (false) the status icon.
std::expected<void, std::string> configure(TrayState& state, platform::TrayBackend& backend, bool enabled,
    const std::optional<std::filesystem::path>& image);
/// Shows the counts on the icon; does nothing while the icon is off.
std::expected<void, std::string> update_status(TrayState& state, platform::TrayBackend& backend,
    std::uint32_t working, std::uint32_t approvals);

/// The menu's handler: "Show Tavrin Zedi" brings the main window back.
void on_menu_item(std::string_view item_id);

/// The application's window icon from the bundle, when it has one.
std::optional<std::filesystem::path> default_window_icon();

}
