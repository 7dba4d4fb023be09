#include "ipc/shell_services.hpp"

#include <atomic>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib {

namespace {

// Before the shell exists nothing can be shown or closed; time still passes.
class QuietServices final : public ShellServices {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    // The work is dropped, not kept for later: a timer set before a shell is installed does not
    // fire afterwards.
    void after(std::chrono::milliseconds, std::function<void()>) override { }
    bool run_on_main_thread(std::function<void()>) override { return false; }
    bool on_main_thread() override { return false; }
    bool has_window(std::string_view) override { return false; }
    bool request_close(std::string_view) override { return false; }
    bool destroy_window(std::string_view) override { return false; }
    std::expected<std::string, std::string> window_title(std::string_view) override
    {
        return std::unexpected("there is no window yet");
    }
    std::expected<void, std::string> show_and_focus(std::string_view) override
    {
        return std::unexpected("there is no window yet");
    }
    std::optional<bool> window_store_persistent(std::string_view) override { return std::nullopt; }
    void emit_to(std::string_view, std::string_view, const nlohmann::json&) override { }
    // The answer is not called, so a caller waiting on it hears nothing.
    void show_message_dialog(MessageDialog, DialogAnswer) override { }
    void request_exit(std::optional<int>) override { }
    void append_audit_event(std::string, nlohmann::json) override { }
    void write_error_line(std::string_view line) override
    {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
};

std::atomic<ShellServices*> g_services { nullptr };

}

ShellServices& shell_services()
{
    static QuietServices quiet;
    ShellServices* services = g_services.load();
    return services ? *services : quiet;
}

void set_shell_services(ShellServices* services)
{
    g_services.store(services);
}

}
