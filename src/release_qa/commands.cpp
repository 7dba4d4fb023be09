/*
 * Registers the renderer probe command, which passes the active profile, the window label and the
 * decoded arguments to check_renderer_probe and answers with its outcome.
 */
#include "release_qa/commands.hpp"

#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shell_services.hpp"
#include "release_qa/release_qa.hpp"
#include "release_qa/renderer_probe.hpp"

namespace tavrin_vazi_lib::release_qa {

namespace {

using namespace command_helpers;

}

void register_commands(CommandRegistry& registry)
{
    registry.add_direct("release_qa_renderer_probe", [](const CommandInvocation& call) -> CommandResult {
        TAVRIN_DECODE_DIRECT(profile_id, call.required<std::string>("profileId"));
        TAVRIN_DECODE_DIRECT(previous, call.optional<std::string>("previous"));
        TAVRIN_DECODE_DIRECT(error, call.optional<std::string>("error"));
        auto checked = check_renderer_probe(active_profile(), call.window_label(), *profile_id, *previous, *error);
        // The check only reports that an exit is wanted; it is requested here, and the answer is
        // still returned afterwards.
        if (checked.exit_requested)
            shell_services().request_exit(78);
        return answer_null(std::move(checked.answer));
    });
}

}
