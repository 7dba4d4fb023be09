#pragma once

#include <optional>

namespace tavrin_vazi_lib::platform {

/// The version of the web-view engine the process runs against (not the one it was
/// built with).
struct WebViewRuntimeVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned micro = 0;
};

/// Reads the web-view engine's run-time version without opening a display. Empty when
/// it cannot be determined.
std::optional<WebViewRuntimeVersion> webview_runtime_version();

}
