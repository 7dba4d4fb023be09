/*
 * Turns off WebKit's asynchronous overflow scrolling in given settings, and runs the same switch
 * on fresh settings to report the feature's state before and after.
 */
#include "platform/web_view_scrolling.hpp"

#include "platform/linux/webkit_feature_lookup.hpp"

namespace tavrin_vazi_lib::platform {

bool draw_scrolled_boxes_with_page(void* web_view_settings)
{
    return switch_off_webkit_feature(web_view_settings, async_overflow_scrolling_feature);
}

std::optional<OverflowScrollingStates> overflow_scrolling_states()
{
    auto states = webkit_feature_states(async_overflow_scrolling_feature, draw_scrolled_boxes_with_page);
    if (!states)
        return std::nullopt;
    return OverflowScrollingStates { states->by_default, states->after_switching };
}

}
