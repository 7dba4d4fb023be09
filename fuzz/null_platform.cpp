// A desktop that has nothing to show: the fuzz targets link it in place of the GTK
// backend, so shell operations run their whole road without a display. It has no
// windows, monitors or user folders; dialogs answer at once as cancelled; the opener,
// notifications and restarting fail; there is no loop, so work for the main thread is
// refused and dropped. Every answer is the same for the same call, and nothing is kept.
#include "platform/desktop_shell.hpp"
#include "platform/web_view_drawing.hpp"
#include "platform/web_view_timers.hpp"
#include "platform/webview_runtime.hpp"

namespace tavrin_vazi_lib::platform {

bool run_on_main_thread(std::function<void()>)
{
    return false;
}

void exit(int)
{
}

std::vector<std::string> window_labels()
{
    return {};
}

bool request_close(std::string_view)
{
    return false;
}

bool destroy_window(std::string_view)
{
    return false;
}

bool toggle_maximize(std::string_view)
{
    return false;
}

std::optional<WindowInfo> window_info(std::string_view)
{
    return std::nullopt;
}

std::vector<Monitor> monitors()
{
    return {};
}

std::optional<Monitor> primary_monitor()
{
    return std::nullopt;
}

std::pair<int, int> cursor_position()
{
    return { 0, 0 };
}

void show_file_dialog(FileDialogOptions, std::function<void(std::optional<std::vector<std::string>>)> done)
{
    done(std::nullopt);
}

void show_message_dialog(std::string, std::string, std::string, std::string, std::vector<std::string>,
    std::function<void(std::optional<std::size_t>)> done)
{
    done(std::nullopt);
}

std::expected<void, std::string> open_url(std::string_view)
{
    return std::unexpected("there is no desktop");
}

std::expected<void, std::string> reveal_item(const std::filesystem::path&)
{
    return std::unexpected("there is no desktop");
}

std::expected<void, std::string> notify(std::string_view, std::string_view)
{
    return std::unexpected("there is no desktop");
}

std::expected<void, std::string> restart_process()
{
    return std::unexpected("there is no desktop");
}

std::optional<std::filesystem::path> user_directory(std::string_view)
{
    return std::nullopt;
}

std::string engine_version()
{
    return "0.0.0";
}

std::optional<WebViewRuntimeVersion> webview_runtime_version()
{
    return std::nullopt;
}

bool gpu_render_node_present(const std::filesystem::path&)
{
    return false;
}

void choose_web_view_drawing()
{
}

bool keep_hidden_page_timers(void*)
{
    return false;
}

std::optional<HiddenPageTimerStates> hidden_page_timer_states()
{
    return std::nullopt;
}

}
