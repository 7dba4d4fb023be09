#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tavrin_vazi_lib {

/// What the guards hear of a window.
enum class WindowSignal {
    CloseRequested,
    Destroyed,
    /// The window's page can no longer run (its web process ended).
    DisplayStopped,
};

/// Answers true when a close request must be held back by the listener itself.
using WindowListener = std::function<bool(WindowSignal)>;

/// Listeners live until their window is destroyed.
void add_window_listener(std::string label, WindowListener listener);
/// Tells every listener of the window; true when one of them holds a close request back.
bool dispatch_window_signal(std::string_view label, WindowSignal signal);
/// Drops every listener (tests).
void clear_window_listeners();

}
