/*
 * Keeps one mutex-guarded list of label and listener pairs, hands a signal to the listeners
 * registered under its label in registration order, and drops them when the signal is Destroyed.
 */
#include "ipc/window_listeners.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace tavrin_vazi_lib {

namespace {

std::mutex g_mutex;
std::vector<std::pair<std::string, WindowListener>> g_listeners;

}

void add_window_listener(std::string label, WindowListener listener)
{
    std::lock_guard lock(g_mutex);
    g_listeners.emplace_back(std::move(label), std::move(listener));
}

bool dispatch_window_signal(std::string_view label, WindowSignal signal)
{
    // Listeners run without the lock: they may close or destroy windows themselves.
    std::vector<WindowListener> listeners;
    {
        std::lock_guard lock(g_mutex);
        for (auto it = g_listeners.begin(); it != g_listeners.end();) {
            if (it->first != label) {
                ++it;
                continue;
            }
            listeners.push_back(it->second);
            it = signal == WindowSignal::Destroyed ? g_listeners.erase(it) : it + 1;
        }
    }
    bool hold = false;
    // The call stands left of the || so that a listener hears the signal even after an earlier one
    // answered true; swapped, the first hold would silence the rest.
    for (auto& listener : listeners)
        hold = listener(signal) || hold;
    return hold;
}

void clear_window_listeners()
{
    std::lock_guard lock(g_mutex);
    g_listeners.clear();
}

}
