/*
 * Registers the commands before the handler takes the registry as const, and reads the release-QA
 * mode once, so the handler's gate stays as chosen here. The handler shares ownership of the state
 * and the registry.
 */
#include "lib/shell_builder.hpp"

#include <memory>

#include "lib/command_handler.hpp"
#include "lib/command_registry.hpp"
#include "lib/shared_state.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib {

std::expected<void, std::string> build_and_run_shell(AppContext context, bool dispose_store)
{
    (void)context;
    (void)dispose_store;
    auto state = std::make_shared<SharedState>();
    register_initial_state(*state);
    auto registry = std::make_shared<CommandRegistry>();
    register_all_commands(*registry);
    CommandHandler handler(state, registry, release_qa::is_active() ? ReleaseQaGate::On : ReleaseQaGate::Off);
    // FIXME: build the window shell here once the desktop shell exists.
    return std::unexpected("the desktop shell is not available in this build yet");
}

}
