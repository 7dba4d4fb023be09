/*
 * Connects the page's tray switch and its thread counts to the tray icon. Both handlers decode
 * their arguments first, then need the shared tray state and fail with a message when there is
 * none.
 */
#include "desktop/tray/commands.hpp"

#include "desktop/tray/tray.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"

namespace tavrin_vazi_lib::tray {

namespace {

using namespace command_helpers;

std::shared_ptr<TrayState> tray_state(const CommandInvocation& call)
{
    return call.state().try_get<TrayState>();
}

}

void register_commands(CommandRegistry& registry)
{
    registry.add_direct("tray_configure", [](const CommandInvocation& call) -> CommandResult {
        TAVRIN_DECODE_DIRECT(enabled, call.required<bool>("enabled"));
        auto state = tray_state(call);
        if (!state)
            return fail("The tray state is not available.");
        // Looked up by the first call that gets this far and kept for the rest of the process,
        // even when no icon was found. Later calls that switch the tray on or off reuse it without
        // touching the file system.
        static const auto image = default_window_icon();
        return answer_null(configure(*state, platform::tray_backend(), *enabled, image));
    });
    registry.add_direct("tray_status", [](const CommandInvocation& call) -> CommandResult {
        TAVRIN_DECODE_DIRECT(working, call.required<std::uint32_t>("working"));
        TAVRIN_DECODE_DIRECT(approvals, call.required<std::uint32_t>("approvals"));
        auto state = tray_state(call);
        if (!state)
            return fail("The tray state is not available.");
        return answer_null(update_status(*state, platform::tray_backend(), *working, *approvals));
    });
}

}
