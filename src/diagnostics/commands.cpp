/*
 * Registers three diagnostics commands as coroutine tasks that need the shared RuntimeState and
 * turn the awaited outcome into a CommandResult. Each handler first builds the operation's
 * awaitable and then starts it by awaiting it, so the work runs while the handler is suspended.
 */
#include "diagnostics/commands.hpp"

#include <nlohmann/json.hpp>

#include "diagnostics/diagnostics.hpp"
#include "diagnostics/performance.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "runtimes/common/runtime_state.hpp"

namespace tavrin_vazi_lib {

namespace {

using Awaitable = boost::asio::awaitable<CommandResult>;
using namespace command_helpers;

}

void register_diagnostics_commands(CommandRegistry& registry)
{
    // The invocation is taken by value so that it lives in the coroutine frame: the report
    // receives the call's state by reference and goes on using it after suspending.
    registry.add_task("diagnostics_read", [](CommandInvocation call) -> Awaitable {
        TAVRIN_REQUIRE_STATE(runtime, RuntimeState, "Diagnostics need the runtime state, which is not registered")
        auto pending = diagnostics_report(call.state(), *runtime);
        auto report = co_await std::move(pending);
        co_return answer(std::move(report));
    });
    registry.add_task("diagnostics_export", [](CommandInvocation call) -> Awaitable {
        TAVRIN_DECODE(path, call.required<std::string>("path"));
        TAVRIN_REQUIRE_STATE(runtime, RuntimeState, "Diagnostics need the runtime state, which is not registered")
        auto pending = export_diagnostics(call.state(), *runtime, std::move(*path));
        auto exported = co_await std::move(pending);
        // An export has no value to return on success, only an error on failure, so the answer
        // carries null.
        co_return answer_null(std::move(exported));
    });
    registry.add_task("performance_snapshot", [](CommandInvocation call) -> Awaitable {
        TAVRIN_REQUIRE_STATE(runtime, RuntimeState, "Process memory snapshot task failed: the runtime state is not registered")
        auto pending = process_memory_snapshot(*runtime);
        auto snapshot = co_await std::move(pending);
        co_return answer(std::move(snapshot));
    });
}

}
