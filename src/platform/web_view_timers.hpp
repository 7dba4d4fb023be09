#pragma once

#include <optional>
#include <string_view>

namespace tavrin_vazi_lib::platform {

/// The WebKit feature that slows the DOM timers of a hidden page (a minimised or unmapped
/// window) to about one a second and later less. The page's timed prompts and watchdogs run on
/// those timers, so the main web view switches it off.
inline constexpr std::string_view hidden_page_timer_feature = "HiddenPageDOMTimerThrottling";

/// Switches the feature off in a web view's settings (a `WebKitSettings*`). False when this
/// WebKit does not know the feature.
bool keep_hidden_page_timers(void* web_view_settings);

/// The feature's state in fresh web view settings before and after `keep_hidden_page_timers`;
/// nothing when this WebKit does not know it.
struct HiddenPageTimerStates {
    bool by_default = false;
    bool after_keeping = false;
};
std::optional<HiddenPageTimerStates> hidden_page_timer_states();

}
