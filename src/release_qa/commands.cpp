#include "release_qa/commands.hpp"

#include "ipc/command_registry.hpp"
#include "ipc/shell_services.hpp"
#include "release_qa/release_qa.hpp"
#include "release_qa/renderer_probe.hpp"

namespace tavrin_vazi_lib::release_qa {

void register_commands(CommandRegistry& registry)
{
    registry.add_direct("release_qa_renderer_probe", [](const CommandInvocation& call) -> CommandResult {
        auto profile_id = call.required<std::string>("profileId");
        if (!profile_id)
            return std::unexpected(profile_id.error());
        auto previous = call.optional<std::string>("previous");
        if (!previous)
            return std::unexpected(previous.error());
        auto error = call.optional<std::string>("error");
        if (!error)
            return std::unexpected(error.error());
        auto checked = check_renderer_probe(active_profile(), call.window_label(), *profile_id, *previous, *error);
        if (checked.exit_requested)
            shell_services().request_exit(78);
        if (!checked.answer)
            return std::unexpected(checked.answer.error());
        return nlohmann::json(nullptr);
    });
}

}
