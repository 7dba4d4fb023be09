/*
 * Creates the objects that the setup step, the window handlers and the shutdown later look up by
 * type in the shared state. The Codex and Claude parts are wired to the runtime object first,
 * while local pointers still hold them, and then each object is handed over to the state.
 */
#include "app/initial_state.hpp"

#include "agents/child_agent_state.hpp"
#include "desktop/close_guard/close_guard_state.hpp"
#include "desktop/startup_guard/startup_guard_state.hpp"
#include "desktop/tray/tray_state.hpp"
#include "instructions/preference_learning_state.hpp"
#include "ipc/shared_state.hpp"
#include "provider_auth/provider_auth_state.hpp"
#include "run_discovery/run_discovery_state.hpp"
#include "runtimes/claude/claude_state.hpp"
#include "runtimes/codex/codex_service.hpp"
#include "runtimes/common/runtime_state.hpp"
#include "runtimes/cursor/cursor_state.hpp"
#include "transcription/keys.hpp"
#include "transcription/transcription_state.hpp"

namespace tavrin_vazi_lib {

void register_initial_state(SharedState& state)
{
    auto runtime = std::make_shared<RuntimeState>();
    auto claude = std::make_shared<ClaudeState>();
    // Runtime updates are refused while a Claude turn runs.
    runtime->claude_turns_active = [claude]() { return any_claude_turn_active(claude->turns); };
    // Needs the runtime object itself, so it must come before the next line moves the pointer
    // away.
    install_codex_runtime(*runtime, state);
    state.manage(std::move(runtime));
    // The check above captured its own reference to this object, so moving the local pointer does
    // not disturb it.
    state.manage(std::move(claude));
    state.manage(std::make_shared<cursor::CursorState>());
    state.manage(std::make_shared<agents::ChildAgentState>());
    state.manage(std::make_shared<run_discovery::RunDiscoveryState>());
    state.manage(std::make_shared<preference_learning::PreferenceLearningState>());
    state.manage(std::make_shared<tray::TrayState>());
    state.manage(std::make_shared<close_guard::CloseGuardState>());
    state.manage(std::make_shared<startup_guard::StartupGuardState>());
    state.manage(std::make_shared<transcription::TranscriptionState>());
    state.manage(std::make_shared<transcription::TranscriptionKeys>());
    state.manage(std::make_shared<provider_auth::ProviderAuthState>());
}

}
