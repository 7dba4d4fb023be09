/*
 * Takes a command call to its answer. handle offers it to the gate, finds its body through the
 * command table and the registry, checks the payload's shape, and then either runs the body in
 * place or spawns a task that responds later. Until a call is accepted it stays in the caller's
 * hands, so that handle_or_not_found can still answer it. Exceptions thrown by a command body
 * become failure sentences.
 */
#include "ipc/command_handler.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async_runtime.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/command_table.hpp"
#include "ipc/shared_state.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The payload is not an object (nor absent): refuse before the command's code runs.
std::optional<std::string> payload_shape_error(const CommandCall& call)
{
    const auto* arguments = std::get_if<json>(&call.payload);
    // A raw body gives a null pointer here and passes, as does JSON null; an array such as [1] is
    // refused.
    if (arguments == nullptr || arguments->is_object() || arguments->is_null())
        return std::nullopt;
    return invalid_args_message(call.name, "arguments",
        fmt::format("invalid type: {}, expected a map", argument_decoding::describe(*arguments)));
}

CommandResult run_guarded(const DirectCommand& command, const CommandInvocation& invocation)
{
    try {
        return command(invocation);
    } catch (const std::exception& error) {
        return std::unexpected(fmt::format("Command {} failed: {}", invocation.name(), error.what()));
    } catch (...) {
        return std::unexpected(fmt::format("Command {} failed.", invocation.name()));
    }
}

// Takes everything by value, because the coroutine can outlive the handle call that spawned it.
asio::awaitable<void> run_task(TaskCommand command, CommandInvocation invocation, CommandResponder responder)
{
    // Copied before the invocation is moved into the command, since the failure sentences below
    // still need it.
    std::string name(invocation.name());
    CommandResult result;
    try {
        result = co_await command(std::move(invocation));
    } catch (const std::exception& error) {
        result = std::unexpected(fmt::format("Command {} failed: {}", name, error.what()));
    } catch (...) {
        result = std::unexpected(fmt::format("Command {} failed.", name));
    }
    responder.respond(std::move(result));
}

}

std::string command_not_found_message(std::string_view name)
{
    return fmt::format("Command {} not found", lossy_utf8(name));
}

CommandHandler::CommandHandler(std::shared_ptr<SharedState> state, std::shared_ptr<const CommandRegistry> registry,
    CommandGate gate, AsyncRuntime* runtime)
    : m_state(std::move(state))
    , m_registry(std::move(registry))
    , m_gate(std::move(gate))
    , m_runtime(runtime)
{
}

AsyncRuntime& CommandHandler::runtime()
{
    return m_runtime ? *m_runtime : AsyncRuntime::shared();
}

bool CommandHandler::handle(CommandCall& call)
{
    // 1. The gate (release-QA mode's) answers or refuses what it does not let pass.
    if (m_gate) {
        if (auto answer = m_gate(call.name)) {
            CommandCall taken = std::move(call);
            taken.responder.respond(std::move(*answer));
            return true;
        }
    }

    // 2. Exact lookup; a name nobody has built is not found either.
    auto entry = find_command(call.name);
    if (!entry)
        return false;

    const DirectCommand* direct = nullptr;
    const TaskCommand* task = nullptr;
    if (entry->kind == CommandKind::Direct)
        direct = m_registry->direct(call.name);
    else
        task = m_registry->task(call.name);
    // In the table but not registered: call is still untouched, so the caller can answer it.
    if (direct == nullptr && task == nullptr)
        return false;
    // Looked up before the move below, after which call.name can no longer be relied on.
    auto place = task ? m_registry->task_place(call.name) : TaskPlace::Runtime;
    CommandCall taken = std::move(call);
    if (auto error = payload_shape_error(taken)) {
        taken.responder.respond(std::unexpected(std::move(*error)));
        return true;
    }
    CommandInvocation invocation(std::move(taken.name), std::move(taken.window_label), std::move(taken.payload), *m_state);
    if (direct) {
        // 3. Direct commands run to completion here, on the calling thread.
        taken.responder.respond(run_guarded(*direct, invocation));
        return true;
    }
    // 4. Task commands run on the asynchronous runtime, or start on its blocking pool where
    //    they were registered so; nothing keeps or cancels them.
    auto executor = place == TaskPlace::BlockingPool
        ? asio::any_io_executor(asio::make_strand(runtime().blocking_pool().get_executor()))
        : runtime().executor();
    // The strand made for a pool start keeps the coroutine's steps from running at the same time
    // on two pool threads. The task is detached, so run_task has to send the answer itself.
    asio::co_spawn(executor, run_task(*task, std::move(invocation), std::move(taken.responder)), asio::detached);
    return true;
}

void CommandHandler::handle_or_not_found(CommandCall call)
{
    if (handle(call))
        return;
    // handle returned false, so call still holds its name and responder.
    call.responder.respond(std::unexpected(command_not_found_message(call.name)));
}

}
