/*
 * Routes a call by name through the release-QA gate, the lookup in the command table and registry,
 * and a check of the payload's shape. A direct command then runs in place, while a task command is
 * copied into a coroutine on the runtime. Both paths turn exceptions into error results, so a
 * command that throws still produces an answer. The call is moved from only once an answer is
 * certain, so a false return leaves the responder usable for the caller.
 */
#include "lib/command_handler.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lib/async_runtime.hpp"
#include "lib/command_registry.hpp"
#include "lib/command_table.hpp"
#include "lib/shared_state.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
using nlohmann::json;

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be local to this source file.
const std::string_view release_qa_refusal = "This action is unavailable in the credential-free release QA profile";

namespace {

constexpr std::string_view providers_disabled = "Providers and authentication are disabled in the release QA profile.";

// The commands that pass the gate and run as in an ordinary run.
constexpr std::array<std::string_view, 26> release_qa_allowed {
    "state_read",
    "state_write",
    "state_delete",
    "state_read_raw",
    "audit_append",
    "audit_recent",
    "startup_ready",
    "startup_failed",
    "close_guard_claim",
    "close_guard_finish",
    "release_qa_renderer_probe",
    "local_transcript_list",
    "local_transcript_rename",
    "local_transcript_page_read",
    "local_transcript_full_read",
    "local_transcript_tail_write",
    "local_transcript_metadata_write",
    "local_transcript_snapshot_write",
    "local_transcript_write_state_read",
    "normal_chat_workspace",
    "language_tools_snapshot",
    "language_tools_set_enabled",
    "language_tools_set_auto_install",
    "preference_learning_list",
    "preference_learning_save",
    "preference_learning_forget",
};

// With the flag unset the authMethod key is left out altogether rather than set to null, so the
// two callers produce records of different shape.
json runtime_status_record(bool with_auth_method)
{
    json record = json::object();
    record["available"] = false;
    record["path"] = nullptr;
    record["version"] = nullptr;
    record["loggedIn"] = false;
    if (with_auth_method)
        record["authMethod"] = nullptr;
    record["email"] = nullptr;
    record["subscriptionType"] = nullptr;
    record["warning"] = providers_disabled;
    return record;
}

json codex_status_record()
{
    // nlohmann::json builds an object from this list because each element is a pair whose first
    // item is a string.
    return json {
        { "available", false },
        { "source", nullptr },
        { "path", nullptr },
        { "runningPath", nullptr },
        { "dataHome", nullptr },
        { "version", nullptr },
        { "runningVersion", nullptr },
        { "runningCommands", 0 },
        { "runtimeChanged", false },
        { "compatible", false },
        { "warning", providers_disabled },
    };
}

// The payload is not an object (nor absent): refuse before the command's code runs.
std::optional<std::string> payload_shape_error(const CommandCall& call)
{
    const auto* arguments = std::get_if<json>(&call.payload);
    // A payload that holds no JSON alternative passes unchecked, and so does null, which counts as
    // absent. For example {} and null pass, while [1] gets the error.
    if (arguments == nullptr || arguments->is_object() || arguments->is_null())
        return std::nullopt;
    return invalid_args_message(call.name, "arguments",
        fmt::format("invalid type: {}, expected a map", argument_decoding::describe(*arguments)));
}

// Both handlers are needed: the second catches thrown values that do not derive from
// std::exception and so have no text to report.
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

// Parameters are taken by value so that the coroutine frame owns them; handle() has usually
// returned, and its locals are gone, while the command is still running.
asio::awaitable<void> run_task(TaskCommand command, CommandInvocation invocation, CommandResponder responder)
{
    // Copied first because the invocation is moved into the command below, and the catch blocks
    // still need the name.
    std::string name(invocation.name());
    CommandResult result;
    try {
        result = co_await command(std::move(invocation));
    } catch (const std::exception& error) {
        result = std::unexpected(fmt::format("Command {} failed: {}", name, error.what()));
    } catch (...) {
        result = std::unexpected(fmt::format("Command {} failed.", name));
    }
    // Stands outside the try block, so an exception from responding cannot lead to a second answer
    // for the same call.
    responder.respond(std::move(result));
}

}

// An empty optional means "let it pass", which differs from a CommandResult that holds an error.
// For example state_read gives the empty optional, claude_models gives an empty array, and an
// unlisted name gives the refusal.
std::optional<CommandResult> release_qa_gate_answer(std::string_view name)
{
    if (std::find(release_qa_allowed.begin(), release_qa_allowed.end(), name) != release_qa_allowed.end())
        return std::nullopt;
    if (name == "claude_models" || name == "cursor_models")
        return CommandResult(json::array());
    if (name == "has_lmstudio_key" || name == "has_openrouter_key" || name == "claude_turn_active"
        || name == "cursor_turn_active")
        return CommandResult(json(false));
    if (name == "claude_runtime_status")
        return CommandResult(runtime_status_record(true));
    if (name == "cursor_runtime_status")
        return CommandResult(runtime_status_record(false));
    if (name == "codex_runtime_status" || name == "codex_runtime_status_refresh")
        return CommandResult(codex_status_record());
    // Refusal is the default, so a newly added command stays blocked in this mode until its name
    // is put in one of the lists above. A misspelled name is refused here too and never reaches
    // the "not found" answer.
    return CommandResult(std::unexpected(std::string(release_qa_refusal)));
}

std::string command_not_found_message(std::string_view name)
{
    return fmt::format("Command {} not found", lossy_utf8(name));
}

CommandHandler::CommandHandler(std::shared_ptr<SharedState> state, std::shared_ptr<const CommandRegistry> registry,
    ReleaseQaGate gate, AsyncRuntime* runtime)
    : m_state(std::move(state))
    , m_registry(std::move(registry))
    , m_gate(gate)
    , m_runtime(runtime)
{
}

AsyncRuntime& CommandHandler::runtime()
{
    // The shared runtime is created lazily, so a handler that was given its own runtime does not
    // start the shared one from here.
    return m_runtime ? *m_runtime : AsyncRuntime::shared();
}

bool CommandHandler::handle(CommandCall& call)
{
    // 1. The release-QA gate answers or refuses everything outside its allow-list.
    if (m_gate == ReleaseQaGate::On) {
        // The gate comes before the lookup, so its fixed answers do not depend on whether the
        // command is registered.
        if (auto answer = release_qa_gate_answer(call.name)) {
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
    // The table may list a name for which the registry has no code. That case must return before
    // the move below, because the caller still needs the name and responder to answer.
    if (direct == nullptr && task == nullptr)
        return false;
    CommandCall taken = std::move(call);
    if (auto error = payload_shape_error(taken)) {
        taken.responder.respond(std::unexpected(std::move(*error)));
        return true;
    }
    // The shape check has to come first, since this empties the name and payload it reads.
    CommandInvocation invocation(std::move(taken.name), std::move(taken.window_label), std::move(taken.payload), *m_state);
    if (direct) {
        // 3. Direct commands run to completion here, on the calling thread.
        taken.responder.respond(run_guarded(*direct, invocation));
        return true;
    }
    // 4. Task commands run on the asynchronous runtime; nothing keeps or cancels them.
    asio::co_spawn(runtime().executor(), run_task(*task, std::move(invocation), std::move(taken.responder)),
        asio::detached);
    // True here means only that the task was started; its answer follows later from the runtime.
    return true;
}

void CommandHandler::handle_or_not_found(CommandCall call)
{
    if (handle(call))
        return;
    call.responder.respond(std::unexpected(command_not_found_message(call.name)));
}

}
