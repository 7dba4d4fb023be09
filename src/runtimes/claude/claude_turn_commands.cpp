/*
 * Carries out the page's commands on a running turn: steering it, answering its requests,
 * interrupting, stopping and asking whether it is active. A command finds the turn in the
 * registry, lets that lock go and works on the shared turn object, so it has to check again under
 * the input lock whether the turn can still take input. Steers are recorded in the progress record
 * before they are written, and progress events settle them later. An interrupt asks first and cuts
 * off when the write fails or the watchdog runs out, while a kill cuts off directly and also
 * cancels a start in progress. The registration at the end connects these functions to named
 * commands.
 */
#include "runtimes/claude/claude_turn_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "ipc/command_helpers.hpp"
#include "ipc/command_registry.hpp"
#include "release_qa/uuid.hpp"
#include "runtimes/claude/claude_state.hpp"
#include "runtimes/claude/claude_user_message.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace turn_commands_detail {

constexpr std::string_view not_running_here = "Claude is not currently running in this thread";
// Marks a steer refused before any byte was written, so the same input can be sent again without
// arriving twice. A failed write has the uncertain-delivery prefix instead.
constexpr std::string_view not_dispatched = "TAVRIN_NOT_DISPATCHED: ";

// The shared pointer keeps the turn alive after the registry lock is released. The turn may end or
// leave the registry in the meantime, so finding it does not prove that it still runs.
asio::awaitable<std::shared_ptr<ClaudeTurn>> find_turn(ClaudeState& state, const std::string& thread_id)
{
    auto registry = co_await state.turns.lock();
    auto found = registry->find(thread_id);
    if (found == registry->end())
        co_return nullptr;
    co_return found->second;
}

std::expected<std::string, std::string> new_request_id()
{
    auto uuid = release_qa::random_uuid_v4();
    if (!uuid)
        return std::unexpected(std::move(uuid).error());
    return release_qa::uuid_text(*uuid);
}

/// Writes one compact JSON line to an input the caller holds locked, every byte of it.
asio::awaitable<std::expected<void, std::string>> write_line(ClaudeTurn::Pipe& input, const json& value)
{
    // ClaudeTurn::write_input would ask for the input lock again, which the callers here already
    // hold across their own checks.
    std::string line = value.dump(-1, ' ', false, json::error_handler_t::replace);
    line.push_back('\n');
    boost::system::error_code error;
    // A line that fits the pipe goes out at once; only the rest waits for room.
    std::size_t written = 0;
    // Set once per input: each change is a system call on the way to Claude Zedi.
    if (!input.non_blocking())
        input.non_blocking(true, error);
    if (!error)
        written = input.write_some(asio::buffer(line), error);
    // A full pipe is no failure: nothing was written, and the whole line goes through the waiting
    // write below.
    if (error == asio::error::would_block || error == asio::error::try_again)
        error.clear();
    // Continues where the first write stopped. If 65,536 of 100,000 bytes went out, the remaining
    // 34,464 are sent from that offset.
    if (!error && written < line.size())
        written += co_await asio::async_write(
            input, asio::buffer(line.data() + written, line.size() - written), asio::redirect_error(asio::use_awaitable, error));
    if (!error && written != line.size())
        error = asio::error::broken_pipe;
    // Only the bare system message is returned; each caller adds what the failure means for its
    // own command.
    if (error)
        co_return std::unexpected(error.message());
    co_return std::expected<void, std::string> {};
}

/// Cuts the turn off and forgets it once its exit is confirmed; the entry stays otherwise.
asio::awaitable<std::expected<void, std::string>> stop_turn(ClaudeState& state, const std::string& thread_id, std::shared_ptr<ClaudeTurn> turn)
{
    auto stopping = turn->cut_off();
    auto stopped = co_await std::move(stopping);
    // The entry that stays keeps the unconfirmed turn visible to the activity checks and lets a
    // later stop find it again.
    if (!stopped)
        co_return stopped;
    auto taking = take_claude_turn(state.turns, thread_id, turn);
    co_await std::move(taking);
    co_return stopped;
}

/// Writes one control response for a relayed request, exactly once per request id.
asio::awaitable<std::expected<void, std::string>> answer_control_request(
    ClaudeState& state, const std::string& thread_id, const std::string& request_id, json response, std::string_view gone)
{
    auto finding = find_turn(state, thread_id);
    auto turn = co_await std::move(finding);
    if (!turn)
        co_return std::unexpected(std::string(gone));
    json answer = { { "type", "control_response" }, { "response", std::move(response) } };
    // Held until this function returns. A second answer to the same request waits here and then
    // finds the id gone, so it is not written.
    auto serialised = co_await turn->answer_lock.lock();
    {
        // The inner block releases the set before the write, so a slow write does not keep others
        // from adding or removing requests.
        auto pending = co_await turn->pending_control_requests.lock();
        if (!pending->contains(request_id))
            co_return std::unexpected(std::string("This Claude turn is no longer waiting for that request"));
    }
    auto writing = turn->write_input(answer);
    auto written = co_await std::move(writing);
    // The id stays pending after a failed write, so the request can still be answered.
    if (!written)
        co_return written;
    // Locked afresh after the write. If the id was removed in the meantime, erasing it does
    // nothing.
    auto pending = co_await turn->pending_control_requests.lock();
    pending->erase(request_id);
    co_return std::expected<void, std::string> {};
}

}

using namespace turn_commands_detail;

// The cheap checks come first, then the message is built without any lock, and only then is the
// input locked. Everything that must still hold at the moment of writing is tested after that
// lock.
asio::awaitable<std::expected<std::string, std::string>> claude_turn_steer(ClaudeState& state, ClaudeSteerRequest request)
{
    auto refuse = [](std::string_view sentence) { return std::unexpected(fmt::format("{}{}", not_dispatched, sentence)); };
    auto finding = find_turn(state, request.thread_id);
    auto turn = co_await std::move(finding);
    if (!turn)
        co_return std::unexpected(std::string(not_running_here));
    // Without an expected id, the steer goes to whichever turn is running in the thread.
    if (request.expected_turn_id && *request.expected_turn_id != turn->turn_id)
        co_return refuse("Claude expected turn ID does not match the currently running turn.");
    // A steer written now could reach the process ahead of the message that opens the turn.
    if (!turn->prompt_delivered.load())
        co_return refuse("Claude is still confirming its billing method and sending the original message. Try this input again when "
                         "startup finishes.");
    // Built before the input lock is taken, so preparing attachments does not hold up other
    // writes.
    auto building = claude_user_message(request.thread_id, std::move(request.prompt), std::move(request.attachments));
    auto message = co_await std::move(building);
    if (!message)
        co_return std::unexpected(std::move(message).error());
    // Lifecycle events name the message by this uuid, which makes it the key under which
    // observe_progress finds the steer.
    std::string steer_id = message->value("uuid", std::string());

    // The input lock orders this steer against every other write and the closing of the input.
    auto input = co_await turn->input.lock();
    // The turn may have ended while the message was being built or while this call waited for the
    // lock.
    if (!turn->running->load(std::memory_order_acquire) || !*input)
        co_return refuse("This Claude turn is finishing.");
    {
        std::lock_guard lock(turn->progress.mutex);
        // Tested under the same mutex hold that records the steer, so an interrupt comes either
        // before both or after both.
        if (turn->progress.interrupt_requested)
            co_return refuse("This Claude turn is stopping.");
        // Recorded before the write, because the process may report "started" before this
        // coroutine resumes, and that event would find no entry. False means not started yet.
        turn->progress.steering_commands[steer_id] = false;
        turn->progress.last_steer_at = std::chrono::steady_clock::now();
    }
    auto writing = write_line(**input, *message);
    auto written = co_await std::move(writing);
    if (!written) {
        // Forgotten, so that it can never be delivered later.
        {
            std::lock_guard lock(turn->progress.mutex);
            turn->progress.steering_commands.erase(steer_id);
        }
        co_return std::unexpected(fmt::format("TAVRIN_DELIVERY_UNCERTAIN: Could not confirm Claude Zedi input write: {}", written.error()));
    }
    // The page gets the uuid back and can pass it to claude_turn_deliver_steer_now as the expected
    // steer.
    co_return steer_id;
}

// Asks the process to take up an already written steer at once. The steer itself is not sent
// again; the control request only names its uuid.
asio::awaitable<std::expected<void, std::string>> claude_turn_deliver_steer_now(
    ClaudeState& state, std::string thread_id, std::string expected_turn_id, std::string expected_steer_id)
{
    auto finding = find_turn(state, thread_id);
    auto turn = co_await std::move(finding);
    if (!turn)
        co_return std::unexpected(std::string(not_running_here));
    if (expected_turn_id != turn->turn_id)
        co_return std::unexpected(std::string("Claude has already moved on to a different turn."));
    // Made before any state changes, so a failure here leaves nothing to undo.
    auto request_id = new_request_id();
    if (!request_id)
        co_return std::unexpected(std::move(request_id).error());

    // claude_turn_steer holds this lock from recording a steer to the end of its write. A steer
    // found below has therefore been written in full, not just recorded.
    auto input = co_await turn->input.lock();
    if (!turn->running->load(std::memory_order_acquire))
        co_return std::unexpected(std::string("This Claude turn has finished."));
    if (!*input)
        co_return std::unexpected(std::string("This Claude turn is finishing."));
    {
        auto& progress = turn->progress;
        std::lock_guard lock(progress.mutex);
        if (progress.interrupt_requested)
            co_return std::unexpected(std::string("This Claude turn is stopping."));
        // Set from the capabilities in the init event, so this also refuses when no such event has
        // been seen yet.
        if (!progress.interrupt_send_now)
            co_return std::unexpected(std::string(
                "This Claude Zedi version does not support Send now safely. Update Claude Zedi or wait for the queued message."));
        auto steer = progress.steering_commands.find(expected_steer_id);
        // True in the map means the process reported the message as started, and a settled message
        // is no longer in the map at all.
        if (steer == progress.steering_commands.end() || steer->second)
            co_return std::unexpected(std::string("Claude has already read this message, or it is no longer queued."));
        if (progress.send_now_requests.contains(expected_steer_id))
            co_return std::unexpected(std::string("Delivery has already been requested for this message."));
        // Inserted under the same lock as the test above, so of two calls at once only one passes.
        // observe_progress removes the entry when the message starts or is settled.
        progress.send_now_requests.insert(expected_steer_id);
    }
    // An interrupt request in form, but "send_now" and the message uuid tie it to one steer. The
    // turn's own interrupt flag stays untouched.
    json delivery = { { "type", "control_request" }, { "request_id", *request_id },
        { "request", { { "subtype", "interrupt" }, { "send_now", true }, { "message_uuid", expected_steer_id } } } };
    auto writing = write_line(**input, delivery);
    auto written = co_await std::move(writing);
    if (!written) {
        {
            // Taken back so that a new attempt is not turned away as already requested.
            std::lock_guard lock(turn->progress.mutex);
            turn->progress.send_now_requests.erase(expected_steer_id);
        }
        co_return std::unexpected(fmt::format("Could not request Claude message delivery: {}", written.error()));
    }
    co_return std::expected<void, std::string> {};
}

asio::awaitable<std::expected<void, std::string>> claude_permission_respond(
    ClaudeState& state, std::string thread_id, std::string request_id, json result)
{
    // Copied first, because the result is moved into the response below and is needed again after
    // the write.
    json allowance = result;
    // The id is copied, not moved, since answer_control_request needs it to find the pending
    // entry.
    json response = { { "subtype", "success" }, { "request_id", request_id }, { "response", std::move(result) } };
    auto answering = answer_control_request(state, thread_id, request_id, std::move(response), "This Claude turn is no longer waiting for approval");
    auto answered = co_await std::move(answering);
    // Kept only once Claude Zedi has it: an allowance it never got is no allowance.
    if (answered)
        state.session_allowances.remember(thread_id, allowance);
    co_return answered;
}

asio::awaitable<std::expected<void, std::string>> claude_control_error(
    ClaudeState& state, std::string thread_id, std::string request_id, std::string message)
{
    // Goes the same way as an approval, with the subtype "error", and leaves the session
    // allowances alone.
    json response = { { "subtype", "error" }, { "request_id", request_id }, { "error", std::move(message) } };
    auto answering = answer_control_request(state, thread_id, request_id, std::move(response), "This Claude turn is no longer running");
    co_return co_await std::move(answering);
}

// Runs detached, so it takes its arguments by value: the shared pointers keep the state and the
// turn alive until the timer has run.
asio::awaitable<void> watch_claude_interrupt(std::shared_ptr<ClaudeState> state, std::string thread_id, std::shared_ptr<ClaudeTurn> turn)
{
    try {
        asio::steady_timer timer(co_await asio::this_coro::executor, state->timeouts.interrupt_watchdog);
        // Errors of the wait are not told apart; whatever ends it, the running flag decides what
        // happens next.
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        // The interrupt worked or something else ended the turn, so there is nothing left to cut
        // off.
        if (!turn->running->load(std::memory_order_acquire))
            co_return;
        auto stopping = stop_turn(*state, thread_id, turn);
        co_await std::move(stopping);
    } catch (const std::exception&) {
        // Nobody waits for the watchdog: a failure leaves the turn to the page's stop.
    }
}

// Success means only that the request was written. The turn itself ends later, through its own
// output or through the watchdog.
asio::awaitable<std::expected<void, std::string>> claude_turn_interrupt(std::shared_ptr<ClaudeState> state, std::string thread_id)
{
    auto finding = find_turn(*state, thread_id);
    auto turn = co_await std::move(finding);
    if (!turn)
        co_return std::unexpected(std::string(not_running_here));
    auto request_id = new_request_id();
    if (!request_id)
        co_return std::unexpected(std::move(request_id).error());
    {
        std::lock_guard lock(turn->progress.mutex);
        // Set before the request is written: from now on new steers are refused, and a held result
        // may be released at once.
        turn->progress.interrupt_requested = true;
    }
    // Started before the write, so the time limit also covers a write that stalls on a full pipe
    // or waits for the input lock.
    asio::co_spawn(AsyncRuntime::shared().executor(), watch_claude_interrupt(state, thread_id, turn), asio::detached);

    json interrupt = { { "type", "control_request" }, { "request_id", *request_id }, { "request", { { "subtype", "interrupt" } } } };
    auto writing = turn->write_input(interrupt);
    auto written = co_await std::move(writing);
    if (written)
        co_return written;
    // A process that cannot be asked to stop is cut off at once instead of after the watchdog's
    // delay.
    auto stopping = stop_turn(*state, thread_id, turn);
    auto stopped = co_await std::move(stopping);
    if (!stopped)
        co_return std::unexpected(fmt::format("{}. Claude cutoff could not be confirmed: {}", written.error(), stopped.error()));
    // Still the write error, although the process has been stopped: the caller learns that the
    // interrupt itself did not get through.
    co_return written;
}

// Stops in two stages, first the registered turn and then a start still in progress. The registry
// is locked only for lookups, because stop_turn takes the same lock to remove the entry.
asio::awaitable<std::expected<void, std::string>> claude_turn_kill(ClaudeState& state, std::string thread_id,
    std::optional<std::string> expected_turn_id, std::optional<std::string> expected_start_request_id)
{
    std::shared_ptr<ClaudeTurn> turn;
    std::shared_ptr<NativeStartEntry> cancelled;
    {
        // Held across the lookup and the cancellation, so no turn can be registered between the
        // two.
        auto registry = co_await state.turns.lock();
        if (auto found = registry->find(thread_id); found != registry->end()) {
            turn = found->second;
            // Each expectation is tested only when it is given. If "t2" is running and the request
            // names "t1", the command is refused before any start is cancelled.
            bool other_turn = expected_turn_id && *expected_turn_id != turn->turn_id;
            // A turn without a start request id differs from every expected one, so it is kept.
            bool other_start = expected_start_request_id && turn->start_request_id != expected_start_request_id;
            if (other_turn || other_start)
                co_return std::unexpected(std::string("The Stop request belongs to an older Claude turn; the current turn was preserved."));
        }
        auto cancelling = state.start_registry->cancel(thread_id, expected_turn_id, expected_start_request_id);
        if (!cancelling)
            co_return std::unexpected(std::move(cancelling).error());
        cancelled = std::move(*cancelling);
    }

    if (turn) {
        auto stopping = stop_turn(state, thread_id, turn);
        auto stopped = co_await std::move(stopping);
        if (!stopped)
            co_return stopped;
    }
    if (cancelled) {
        // Waits until the cancelled start has settled; looking for a late turn before that could
        // miss one that is about to be registered.
        auto settling = settle_cancelled_start(cancelled);
        auto settled = co_await std::move(settling);
        if (!settled)
            co_return settled;
        // The start may have registered its turn before it saw the cancellation.
        std::shared_ptr<ClaudeTurn> late;
        {
            auto registry = co_await state.turns.lock();
            // The turn id must be that of the cancelled start, so a different turn in the same
            // thread is left alone.
            if (auto found = registry->find(thread_id); found != registry->end() && found->second->turn_id == cancelled->turn_id())
                late = found->second;
        }
        if (late) {
            auto stopping = stop_turn(state, thread_id, late);
            auto stopped = co_await std::move(stopping);
            if (!stopped)
                co_return stopped;
        }
    }
    // Also reached when there was no turn and no start to cancel, so stopping an idle thread
    // succeeds.
    co_return std::expected<void, std::string> {};
}

asio::awaitable<bool> claude_turn_active(ClaudeState& state, std::string thread_id)
{
    auto registry = co_await state.turns.lock();
    auto found = registry->find(thread_id);
    if (found == registry->end())
        co_return false;
    // The same test as in any_claude_turn_active, for one thread: a stopped turn stays active
    // until its exit is confirmed.
    co_return found->second->running->load(std::memory_order_acquire) || found->second->cutoff_unconfirmed.load();
}

void register_claude_turn_commands(CommandRegistry& registry)
{
    using namespace command_helpers;
    // Static storage lets the handlers below use it without a capture.
    static constexpr const char* unavailable = "Claude Zedi is not available.";
    registry.add_task("claude_turn_steer", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        TAVRIN_DECODE(prompt, call.required<std::string>("prompt"));
        TAVRIN_DECODE(attachments, call.required<std::vector<ClaudeAttachment>>("attachments"));
        TAVRIN_DECODE(expected_turn_id, call.optional<std::string>("expectedTurnId"));
        TAVRIN_REQUIRE_STATE(state, ClaudeState, unavailable);
        // The decoded values are moved into a request that the coroutine owns, so nothing refers
        // back to the call's arguments.
        ClaudeSteerRequest request { std::move(*thread_id), std::move(*prompt), std::move(*attachments), std::move(*expected_turn_id) };
        auto steering = claude_turn_steer(*state, std::move(request));
        auto steered = co_await std::move(steering);
        if (!steered)
            co_return fail(std::move(steered).error());
        // Answers with the steer's uuid, while the other commands that change a turn answer with
        // null on success.
        co_return answer_value(json(std::move(*steered)));
    });
    registry.add_task("claude_turn_deliver_steer_now", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        TAVRIN_DECODE(expected_turn_id, call.required<std::string>("expectedTurnId"));
        TAVRIN_DECODE(expected_steer_id, call.required<std::string>("expectedSteerId"));
        TAVRIN_REQUIRE_STATE(state, ClaudeState, unavailable);
        auto delivering = claude_turn_deliver_steer_now(*state, std::move(*thread_id), std::move(*expected_turn_id), std::move(*expected_steer_id));
        auto delivered = co_await std::move(delivering);
        co_return answer_null(std::move(delivered));
    });
    registry.add_task("claude_permission_respond", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        TAVRIN_DECODE(request_id, call.required<std::string>("requestId"));
        // Taken as raw JSON and passed on whole, so the page decides the shape of the permission
        // result.
        TAVRIN_DECODE(result, call.required_value("result"));
        TAVRIN_REQUIRE_STATE(state, ClaudeState, unavailable);
        auto answering = claude_permission_respond(*state, std::move(*thread_id), std::move(*request_id), std::move(*result));
        auto answered = co_await std::move(answering);
        co_return answer_null(std::move(answered));
    });
    registry.add_task("claude_control_error", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        TAVRIN_DECODE(request_id, call.required<std::string>("requestId"));
        TAVRIN_DECODE(message, call.required<std::string>("message"));
        TAVRIN_REQUIRE_STATE(state, ClaudeState, unavailable);
        auto answering = claude_control_error(*state, std::move(*thread_id), std::move(*request_id), std::move(*message));
        auto answered = co_await std::move(answering);
        co_return answer_null(std::move(answered));
    });
    registry.add_task("claude_turn_interrupt", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        TAVRIN_REQUIRE_STATE(state, ClaudeState, unavailable);
        // Passes the shared pointer itself, not a reference to the state, because the watchdog
        // outlives this command.
        auto interrupting = claude_turn_interrupt(state, std::move(*thread_id));
        auto interrupted = co_await std::move(interrupting);
        co_return answer_null(std::move(interrupted));
    });
    registry.add_task("claude_turn_kill", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        // Both expectations are optional; with neither, whatever turn or start the thread has is
        // stopped.
        TAVRIN_DECODE(expected_turn_id, call.optional<std::string>("expectedTurnId"));
        TAVRIN_DECODE(expected_start_request_id, call.optional<std::string>("expectedStartRequestId"));
        TAVRIN_REQUIRE_STATE(state, ClaudeState, unavailable);
        auto killing = claude_turn_kill(*state, std::move(*thread_id), std::move(*expected_turn_id), std::move(*expected_start_request_id));
        auto killed = co_await std::move(killing);
        co_return answer_null(std::move(killed));
    });
    registry.add_task("claude_turn_active", [](CommandInvocation call) -> CommandTask {
        TAVRIN_DECODE(thread_id, call.required<std::string>("threadId"));
        auto state = call.state().try_get<ClaudeState>();
        // Without the state no turn can be running, so this answers false instead of the error the
        // other commands give.
        if (!state)
            co_return answer_value(json(false));
        auto asking = claude_turn_active(*state, std::move(*thread_id));
        bool active = co_await std::move(asking);
        co_return answer_value(json(active));
    });
}

}
