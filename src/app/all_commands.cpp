/*
 * Fills one command registry by handing the same reference to one registration function after
 * another. The calls run in the written order on the caller's thread, and nothing is kept here
 * between them. Some areas register through a single function, while others are split over
 * several, so covering an area can take more than one line. A command whose registration function
 * is not reached from here is not added by this function.
 */
#include "app/all_commands.hpp"

#include "agents/commands.hpp"
#include "diagnostics/commands.hpp"
#include "git/commit_message/commands.hpp"
#include "git/git_inspection/commands.hpp"
#include "git/git_publish/commands.hpp"
#include "git/github/commands.hpp"
#include "git/github_pr/commands.hpp"
#include "git/git_workspace/commands.hpp"
#include "git/project_git/checkpoint_commands.hpp"
#include "git/project_git/commands.hpp"
#include "git/project_git/worktree_commands.hpp"
#include "instructions/commands.hpp"
#include "ipc/command_registry.hpp"
#include "language_tools/commands.hpp"
#include "persistence/commands.hpp"
#include "provider_auth/api_key_commands.hpp"
#include "provider_auth/model_service_key_commands.hpp"
#include "provider_auth/billing_commands.hpp"
#include "provider_auth/claude_usage.hpp"
#include "provider_auth/lmstudio_models.hpp"
#include "provider_auth/openrouter_catalog.hpp"
#include "provider_auth/pricing_documents.hpp"

#include "desktop/attachments/commands.hpp"
#include "desktop/close_guard/commands.hpp"
#include "desktop/custom_fonts/commands.hpp"
#include "desktop/file_preview/commands.hpp"
#include "desktop/spelling/commands.hpp"
#include "desktop/startup_guard/commands.hpp"
#include "desktop/tray/commands.hpp"
#include "desktop/workspace_folder/commands.hpp"
#include "release_qa/commands.hpp"
#include "run_discovery/commands.hpp"
#include "runtimes/claude/commands.hpp"
#include "runtimes/codex/codex_rpc_commands.hpp"
#include "runtimes/codex/commands.hpp"
#include "runtimes/common/commands.hpp"
#include "runtimes/common/normal_chat_commands.hpp"
#include "runtimes/cursor/commands.hpp"
#include "skills/commands.hpp"
#include "transcription/commands.hpp"

namespace tavrin_vazi_lib {

// Each area adds its registration here as its commands are built.
void register_all_commands(CommandRegistry& registry)
{
    (void)registry;
    // No result is looked at after these calls. An exception from one would leave the function at
    // once, with the areas above it already registered and those below it left out.
    persistence::register_commands(registry);
    agents::register_commands(registry);
    // Called without an area namespace, unlike the other calls, so the function's own name has to
    // say which area it belongs to.
    register_diagnostics_commands(registry);
    attachments::register_commands(registry);
    custom_fonts::register_commands(registry);
    file_preview::register_commands(registry);
    spelling::register_commands(registry);
    workspace_folder::register_commands(registry);
    runtime::register_commands(registry);
    codex::register_commands(registry);
    // The codex area takes two calls, this one and the one before it; dropping either loses only
    // that function's share.
    codex::register_rpc_commands(registry);
    cursor::register_commands(registry);
    normal_chat::register_commands(registry);
    tray::register_commands(registry);
    startup_guard::register_commands(registry);
    close_guard::register_commands(registry);
    release_qa::register_commands(registry);
    project_git::register_commands(registry);
    // Second of three project_git calls. The third, for worktrees, stands further down after
    // github_pr, so look there too when changing this area.
    project_git::register_checkpoint_commands(registry);
    git_inspection::register_commands(registry);
    git_workspace::register_commands(registry);
    commit_message::register_commands(registry);
    git_publish::register_commands(registry);
    github::register_commands(registry);
    github_pr::register_commands(registry);
    project_git::register_worktree_commands(registry);
    // The provider_auth area has no single entry point here: each of its functions is called by
    // name, and the pricing and usage ones follow the transcription call.
    provider_auth::register_model_service_key_commands(registry);
    provider_auth::register_billing_commands(registry);
    provider_auth::register_api_key_commands(registry);
    provider_auth::register_openrouter_catalog_commands(registry);
    provider_auth::register_lmstudio_commands(registry);
    transcription::register_commands(registry);
    provider_auth::register_pricing_commands(registry);
    provider_auth::register_claude_usage_commands(registry);
    claude_account::register_commands(registry);
    run_discovery::register_commands(registry);
    language_tools::register_commands(registry);
    skills::register_commands(registry);
    instruction_files::register_commands(registry);
    preference_learning::register_commands(registry);
}

}
