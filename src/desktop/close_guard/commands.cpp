/*
 * Lets the page take part in closing its window through two direct commands. Each handler looks up
 * the shared CloseGuardState and acts under the calling window's own label, so the page never
 * supplies one. A page first claims the pending request to learn its id, then sends that id back
 * with its result.
 */
#include "desktop/close_guard/commands.hpp"

#include "desktop/close_guard/close_guard.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "ipc/shell_services.hpp"

namespace tavrin_vazi_lib::close_guard {

namespace {

using namespace command_helpers;

}

using nlohmann::json;

void register_commands(CommandRegistry& registry)
{
    registry.add_direct("close_guard_claim", [](const CommandInvocation& call) -> CommandResult {
        auto state = call.state().try_get<CloseGuardState>();
        // Without guard state the answer is null, the same as when no request awaits the page.
        if (!state)
            return json(nullptr);
        return claim(*state, call.window_label());
    });
    registry.add_direct("close_guard_finish", [](const CommandInvocation& call) -> CommandResult {
        TAVRIN_DECODE_DIRECT(request_id, call.required<std::uint64_t>("requestId"));
        TAVRIN_DECODE_DIRECT(text, call.required<std::string>("result"));
        auto result = parse_finish_result(*text);
        // An unknown result word is refused as an invalid argument before the guard state is
        // looked up.
        if (!result) {
            return fail(invalid_args_message(call.name(), "result",
                fmt::format("unknown variant `{}`, expected one of `saved`, `failed`, `cancel`", lossy_utf8(*text))));
        }
        // Accepted and not used: the page's own wording of a failed save.
        TAVRIN_DECODE_DIRECT(page_error, call.optional<std::string>("error"));
        auto state = call.state().try_get<CloseGuardState>();
        if (!state)
            return json(false);
        return json(finish(state, shell_services(), call.window_label(), *request_id, *result));
    });
}

}
