/*
 * Makes WebKit draw on the CPU when the machine has no GPU render node, by setting an environment
 * variable before WebKit reads it.
 */
#include "platform/web_view_drawing.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tavrin_vazi_lib::platform {

namespace {

/// Read by WebKit's web and UI processes when they start.
constexpr const char* cpu_drawing_variable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

}

bool gpu_render_node_present(const std::filesystem::path& dri_folder)
{
    std::error_code error;
    // A missing or unreadable folder sets error and counts as no node.
    for (std::filesystem::directory_iterator entry(dri_folder, error), end; !error && entry != end; entry.increment(error)) {
        if (std::string_view(entry->path().filename().native()).starts_with("renderD"))
            return true;
    }
    return false;
}

void choose_web_view_drawing()
{
    // A value already in the environment wins, whatever it is.
    if (std::getenv(cpu_drawing_variable) != nullptr || gpu_render_node_present("/dev/dri"))
        return;
    ::setenv(cpu_drawing_variable, "1", 0);
}

}
