/*
 * Takes a turn from the page's options to a written first prompt: register the start, check the
 * request, launch the agent, enter it in the process table, open its session, admit the prompt and
 * wait for its receipt. The steps suspend often, so a Stop, another start or a sign-in change can
 * come in between, and several conditions are therefore tested again later. CursorStartFlags
 * records how far the start came, and cursor_turn_start uses it to mark a failure as not
 * dispatched.
 */
#include "runtimes/cursor/cursor_turn_start.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "agents/live_bridge_server.hpp"
#include "base/utf8.hpp"
#include "release_qa/uuid.hpp"
#include "runtimes/common/delivery_markers.hpp"
#include "runtimes/common/native_start_registry.hpp"
#include "runtimes/common/normal_chat.hpp"
#include "runtimes/cursor/cursor_auth.hpp"
#include "runtimes/cursor/cursor_launch.hpp"
#include "runtimes/cursor/cursor_prompt_task.hpp"
#include "runtimes/cursor/cursor_session.hpp"
#include "runtimes/cursor/cursor_state.hpp"
#include "runtimes/cursor/cursor_status.hpp"

namespace tavrin_vazi_lib::cursor {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* cursor_already_working = "Cursor is already working in this thread";
constexpr const char* cursor_start_stopped = "The provider start was stopped before model dispatch.";

// A process being stopped still occupies its thread, so a new turn has to wait until both flags
// are clear.
bool cursor_process_working(const CursorProcess& process)
{
    return process.running.load(std::memory_order_acquire) || process.stop_requested.load(std::memory_order_acquire);
}

asio::awaitable<bool> cursor_thread_working(CursorProcessTable& table, const std::string& thread_id)
{
    auto processes = co_await table.lock();
    auto found = processes->find(thread_id);
    co_return found != processes->end() && found->second && cursor_process_working(*found->second);
}

}

nlohmann::ordered_json CursorTurnStarted::to_json() const
{
    nlohmann::ordered_json answer;
    answer["turnId"] = turn_id;
    answer["cursorSessionId"] = cursor_session_id;
    answer["requestedEffort"] = requested_effort;
    answer["effortStatus"] = effort_status;
    return answer;
}

// A launch that began and then failed without a confirmed cut-off keeps its sentence unchanged,
// because this code cannot vouch that nothing was sent.
std::string cursor_start_failure(const std::string& sentence, const CursorStartFlags& flags)
{
    if (!flags.launch_begun || flags.not_dispatched)
        return native_predispatch_refusal(sentence);
    return sentence;
}

// The flags are held by reference across suspensions, so the caller must keep them alive until the
// coroutine ends, as cursor_turn_start does in its own frame.
asio::awaitable<std::expected<CursorTurnStarted, std::string>> start_cursor_turn(CursorTurnOptions options,
    std::shared_ptr<CursorState> state, std::shared_ptr<agents::ChildAgentState> agents, CursorEventSink sink,
    CursorStartFlags& flags)
{
    using Failure = std::unexpected<std::string>;
    auto uuid = release_qa::random_uuid_v4();
    if (!uuid)
        co_return Failure(std::move(uuid).error());
    auto turn_id = release_qa::uuid_text(*uuid);

    // Registered ahead of the checks, so that a Stop and a state query can already find this turn
    // while they run. The guard lives to the end of the coroutine.
    auto registered = state->start_registry->begin(options.thread_id, turn_id, options.start_request_id);
    if (!registered)
        co_return Failure(std::move(registered).error());
    NativeStartGuard start = std::move(*registered);

    // An absent id is fine, but a given one must have 1 to 128 bytes: 128 passes, while 129 or an
    // empty text is refused.
    if (options.start_request_id && (options.start_request_id->empty() || options.start_request_id->size() > 128))
        co_return Failure(std::string("Invalid Cursor start request identity."));
    std::error_code ignored;
    // The error_code overload reports a file system error as "not a directory" instead of
    // throwing.
    if (utf8::is_blank(options.cwd) || !fs::is_directory(fs::path(options.cwd), ignored))
        co_return Failure(std::string("Choose a valid project folder before starting this Cursor thread."));
    auto normal_chat_folder = normal_chat::contains(fs::path(options.cwd));
    if (!normal_chat_folder)
        co_return Failure(std::move(normal_chat_folder).error());
    if (*normal_chat_folder)
        options.system_prompt = normal_chat::instructions(options.system_prompt);

    // Taken before the sign-in check and compared only after the session is open, so that a
    // sign-in change during the launch can still refuse the prompt.
    auto generation = cursor_auth_generation(state->auth);
    if (!state->auth.verified.load(std::memory_order_acquire)) {
        auto checking = read_cursor_runtime_status(*state);
        auto status = co_await std::move(checking);
        if (!status)
            co_return Failure(std::move(status).error());
        // Without an agent there is nothing to sign in to: the lookup says what is missing.
        if (!status->available)
            co_return Failure(status->warning.value_or("Tavrin Zedi could not find Cursor Agent."));
        if (!status->logged_in)
            co_return Failure(std::string("Sign in to Cursor Agent before sending a message."));
    }

    // An early refusal that spares a needless launch. The lock is gone once it answers, so the
    // test is repeated when the process is entered in the table.
    auto looking = cursor_thread_working(*state->processes, options.thread_id);
    if (co_await std::move(looking))
        co_return Failure(std::string(cursor_already_working));
    {
        // Replaces the record of the thread's previous turn. It comes after the busy check so that
        // a refused start does not overwrite the record of a turn seen at work.
        auto records = co_await state->turn_states.lock();
        CursorTurnState record;
        record.turn_id = turn_id;
        record.start_request_id = options.start_request_id;
        record.cursor_session_id = options.resume_session_id;
        record.phase = "starting";
        record.requested_effort = options.effort;
        record.effort_status = "providerDefault";
        (*records)[options.thread_id] = std::move(record);
    }
    if (options.child_agent_bridge) {
        bool live = false;
        if (agents) {
            const auto& bridge = *options.child_agent_bridge;
            auto asking = agents::is_live_bridge_server(*agents, agents::BridgeServerEntry { bridge.name, bridge.command, bridge.args });
            live = co_await std::move(asking);
        }
        if (!live)
            co_return Failure(std::string("The sub-agent bridge configuration is no longer active."));
    }
    // The awaits above gave a Stop time to cancel this start; this is the last test before an
    // agent is launched.
    if (auto current = start.assert_current(); !current)
        co_return Failure(current.error());

    // From here on a failure loses the not-dispatched marker unless discard confirms that the
    // process is gone.
    flags.launch_begun = true;
    CursorLaunchRequest launch;
    launch.turn = CursorTurnContext { options.thread_id, turn_id, options.permission, options.interactive };
    launch.sink = std::move(sink);
    launch.cwd = fs::path(options.cwd);
    launch.start_request_id = options.start_request_id;
    auto launching = launch_cursor_agent(*state, std::move(launch));
    auto launched = co_await std::move(launching);
    if (!launched)
        co_return Failure(std::move(launched).error());
    auto process = std::move(*launched);

    {
        auto processes = co_await state->processes->lock();
        auto& entry = (*processes)[options.thread_id];
        // Another start may have entered its process during the launch, and the first one at work
        // keeps the thread. An idle entry of an earlier turn, or the empty one that operator[]
        // just made, is overwritten below.
        if (entry && entry != process && cursor_process_working(*entry)) {
            // Released before the stop is awaited, so that other threads' commands are not held
            // up. The entry reference must not be used after this.
            processes.unlock();
            auto stopping = process->stop();
            (void)co_await std::move(stopping);
            co_return Failure(std::string(cursor_already_working));
        }
        entry = process;
    }

    // A failure from here on leaves an unused process: it is cut off, and only a clean cut-off
    // lets the page know the prompt never went out.
    auto discard = [&](std::string failure, const char* uncertain_form) -> asio::awaitable<std::string> {
        auto stopping = process->stop();
        auto stopped = co_await std::move(stopping);
        // Without a confirmed exit the table entry stays and not_dispatched remains false, so the
        // page gets both errors in one sentence and no marker.
        if (!stopped) {
            start.record_cutoff_error(stopped.error());
            co_return fmt::format(fmt::runtime(uncertain_form), failure, stopped.error());
        }
        auto forgetting = forget_cursor_process(*state->processes, options.thread_id, process);
        co_await std::move(forgetting);
        flags.not_dispatched = true;
        co_return failure;
    };

    auto opening = open_cursor_session(start, process, options, *state, turn_id);
    auto session = co_await std::move(opening);
    std::optional<std::string> refusal;
    std::optional<CursorPromptInputTicket> ticket;
    if (!session) {
        refusal = session.error();
    } else if (start.entry()->cancelled()) {
        // A Stop during the launch or the session setup is caught here, before the prompt gets a
        // place. A failed session is reported first, since there would be nothing to prompt.
        refusal = cursor_start_stopped;
    } else if (auto admitted = cursor_auth_admits(state->auth, generation); !admitted) {
        refusal = admitted.error();
    } else {
        process->prompt_started.store(true, std::memory_order_release);
        ticket = process->prompt_run.admit_primary();
        if (!ticket)
            refusal = "Cursor Agent stopped before the turn started.";
    }
    // The refusals above share this exit, so the process is cut off in one place. Past it, both
    // session and ticket are known to hold a value.
    if (refusal) {
        auto discarding = discard(std::move(*refusal), "{} The unused Cursor process cutoff is uncertain: {}");
        co_return Failure(co_await std::move(discarding));
    }

    auto [receipt, receipt_setter] = process::SharedOutcome<std::expected<void, std::string>>::make();
    // The job takes over the ticket and the content; false marks the first prompt, where a steer
    // passes true.
    spawn_cursor_prompt(CursorPromptJob { process, state->processes, false, std::move(*ticket), session->session_id,
        std::move(session->content), std::move(receipt_setter) });
    auto waiting = receipt.wait_for(std::chrono::hours(24 * 365));
    auto written = co_await std::move(waiting);
    if (!written)
        co_return Failure(std::string("TAVRIN_DELIVERY_UNCERTAIN: Cursor did not return the first prompt's input receipt."));
    if (!*written) {
        auto failure = written->error();
        // The prompt may have reached the agent, so the process is left running and the marker
        // goes to the page as it is. With other write failures the process is cut off as unused.
        if (failure.starts_with(delivery_uncertain_marker))
            co_return Failure(std::move(failure));
        auto discarding = discard(std::move(failure), "{} Cursor first-prompt cutoff is uncertain: {}");
        co_return Failure(co_await std::move(discarding));
    }
    co_return CursorTurnStarted { turn_id, session->session_id, options.effort, session->effort_status };
}

asio::awaitable<std::expected<CursorTurnStarted, std::string>> cursor_turn_start(CursorTurnOptions options,
    std::shared_ptr<CursorState> state, std::shared_ptr<agents::ChildAgentState> agents, CursorEventSink sink)
{
    CursorStartFlags flags;
    auto starting = start_cursor_turn(std::move(options), std::move(state), std::move(agents), std::move(sink), flags);
    auto started = co_await std::move(starting);
    // The flags are read only after the start has finished, when both have their final values.
    if (!started)
        co_return std::unexpected(cursor_start_failure(started.error(), flags));
    co_return started;
}

}
