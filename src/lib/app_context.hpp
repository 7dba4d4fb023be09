#pragma once

#include <string>
#include <vector>

namespace tavrin_vazi_lib {

/// One configured window.
struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    double width = 0;
    double height = 0;
    double min_width = 0;
    double min_height = 0;
    bool center = true;
    bool resizable = true;
    bool drag_drop_enabled = true;
    /// When false the shell leaves the window to the setup step.
    bool create = true;
};

/// The built-in configuration: constants only, no input or output.
struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string description;
    std::vector<WindowConfig> windows;
};

/// Builds the built-in configuration.
AppContext app_context();

}
