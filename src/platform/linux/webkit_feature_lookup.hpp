#pragma once

#include <optional>
#include <string_view>

#include <webkit2/webkit2.h>

namespace tavrin_vazi_lib::platform {

/// A WebKit feature by its identifier, referenced (the caller unrefs it), or null when this
/// WebKit does not know it.
inline WebKitFeature* webkit_feature_named(std::string_view identifier)
{
    WebKitFeatureList* features = webkit_settings_get_all_features();
    WebKitFeature* found = nullptr;
    for (gsize index = 0; found == nullptr && index < webkit_feature_list_get_length(features); ++index) {
        WebKitFeature* feature = webkit_feature_list_get(features, index);
        const char* name = webkit_feature_get_identifier(feature);
        if (name != nullptr && identifier == name)
            found = feature;
    }
    if (found != nullptr)
        webkit_feature_ref(found);
    webkit_feature_list_unref(features);
    return found;
}

/// Switches a feature off in a web view's settings (a `WebKitSettings*`). False when this
/// WebKit does not know it.
inline bool switch_off_webkit_feature(void* web_view_settings, std::string_view identifier)
{
    WebKitFeature* feature = webkit_feature_named(identifier);
    if (feature == nullptr)
        return false;
    webkit_settings_set_feature_enabled(WEBKIT_SETTINGS(web_view_settings), feature, FALSE);
    webkit_feature_unref(feature);
    return true;
}

/// A feature's state in fresh web view settings, and after `switch_off` has run on them;
/// nothing when this WebKit does not know the feature.
struct WebKitFeatureStates {
    bool by_default = false;
    bool after_switching = false;
};
template<typename SwitchOff>
std::optional<WebKitFeatureStates> webkit_feature_states(std::string_view identifier, SwitchOff switch_off)
{
    WebKitFeature* feature = webkit_feature_named(identifier);
    if (feature == nullptr)
        return std::nullopt;
    WebKitSettings* settings = webkit_settings_new();
    WebKitFeatureStates states;
    states.by_default = webkit_settings_get_feature_enabled(settings, feature) != FALSE;
    switch_off(settings);
    states.after_switching = webkit_settings_get_feature_enabled(settings, feature) != FALSE;
    g_object_unref(settings);
    webkit_feature_unref(feature);
    return states;
}

}
