/*
 * Implements the shell services by forwarding to the platform layer, the event hub and the
 * asynchronous runtime. Window and dialog calls go straight through with their results. Delayed
 * work waits on the runtime and then crosses back to the main thread, while audit events are
 * appended by a detached coroutine that shares ownership of the state.
 */
#include "app/desktop_shell_services.hpp"

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "base/async_runtime.hpp"
#include "ipc/event_hub.hpp"
#include "ipc/shared_state.hpp"
#include "persistence/audit.hpp"
#include "platform/desktop_shell.hpp"

namespace tavrin_vazi_lib {

namespace {

namespace asio = boost::asio;

// The parameters are taken by value so that they live in the coroutine's frame after the caller
// has returned; the shared pointer keeps the state alive until the append ends. Being outside the
// class also matters: inside it, the member of the same name would hide the append_audit_event
// called here.
asio::awaitable<void> append_in_background(std::shared_ptr<SharedState> state, std::string kind, nlohmann::json payload)
{
    auto pending = append_audit_event(*state, std::move(kind), std::nullopt, std::move(payload));
    auto appended = co_await std::move(pending);
    (void)appended;
}

class DesktopShellServices final : public ShellServices {
public:
    explicit DesktopShellServices(std::shared_ptr<SharedState> state)
        : m_state(std::move(state))
    {
    }

    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

    void after(std::chrono::milliseconds delay, std::function<void()> work) override
    {
        // The handler captures the timer's own pointer. Without it the timer would be destroyed
        // when this method returns, which cancels the wait, and the work would not run.
        auto timer = std::make_shared<asio::steady_timer>(AsyncRuntime::shared().executor(), delay);
        timer->async_wait([timer, work = std::move(work)](const boost::system::error_code& error) mutable {
            // A cancelled wait arrives here as an error and drops the work. Otherwise the work is
            // passed on, because this handler runs on the runtime and not on the main thread.
            if (!error)
                platform::run_on_main_thread(std::move(work));
        });
    }

    bool run_on_main_thread(std::function<void()> work) override { return platform::run_on_main_thread(std::move(work)); }
    bool on_main_thread() override { return platform::on_main_thread(); }
    bool has_window(std::string_view label) override { return platform::has_window(label); }
    bool request_close(std::string_view label) override { return platform::request_close(label); }
    bool destroy_window(std::string_view label) override { return platform::destroy_window(label); }

    std::expected<std::string, std::string> window_title(std::string_view label) override
    {
        auto info = platform::window_info(label);
        // A missing window becomes an error naming the label, so callers can tell it from an empty
        // title.
        if (!info)
            return std::unexpected("window not found: " + std::string(label));
        return info->title;
    }

    std::expected<void, std::string> show_and_focus(std::string_view label) override
    {
        return platform::show_and_focus(label);
    }

    std::optional<bool> window_store_persistent(std::string_view label) override
    {
        return platform::window_store_persistent(label);
    }

    void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override
    {
        emit_event_to(label, event, payload);
    }

    void show_message_dialog(MessageDialog dialog, DialogAnswer answer) override
    {
        platform::show_message_dialog(std::move(dialog.parent_label), std::move(dialog.title), std::move(dialog.message),
            std::move(dialog.kind), std::move(dialog.buttons), std::move(answer));
    }

    void request_exit(std::optional<int> code) override
    {
        // Off the main thread the exit is only queued, so this can return before it happens.
        if (platform::on_main_thread())
            platform::request_exit(code);
        else
            platform::run_on_main_thread([code] { platform::request_exit(code); });
    }

    void append_audit_event(std::string kind, nlohmann::json payload) override
    {
        // Returns without waiting for the append. Detached means that neither a failure nor an
        // exception reaches the caller.
        asio::co_spawn(AsyncRuntime::shared().executor(), append_in_background(m_state, std::move(kind), std::move(payload)),
            asio::detached);
    }

    void write_error_line(std::string_view line) override
    {
        // Written by length, since a view need not end in a null byte. No newline is added; the
        // caller supplies it.
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

private:
    std::shared_ptr<SharedState> m_state;
};

}

std::unique_ptr<ShellServices> make_desktop_shell_services(std::shared_ptr<SharedState> state)
{
    return std::make_unique<DesktopShellServices>(std::move(state));
}

}
