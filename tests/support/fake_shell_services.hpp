/*
 * Constructing the fake passes it to set_shell_services, and destroying it withdraws it and clears
 * the window listeners, so keep one instance alive at a time. Calls from the code under test
 * append to `effects`, and a test checks order by comparing those strings. Timers and dialogs wait
 * until the test calls advance or answer_dialog, which run the stored callbacks on the test's own
 * thread. An exit may be requested from another thread, so request_exit and wait_for_exit share a
 * mutex and a condition variable.
 */
#pragma once

// Shell services for tests: a clock the test advances, windows that are a set of labels,
// dialogs the test answers, and a log of every effect in the order it happened.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/shell_services.hpp"
#include "ipc/window_listeners.hpp"

namespace tavrin_vazi_lib::testing {

class FakeShellServices final : public ShellServices {
public:
    struct ShownDialog {
        MessageDialog dialog;
        DialogAnswer answer;
    };

    FakeShellServices() { set_shell_services(this); }
    ~FakeShellServices() override
    {
        set_shell_services(nullptr);
        clear_window_listeners();
    }

    /// Moves the clock on and runs every timer that became due, in due order.
    void advance(std::chrono::milliseconds delay)
    {
        auto until = m_now + delay;
        // The search starts afresh after each callback, because the callback may add timers. With
        // timers at 1 s and 3 s from now, advancing 2 s runs the first with the clock at 1 s; if
        // it schedules another second, that timer is due at 2 s and runs in this call too. Timers
        // due at the same moment run in the order they were added.
        for (;;) {
            auto due = std::min_element(m_timers.begin(), m_timers.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
            if (due == m_timers.end() || due->first > until)
                break;
            m_now = due->first;
            // Taken out and erased before it runs: a callback that calls after() can reallocate
            // the vector and invalidate `due`.
            auto work = std::move(due->second);
            m_timers.erase(due);
            work();
        }
        m_now = until;
    }

    /// Answers the newest dialog that is still open.
    void answer_dialog(std::optional<std::size_t> button)
    {
        // Needs at least one open dialog. It is removed before the answer runs, so the callback
        // may open another one.
        auto shown = std::move(dialogs.back());
        dialogs.pop_back();
        shown.answer(button);
    }

    std::size_t pending_timers() const { return m_timers.size(); }

    std::chrono::steady_clock::time_point now() override { return m_now; }
    void after(std::chrono::milliseconds delay, std::function<void()> work) override
    {
        // The label drops fractions of a second, so 1500 ms is logged as "timer:1s", while the due
        // time keeps the full delay.
        effects.push_back("timer:" + std::to_string(delay.count() / 1000) + "s");
        m_timers.emplace_back(m_now + delay, std::move(work));
    }
    bool run_on_main_thread(std::function<void()> work) override
    {
        if (!main_thread_accepts)
            return false;
        // Runs inline, so its effects are logged before the caller continues.
        work();
        return true;
    }
    bool on_main_thread() override { return main_thread; }
    bool has_window(std::string_view label) override { return windows.contains(std::string(label)); }
    bool request_close(std::string_view label) override
    {
        // Logged even for an unknown label. The window stays open; a test that wants it gone must
        // remove it or have it destroyed.
        effects.push_back("close-request:" + std::string(label));
        return has_window(label);
    }
    bool destroy_window(std::string_view label) override
    {
        effects.push_back("destroy:" + std::string(label));
        if (destroy_fails)
            return false;
        // Erased before the signal goes out, so a listener that asks has_window already gets
        // false; on_destroyed comes last.
        windows.erase(std::string(label));
        dispatch_window_signal(label, WindowSignal::Destroyed);
        if (on_destroyed)
            on_destroyed(std::string(label));
        return true;
    }
    std::expected<std::string, std::string> window_title(std::string_view label) override
    {
        auto found = titles.find(std::string(label));
        // A title without an open window gives the same error as a missing title.
        if (!has_window(label) || found == titles.end())
            return std::unexpected("window not found: " + std::string(label));
        return found->second;
    }
    std::expected<void, std::string> show_and_focus(std::string_view label) override
    {
        effects.push_back("focus:" + std::string(label));
        if (focus_error)
            return std::unexpected(*focus_error);
        return {};
    }
    std::optional<bool> window_store_persistent(std::string_view label) override
    {
        // Nothing means there is no such window, which differs from false, a window whose store is
        // not persistent.
        if (!has_window(label))
            return std::nullopt;
        return persistent_store;
    }
    void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) override
    {
        // dump() writes compact JSON with object keys sorted, so the logged string does not depend
        // on the order in which the payload was built.
        effects.push_back("emit:" + std::string(label) + ":" + std::string(event) + ":" + payload.dump());
    }
    void show_message_dialog(MessageDialog dialog, DialogAnswer answer) override
    {
        // The title is read before the next line moves the dialog away.
        effects.push_back("dialog:" + dialog.title);
        dialogs.push_back({ std::move(dialog), std::move(answer) });
    }
    void request_exit(std::optional<int> code) override
    {
        std::lock_guard lock(m_exit_mutex);
        effects.push_back("exit:" + (code ? std::to_string(*code) : std::string("none")));
        m_exit_requested.notify_all();
    }
    /// Waits (for work on other threads) until an exit has been requested; its code.
    std::optional<std::string> wait_for_exit(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_exit_mutex);
        auto exit_effect = [&]() -> std::optional<std::string> {
            for (const auto& effect : effects) {
                if (effect.starts_with("exit:"))
                    return effect.substr(5);
            }
            return std::nullopt;
        };
        // The condition is checked before sleeping, so an exit logged earlier returns at once. The
        // first exit wins: "exit:3" gives "3", an exit without a code gives "none", and nothing
        // means the limit passed.
        m_exit_requested.wait_for(lock, limit, [&] { return exit_effect().has_value(); });
        return exit_effect();
    }
    void append_audit_event(std::string kind, nlohmann::json payload) override
    {
        effects.push_back("audit:" + kind + ":" + payload.dump());
    }
    void write_error_line(std::string_view line) override { lines.emplace_back(line); }

    std::set<std::string> windows;
    std::map<std::string, std::string> titles;
    bool main_thread = true;
    /// False: work can no longer be handed to the main thread.
    bool main_thread_accepts = true;
    std::optional<std::string> focus_error;
    bool persistent_store = false;
    bool destroy_fails = false;
    std::function<void(std::string)> on_destroyed;
    std::vector<std::string> effects;
    std::vector<ShownDialog> dialogs;
    std::vector<std::string> lines;

private:
    std::mutex m_exit_mutex;
    std::condition_variable m_exit_requested;
    // Starts an hour past the clock's epoch, so now() differs from a default-constructed time
    // point.
    std::chrono::steady_clock::time_point m_now { std::chrono::hours(1) };
    // Kept in insertion order; advance searches for the earliest.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> m_timers;
};

}
