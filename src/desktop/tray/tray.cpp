/*
 * Creates, updates and removes the tray icon through the platform backend. The shared state
 * remembers the menu's status item once the icon has been created, and updates do nothing without
 * it. Switching and updating hold the same mutex throughout their backend calls, so an update
 * cannot run halfway through a removal.
 */
#include "desktop/tray/tray.hpp"

#include <mutex>

#include <fmt/format.h>

namespace tavrin_vazi_lib::tray {

namespace fs = std::filesystem;

std::string status_line(std::uint32_t working, std::uint32_t approvals)
{
    std::string text;
    if (working == 0)
        text = "No threads working";
    else if (working == 1)
        text = "1 thread working";
    else
        text = fmt::format("{} threads working", working);
    if (approvals == 1)
        return fmt::format("{} \u00b7 1 waiting for approval", text);
    if (approvals > 1)
        return fmt::format("{} \u00b7 {} waiting for approval", text, approvals);
    return text;
}

std::expected<void, std::string> configure(TrayState& state, platform::TrayBackend& backend, bool enabled,
    const std::optional<fs::path>& image)
{
    std::lock_guard lock(state.mutex);
    if (!enabled) {
        // Runs even when no item is recorded, so switching off twice gives the same result.
        state.status_item.reset();
        backend.remove(icon_id);
        return {};
    }
    // Both must hold: if the backend no longer has the icon, the recorded item is stale and the
    // icon is built again.
    if (state.status_item && backend.exists(icon_id))
        return {};
    platform::TrayIconSpec spec;
    spec.id = icon_id;
    spec.tooltip = "Tavrin Zedi";
    // The first text equals status_line(0, 0) and stands until the first update replaces it.
    spec.menu = {
        { std::string(status_item_id), "No threads working", false, false },
        { {}, {}, true, true },
        { std::string(show_item_id), "Show Tavrin Zedi", true, false },
    };
    spec.image = image;
    spec.on_menu = on_menu_item;
    if (auto created = backend.create(std::move(spec)); !created)
        return std::unexpected(created.error());
    // Recorded only after the backend has created the icon, so a failed first attempt leaves
    // updates switched off.
    state.status_item = TrayStatusItem { std::string(icon_id), std::string(status_item_id) };
    return {};
}

std::expected<void, std::string> update_status(TrayState& state, platform::TrayBackend& backend,
    std::uint32_t working, std::uint32_t approvals)
{
    std::lock_guard lock(state.mutex);
    if (!state.status_item)
        return {};
    std::string line = status_line(working, approvals);
    if (auto set = backend.set_item_text(state.status_item->icon_id, state.status_item->item_id, line); !set)
        return std::unexpected(set.error());
    // The tooltip is a nicety; the status line already carries the counts.
    if (backend.exists(icon_id))
        (void)backend.set_tooltip(icon_id, fmt::format("Tavrin Zedi \u00b7 {}", line));
    return {};
}

void on_menu_item(std::string_view item_id)
{
    if (item_id == show_item_id)
        platform::present_window("main");
}

std::optional<fs::path> default_window_icon()
{
    // The installed package puts its icons beside the executable's share folder.
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::nullopt;
    // For /usr/bin/app this tries /usr/bin/icons/128x128.png, then
    // /usr/share/tavrin-zedi/icons/128x128.png. The error argument makes an unreadable path count
    // as not found instead of throwing.
    for (const auto& candidate : { executable.parent_path() / "icons" / "128x128.png",
             executable.parent_path().parent_path() / "share" / "tavrin-zedi" / "icons" / "128x128.png" }) {
        if (fs::is_regular_file(candidate, error))
            return candidate;
    }
    return std::nullopt;
}

}
