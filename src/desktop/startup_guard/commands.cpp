/*
 * Connects the page's two start-up reports to the startup guard. Each handler fetches the shared
 * guard state and passes it on with the calling window's label; without that state a well-formed
 * report is simply answered with null.
 */
#include "desktop/startup_guard/commands.hpp"

#include "desktop/startup_guard/startup_guard.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "ipc/shell_services.hpp"

namespace tavrin_vazi_lib::startup_guard {

namespace {

using namespace command_helpers;

}

using nlohmann::json;

void register_commands(CommandRegistry& registry)
{
    registry.add_direct("startup_ready", [](const CommandInvocation& call) -> CommandResult {
        auto state = call.state().try_get<StartupGuardState>();
        if (!state)
            return json(nullptr);
        return mark_ready(*state, shell_services(), call.window_label());
    });
    registry.add_direct("startup_failed", [](const CommandInvocation& call) -> CommandResult {
        // Taken as raw JSON because parse_stage accepts both a string and a one-entry object.
        TAVRIN_DECODE_DIRECT(value, call.required<json>("stage"));
        auto stage = parse_stage(*value);
        if (!stage) {
            // Keep this list in step with stage_names, which decides what parse_stage accepts.
            constexpr std::string_view accepted = "`bootstrap`, `entry`, `hydration`, `app-import`, `mount`, `render`";
            // The string "boot" is reported as an unknown variant; a number, or an object that
            // does not parse, as an invalid type.
            auto reason = value->is_string()
                ? fmt::format("unknown variant `{}`, expected one of {}", lossy_utf8(value->get<std::string>()), accepted)
                : fmt::format("invalid type: {}, expected one of {}", argument_decoding::describe(*value), accepted);
            return fail(invalid_args_message(call.name(), "stage", reason));
        }
        auto state = call.state().try_get<StartupGuardState>();
        if (!state)
            return json(nullptr);
        return mark_failed(*state, shell_services(), call.window_label(), *stage);
    });
}

}
