#pragma once

#include <optional>
#include <string_view>

namespace tavrin_vazi_lib::platform {

/// The WebKit feature that scrolls each overflowing box (the timeline, the panes, a dialog's
/// body) on the compositor, as a layer of its own. Without a GPU the compositor draws through a
/// software GL renderer, and every change inside such a box then composites the window again
/// (60–75 ms a frame on a large window): a streaming answer or a running progress bar stalls
/// scrolling and typing. Drawn with the page, the box costs only its own repaint.
inline constexpr std::string_view async_overflow_scrolling_feature = "AsyncOverflowScrolling";

/// Switches the feature off in a web view's settings (a `WebKitSettings*`), so scrolled boxes
/// are drawn with the page. False when this WebKit does not know the feature.
bool draw_scrolled_boxes_with_page(void* web_view_settings);

/// The feature's state in fresh web view settings before and after `draw_scrolled_boxes_with_page`;
/// nothing when this WebKit does not know it.
struct OverflowScrollingStates {
    bool by_default = false;
    bool after_drawing_with_page = false;
};
std::optional<OverflowScrollingStates> overflow_scrolling_states();

}
