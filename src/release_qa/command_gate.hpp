#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "ipc/capability.hpp"
#include "ipc/command.hpp"

namespace tavrin_vazi_lib {

/// "This action is unavailable in the credential-free release QA profile"
extern const std::string_view release_qa_refusal;

/// The release-QA gate's own answer for a command name: nothing when the call may pass
/// (its allow-list), otherwise the fixed record or the refusal. The command handler takes
/// it as its gate in release-QA mode.
std::optional<CommandResult> release_qa_gate_answer(std::string_view name);

/// The eleven shell operations release-QA mode leaves to the page.
std::vector<CapabilityGrant> release_qa_capabilities();

}
