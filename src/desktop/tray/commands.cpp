#include "desktop/tray/commands.hpp"

#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "desktop/tray/tray.hpp"

namespace tavrin_vazi_lib::tray {

namespace {

std::shared_ptr<TrayState> tray_state(const CommandInvocation& call)
{
    return call.state().try_get<TrayState>();
}

}

void register_commands(CommandRegistry& registry)
{
    registry.add_direct("tray_configure", [](const CommandInvocation& call) -> CommandResult {
        auto enabled = call.required<bool>("enabled");
        if (!enabled)
            return std::unexpected(enabled.error());
        auto state = tray_state(call);
        if (!state)
            return std::unexpected("The tray state is not available.");
        static const auto image = default_window_icon();
        if (auto done = configure(*state, platform::tray_backend(), *enabled, image); !done)
            return std::unexpected(done.error());
        return nlohmann::json(nullptr);
    });
    registry.add_direct("tray_status", [](const CommandInvocation& call) -> CommandResult {
        auto working = call.required<std::uint32_t>("working");
        if (!working)
            return std::unexpected(working.error());
        auto approvals = call.required<std::uint32_t>("approvals");
        if (!approvals)
            return std::unexpected(approvals.error());
        auto state = tray_state(call);
        if (!state)
            return std::unexpected("The tray state is not available.");
        if (auto done = update_status(*state, platform::tray_backend(), *working, *approvals); !done)
            return std::unexpected(done.error());
        return nlohmann::json(nullptr);
    });
}

}
