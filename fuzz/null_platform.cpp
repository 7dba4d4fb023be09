// A desktop that has nothing to show: the fuzz targets link it in place of the GTK
// backend, so shell operations run their whole road without a display.
#include "platform/desktop_shell.hpp"
#include "platform/webview_runtime.hpp"
