#include "platform/webview_runtime.hpp"

#include <webkit2/webkit2.h>

namespace tavrin_vazi_lib::platform {

std::optional<WebViewRuntimeVersion> webview_runtime_version()
{
    // These read constants of the loaded library; no display or main loop is needed.
    return WebViewRuntimeVersion { webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version() };
}

}
