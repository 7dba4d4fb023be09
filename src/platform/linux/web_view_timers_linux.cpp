#include "platform/web_view_timers.hpp"

#include "platform/linux/webkit_feature_lookup.hpp"

namespace tavrin_vazi_lib::platform {

bool keep_hidden_page_timers(void* web_view_settings)
{
    WebKitFeature* feature = webkit_feature_named(hidden_page_timer_feature);
    if (feature == nullptr)
        return false;
    webkit_settings_set_feature_enabled(WEBKIT_SETTINGS(web_view_settings), feature, FALSE);
    webkit_feature_unref(feature);
    return true;
}

std::optional<HiddenPageTimerStates> hidden_page_timer_states()
{
    WebKitFeature* feature = webkit_feature_named(hidden_page_timer_feature);
    if (feature == nullptr)
        return std::nullopt;
    WebKitSettings* settings = webkit_settings_new();
    HiddenPageTimerStates states;
    states.by_default = webkit_settings_get_feature_enabled(settings, feature) != FALSE;
    keep_hidden_page_timers(settings);
    states.after_keeping = webkit_settings_get_feature_enabled(settings, feature) != FALSE;
    g_object_unref(settings);
    webkit_feature_unref(feature);
    return states;
}

}
