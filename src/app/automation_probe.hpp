#pragma once

#include "ipc/command.hpp"
#include "platform/desktop_shell.hpp"

namespace tavrin_vazi_lib {

/// Under test automation only: answers the calls named "__automation_…" that exercise
/// the channel's carriage of raw bodies, raw-byte answers, errors, off-thread event
/// emission and out-of-order channel messages without depending on any application
/// command, and report what only a test needs to see (the process id, the window's spell
/// checking). False when the name is not one of them. In a sealed profile test automation
/// opens no way around the release-QA gate: every such call meets the gate's refusal.
bool run_automation_probe(platform::IpcRequest& request, CommandResponder& responder);

}
