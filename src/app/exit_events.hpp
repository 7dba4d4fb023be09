#pragma once

#include <functional>
#include <string_view>

#include "platform/desktop_shell.hpp"

namespace tavrin_vazi_lib {

class SharedState;
class ShellServices;

/// The run-event handler: a plain quit while the main window exists becomes its close
/// request; a real exit runs the shutdown (twice in an ordinary quit, which is harmless).
void handle_run_event(SharedState& state, ShellServices& services, platform::RunEvent& event);

/// The ordered shutdown, on the main thread, each step finished before the next.
void run_shutdown(SharedState& state);

/// The window-event handler's part: a destroyed window stops the live dictation it owns.
void handle_window_destroyed(SharedState& state, std::string_view label);

/// Sees the name of each shutdown step after it ran (tests record the order with it).
void set_shutdown_observer(std::function<void(std::string_view step)> observer);

}
