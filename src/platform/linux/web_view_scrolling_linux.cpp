#include "platform/web_view_scrolling.hpp"

#include "platform/linux/webkit_feature_lookup.hpp"

namespace tavrin_vazi_lib::platform {

bool draw_scrolled_boxes_with_page(void* web_view_settings)
{
    WebKitFeature* feature = webkit_feature_named(async_overflow_scrolling_feature);
    if (feature == nullptr)
        return false;
    webkit_settings_set_feature_enabled(WEBKIT_SETTINGS(web_view_settings), feature, FALSE);
    webkit_feature_unref(feature);
    return true;
}

std::optional<OverflowScrollingStates> overflow_scrolling_states()
{
    WebKitFeature* feature = webkit_feature_named(async_overflow_scrolling_feature);
    if (feature == nullptr)
        return std::nullopt;
    WebKitSettings* settings = webkit_settings_new();
    OverflowScrollingStates states;
    states.by_default = webkit_settings_get_feature_enabled(settings, feature) != FALSE;
    draw_scrolled_boxes_with_page(settings);
    states.after_drawing_with_page = webkit_settings_get_feature_enabled(settings, feature) != FALSE;
    g_object_unref(settings);
    webkit_feature_unref(feature);
    return states;
}

}
