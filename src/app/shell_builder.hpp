#pragma once

#include <expected>
#include <string>

#include "config/app_context.hpp"

namespace tavrin_vazi_lib {

/// Assembles the desktop shell (plug-ins, shared state objects, handlers), builds it and
/// runs its event loop on the calling (main) thread. Answers only when building failed;
/// once the loop runs, the process ends through the shell's exit.
std::expected<void, std::string> build_and_run_shell(AppContext context, bool dispose_store);

}
