/*
 * Turns an agent executable into a running CursorProcess. Launching resolves the path, starting
 * spawns the child with three pipes, and attaching wraps the child and sets its output readers
 * going. The initialize request is a separate step for the caller, made on the process that
 * attaching returned. The turn, the sink and the line cap given at launch are shared by both
 * readers.
 */
#include "runtimes/cursor/cursor_launch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "base/process/process_tree.hpp"
#include "base/utf8.hpp"
#include "runtimes/cursor/cursor_lookup.hpp"
#include "runtimes/cursor/cursor_output_reader.hpp"
#include "runtimes/cursor/cursor_state.hpp"

namespace tavrin_vazi_lib::cursor {

namespace asio = boost::asio;
using json = nlohmann::json;

asio::awaitable<std::expected<std::shared_ptr<CursorProcess>, std::string>> launch_cursor_agent(
    CursorState& state, CursorLaunchRequest request)
{
    auto resolving = resolve_cursor_executable(state.executable_cache);
    auto executable = co_await std::move(resolving);
    if (!executable)
        co_return std::unexpected(executable.error());
    auto starting = start_cursor_agent(state, *executable, std::move(request));
    auto started = co_await std::move(starting);
    co_return started;
}

asio::awaitable<std::expected<std::shared_ptr<CursorProcess>, std::string>> start_cursor_agent(
    CursorState& state, std::filesystem::path executable, CursorLaunchRequest request)
{
    // The agent runs as the user, with its own sign-in: it gets the application's
    // environment as it is, with colour codes turned off.
    process::Command command(executable, { "acp" });
    command.working_directory = request.cwd;
    command.env("NO_COLOR", "1");
    command.standard_input = process::Stdio::Pipe;
    command.standard_output = process::Stdio::Pipe;
    command.standard_error = process::Stdio::Pipe;
    // Needed by end_group_with_child in attach_cursor_process: ending the group must reach the
    // agent and its helpers, not the application's own group.
    command.group = process::ProcessGroup::Own;
    auto executor = co_await asio::this_coro::executor;
    auto child = process::Child::spawn(command, executor);
    if (!child)
        co_return std::unexpected(fmt::format("Could not start Cursor Agent at `{}`: {}", utf8::path_text(executable), child.error()));

    // Wrapped before attaching, so the process and the stderr reader both get the sink that
    // carries the start request's id.
    CursorEventSink sink = std::move(request.sink);
    if (request.start_request_id)
        sink = start_request_event_sink(*request.start_request_id, std::move(sink));
    co_return attach_cursor_process(std::move(*child), std::move(request.turn), std::move(sink),
        CursorAttachSettings { state.timeouts, state.output_line_cap, state.exit_processes });
}

std::expected<std::shared_ptr<CursorProcess>, std::string> attach_cursor_process(
    process::Child child, std::optional<CursorTurnContext> turn, CursorEventSink sink, CursorAttachSettings settings)
{
    // The pipes and the pid are taken while `child` is still held here; further down it is moved
    // into the SharedChild.
    auto input = child.take_stdin();
    if (!input)
        return std::unexpected(std::string("Cursor Agent did not expose stdin"));
    auto output = child.take_stdout();
    if (!output)
        return std::unexpected(std::string("Cursor Agent did not expose stdout"));
    // Unlike the other two pipes, a missing stderr is tolerated: no reader is started and the
    // output reader gets an empty task.
    auto error_output = child.take_stderr();

    std::optional<std::uint32_t> pid;
    if (auto id = child.id())
        pid = static_cast<std::uint32_t>(*id);
    if (pid && settings.exit_list) {
        // Kept apart from the process table, so the exit finds the agent even while the
        // table stays locked or before the process entered it.
        std::uint64_t start_time = 0;
        // The start time stays 0 when the identity cannot be read, and the process is listed all
        // the same. Assigning by pid replaces an older entry, so a reused pid does not keep the
        // earlier process's start time.
        if (auto identity = process_identity(*pid))
            start_time = identity->start_time;
        std::lock_guard lock(settings.exit_list->mutex);
        settings.exit_list->by_pid[*pid] = CursorExitProcess { start_time };
    }
    auto shared_child = SharedChild::make(std::move(child));
    // The agent leads its own group: whoever reaps it ends the group with it.
    shared_child->end_group_with_child();

    // `turn` and `sink` are copied, not moved, because the stderr reader below needs them too.
    auto process = std::make_shared<CursorProcess>(CursorProcessParts {
        turn, shared_child, pid, std::move(*input), sink, settings.timeouts, settings.exit_list });

    auto executor = AsyncRuntime::shared().executor();
    SpawnedTask stderr_reader;
    if (error_output)
        stderr_reader = SpawnedTask::spawn(AsyncRuntime::shared().executor(),
            forward_cursor_stderr(std::move(*error_output), shared_child, turn, sink, settings.line_cap));
    // The coroutine holds its own shared_ptr, so the process outlives a caller that drops the
    // returned one while output is still being read. It also takes over the stderr task. Being
    // detached, it reports nothing back here when it ends.
    asio::co_spawn(executor, read_cursor_output(process, std::move(*output), std::move(stderr_reader), settings.line_cap), asio::detached);
    return process;
}

// Tells the agent that this client will neither read or write files nor run terminals on its
// behalf.
json cursor_initialize_params()
{
    return { { "protocolVersion", 1 },
        { "clientCapabilities",
            { { "fs", { { "readTextFile", false }, { "writeTextFile", false } } }, { "terminal", false },
                { "_meta", { { "parameterizedModelPicker", true } } } } },
        { "clientInfo", { { "name", "Tavrin Zedi" }, { "version", "1.31.5" } } } };
}

// Takes the shared_ptr by value to keep the process alive across the await. The reply is returned
// unexamined, so the caller has to check it for an error.
asio::awaitable<CursorReply> initialize_cursor_agent(std::shared_ptr<CursorProcess> process)
{
    auto requesting = process->request("initialize", cursor_initialize_params());
    auto reply = co_await std::move(requesting);
    co_return reply;
}

}
