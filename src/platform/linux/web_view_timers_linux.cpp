#include "platform/web_view_timers.hpp"

#include <webkit2/webkit2.h>

namespace tavrin_vazi_lib::platform {

namespace {

/// The feature by its identifier, or null; the list is WebKit's own and lives as long as the process.
WebKitFeature* hidden_page_timer_throttling()
{
    WebKitFeatureList* features = webkit_settings_get_all_features();
    WebKitFeature* found = nullptr;
    for (gsize index = 0; found == nullptr && index < webkit_feature_list_get_length(features); ++index) {
        WebKitFeature* feature = webkit_feature_list_get(features, index);
        const char* identifier = webkit_feature_get_identifier(feature);
        if (identifier != nullptr && hidden_page_timer_feature == identifier)
            found = feature;
    }
    if (found != nullptr)
        webkit_feature_ref(found);
    webkit_feature_list_unref(features);
    return found;
}

}

bool keep_hidden_page_timers(void* web_view_settings)
{
    WebKitFeature* feature = hidden_page_timer_throttling();
    if (feature == nullptr)
        return false;
    webkit_settings_set_feature_enabled(WEBKIT_SETTINGS(web_view_settings), feature, FALSE);
    webkit_feature_unref(feature);
    return true;
}

std::optional<HiddenPageTimerStates> hidden_page_timer_states()
{
    WebKitFeature* feature = hidden_page_timer_throttling();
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
