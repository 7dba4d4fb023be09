#pragma once

#include "ipc/command.hpp"
#include "platform/desktop_shell.hpp"

namespace tavrin_vazi_lib {

/// Under test automation only: answers the calls named "__automation_…" that exercise
/// the channel's carriage of raw bodies, raw-byte answers, errors, off-thread event
/// emission and out-of-order channel messages without depending on any application
/// command. False when the name is not one of them.
bool run_automation_probe(platform::IpcRequest& request, CommandResponder& responder);

}
