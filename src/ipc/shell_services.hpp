#pragma once

// What the start-up guard, the close guard, the setup step and the exit handling need of
// the running shell: its clock and timers, its windows, events to pages, native message
// dialogs and the exit. The real services drive the desktop shell; tests install fakes
// with a clock they advance and dialogs they answer.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin_vazi_lib {

/// A native message box: its buttons in order; the answer is the index of the chosen
/// button, or nothing when the box was dismissed.
struct MessageDialog {
    std::string parent_label;
    std::string title;
    std::string message;
    std::string kind;
    std::vector<std::string> buttons;
};
using DialogAnswer = std::function<void(std::optional<std::size_t>)>;

class ShellServices {
public:
    virtual ~ShellServices() = default;

    /// The monotonic clock every deadline and elapsed time is measured on.
    virtual std::chrono::steady_clock::time_point now() = 0;
    /// Runs `work` on the main thread once `delay` has passed on that clock.
    virtual void after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    /// Queues `work` for the main thread; false when it cannot be handed over.
    virtual bool run_on_main_thread(std::function<void()> work) = 0;
    virtual bool on_main_thread() = 0;

    virtual bool has_window(std::string_view label) = 0;
    /// Asks the window to close as its close button would; false when it cannot be asked.
    virtual bool request_close(std::string_view label) = 0;
    /// Removes the window without another close request.
    virtual bool destroy_window(std::string_view label) = 0;
    /// The window's title as shown.
    virtual std::expected<std::string, std::string> window_title(std::string_view label) = 0;
    /// Shows the window, raises it and gives it the keyboard focus.
    virtual std::expected<void, std::string> show_and_focus(std::string_view label) = 0;
    /// Whether the window's web view keeps its data on disk; nothing without the window.
    virtual std::optional<bool> window_store_persistent(std::string_view label) = 0;
    virtual void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) = 0;
    /// Shows the box without blocking; the answer arrives later on the main thread.
    virtual void show_message_dialog(MessageDialog dialog, DialogAnswer answer) = 0;
    /// Asks the application to quit; from any thread (the request is made on the main thread).
    virtual void request_exit(std::optional<int> code) = 0;

    /// Appends an audit event in the background; failures are dropped.
    virtual void append_audit_event(std::string kind, nlohmann::json payload) = 0;
    /// One line (with its line break) for standard error.
    virtual void write_error_line(std::string_view line) = 0;
};

/// The process's services; a quiet stand-in (real clock, no windows) until the shell
/// installs its own.
ShellServices& shell_services();
void set_shell_services(ShellServices* services);

}
