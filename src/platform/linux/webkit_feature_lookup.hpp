#pragma once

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

}
