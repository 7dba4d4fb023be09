/*
 * Looks up a thread's agent process and reports on it, cancels its work, stops it, or writes
 * further prompts and answers to it. The functions share three sources in CursorState: the process
 * table, the record of the last turn and the registry of pending starts. A process is copied out
 * of the table as a shared pointer, so the slow writes and stops run without the table lock. Where
 * both locks are held, in the kill, the table lock is taken before the records lock, and new code
 * has to keep that order to avoid a deadlock.
 */
#include "runtimes/cursor/cursor_turn_commands.hpp"

#include "runtimes/common/native_start_registry.hpp"
#include "runtimes/cursor/cursor_process.hpp"
#include "runtimes/cursor/cursor_prompt_content.hpp"
#include "runtimes/cursor/cursor_prompt_task.hpp"
#include "runtimes/cursor/cursor_state.hpp"

namespace tavrin_vazi_lib::cursor {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

constexpr const char* cursor_not_running_here = "Cursor is not currently running in this thread";

// Returns a copy of the shared pointer, which keeps the process object alive after the lock is
// dropped, even if its entry is removed meanwhile. Null means that the thread has no entry, and
// callers must test for it.
asio::awaitable<std::shared_ptr<CursorProcess>> cursor_thread_process(CursorState& state, const std::string& thread_id)
{
    auto processes = co_await state.processes->lock();
    auto found = processes->find(thread_id);
    co_return found == processes->end() ? nullptr : found->second;
}

/// Stops the process and forgets its entry when it is still the thread's; the entry of a
/// process whose exit could not be confirmed stays.
asio::awaitable<std::expected<void, std::string>> cursor_stop_and_forget(
    CursorState& state, const std::string& thread_id, std::shared_ptr<CursorProcess> process)
{
    auto stopping = process->stop();
    auto stopped = co_await std::move(stopping);
    if (!stopped)
        co_return stopped;
    // Passing the process along with the thread id lets a newer process entered during the stop
    // keep its entry. After a failed stop this step is skipped, so a later kill still finds the
    // process.
    auto forgetting = forget_cursor_process(*state.processes, thread_id, process);
    co_await std::move(forgetting);
    co_return stopped;
}

}

// Reads the record, the process and the pending start one after another, not as one snapshot, and
// works out the phase on a copy. The stored phase is not trusted: a record saying "starting" with
// no process and no pending start is answered as "completed".
asio::awaitable<std::optional<CursorTurnState>> cursor_turn_state(CursorState& state, std::string thread_id)
{
    std::optional<CursorTurnState> record;
    {
        auto records = co_await state.turn_states.lock();
        if (auto found = records->find(thread_id); found != records->end())
            record = found->second;
    }
    auto finding = cursor_thread_process(state, thread_id);
    auto process = co_await std::move(finding);
    auto pending = state.start_registry->identity(thread_id);
    // A start is registered before its record is stored, so during the early checks the record is
    // absent or belongs to the previous turn. With "t1" stored and "t2" pending, the answer is
    // built afresh for "t2". The registry entry is not asked for an effort, hence the empty text.
    if (!process && pending && (!record || record->turn_id != pending->turn_id)) {
        record = CursorTurnState {};
        record->turn_id = pending->turn_id;
        record->start_request_id = pending->start_request_id;
        record->phase = pending->phase;
        record->requested_effort = "";
        record->effort_status = "providerDefault";
    }
    if (!record)
        co_return std::nullopt;
    // The order decides the phase: a pending start of this same turn wins over the process flags,
    // and the stop flag is tested before the running flag, so a process with both set is answered
    // as "stopping".
    if (pending && pending->turn_id == record->turn_id)
        record->phase = pending->phase;
    else if (!process)
        record->phase = "completed";
    else if (process->stop_requested.load(std::memory_order_acquire))
        record->phase = "stopping";
    else if (process->running.load(std::memory_order_acquire))
        record->phase = "running";
    else
        record->phase = "completed";
    co_return record;
}

asio::awaitable<bool> cursor_turn_active(CursorState& state, std::string thread_id)
{
    auto processes = co_await state.processes->lock();
    auto found = processes->find(thread_id);
    if (found == processes->end() || !found->second)
        co_return false;
    // A requested stop still counts as active even when the running flag is already clear. A start
    // that has not yet entered its process in the table does not count.
    co_return found->second->running.load(std::memory_order_acquire) || found->second->stop_requested.load(std::memory_order_acquire);
}

asio::awaitable<std::expected<void, std::string>> cursor_turn_interrupt(CursorState& state, std::string thread_id)
{
    auto finding = cursor_thread_process(state, thread_id);
    auto process = co_await std::move(finding);
    if (!process)
        co_return std::unexpected(std::string(cursor_not_running_here));
    auto session_id = process->session_id();
    if (!session_id)
        co_return std::unexpected(std::string("Cursor session is still starting"));
    // The message carries no "id", which in JSON-RPC makes it a notification: success here means
    // that it was written, not that the agent has stopped working.
    auto writing = process->write_message(
        json { { "jsonrpc", "2.0" }, { "method", "session/cancel" }, { "params", { { "sessionId", *session_id } } } });
    auto written = co_await std::move(writing);
    // On a failed write the permission requests are not taken, so they stay open for the page to
    // answer.
    if (!written)
        co_return written;
    // A client that cancels answers the session's open permission requests as cancelled;
    // the page's later answer to one of them is refused as no longer awaited.
    for (auto& id : process->take_permission_requests()) {
        // The outcome of each answer is dropped so that one failed write does not keep the
        // remaining requests from being answered. The caller gets the result of the cancel message
        // alone.
        auto answering = process->respond(std::move(id), json { { "outcome", { { "outcome", "cancelled" } } } });
        (void)co_await std::move(answering);
    }
    co_return written;
}

asio::awaitable<std::expected<void, std::string>> cursor_turn_kill(CursorState& state, std::string thread_id,
    std::optional<std::string> expected_turn_id, std::optional<std::string> expected_start_request_id)
{
    std::shared_ptr<CursorProcess> process;
    std::shared_ptr<NativeStartEntry> cancelled;
    {
        // Held until the start is cancelled. start_cursor_turn enters its process under the same
        // lock, so that process is either seen here or entered after the cancellation, where the
        // second lookup below can find it.
        auto processes = co_await state.processes->lock();
        if (auto found = processes->find(thread_id); found != processes->end())
            process = found->second;
        std::optional<CursorTurnState> record;
        {
            auto records = co_await state.turn_states.lock();
            if (auto found = records->find(thread_id); found != records->end())
                record = found->second;
        }
        if (process) {
            // A process without a turn counts as a mismatch when a turn id is expected. The
            // request id is compared with the stored record instead, and a missing record or id is
            // a mismatch too. An expectation that was not given is not checked.
            bool other_turn = expected_turn_id && (!process->turn || process->turn->turn_id != *expected_turn_id);
            bool other_request = expected_start_request_id
                && (!record || !record->start_request_id || *record->start_request_id != *expected_start_request_id);
            if (other_turn || other_request)
                co_return std::unexpected(std::string("The Stop request belongs to an older Cursor turn; the current turn was preserved."));
        }
        // Comes after the mismatch test, so a refused Stop leaves a pending start untouched. The
        // registry gets the same expected values, which covers the case where no process exists
        // yet.
        auto cancelling = state.start_registry->cancel(thread_id, expected_turn_id, expected_start_request_id);
        if (!cancelling)
            co_return std::unexpected(std::move(cancelling).error());
        cancelled = std::move(*cancelling);
    }
    // The table lock is released by now: the stop can take time, and forget_cursor_process works
    // on the same table.
    if (process) {
        auto stopping = cursor_stop_and_forget(state, thread_id, process);
        auto stopped = co_await std::move(stopping);
        if (!stopped)
            co_return stopped;
    }
    if (cancelled) {
        auto settling = settle_cancelled_start(cancelled);
        auto settled = co_await std::move(settling);
        if (!settled)
            co_return settled;
        // The cancelled start may have entered its process after the first lookup, so the table is
        // read again once the start has settled. The turn id is compared because a newer turn may
        // own the entry by then, and that one must survive.
        auto finding = cursor_thread_process(state, thread_id);
        auto late = co_await std::move(finding);
        if (late && late->turn && late->turn->turn_id == cancelled->turn_id()) {
            auto stopping = cursor_stop_and_forget(state, thread_id, late);
            auto stopped = co_await std::move(stopping);
            if (!stopped)
                co_return stopped;
        }
    }
    // Also reached when there was neither a process nor a pending start, so stopping an idle
    // thread succeeds unless the registry refused the cancellation.
    co_return std::expected<void, std::string> {};
}

asio::awaitable<std::expected<void, std::string>> cursor_turn_steer(CursorState& state, std::string thread_id,
    std::string prompt, std::vector<CursorAttachment> attachments, std::optional<std::string> expected_turn_id)
{
    using Failure = std::unexpected<std::string>;
    auto finding = cursor_thread_process(state, thread_id);
    auto process = co_await std::move(finding);
    if (!process)
        co_return Failure(std::string(cursor_not_running_here));
    if (expected_turn_id && (!process->turn || process->turn->turn_id != *expected_turn_id))
        co_return Failure(std::string("TAVRIN_NOT_DISPATCHED: Cursor expected turn ID does not match the currently running turn."));
    auto session_id = process->session_id();
    if (!session_id)
        co_return Failure(std::string("Cursor session is still starting"));
    // The place is taken before the content is built, because building suspends and the turn could
    // otherwise end in between. From here on the ticket must be either handed to the prompt job or
    // released.
    auto admitted = process->prompt_run.admit_steer();
    if (!admitted)
        co_return Failure(std::move(admitted).error());
    auto ticket = std::move(*admitted);

    auto building = cursor_prompt_content(std::move(prompt), std::nullopt, std::move(attachments));
    auto content = co_await std::move(building);
    if (!content) {
        // Nothing goes out: the prompt gives its place up, and when it was the last one the
        // turn still ends with the results of the others.
        ticket.release();
        // A value comes back when no other prompt is left to end the turn, and then this function
        // has to finish it. The empty argument says that this prompt brings no result.
        if (auto settled = process->prompt_run.settle(std::nullopt)) {
            auto finishing = finish_cursor_turn(std::move(*settled), process, state.processes);
            co_await std::move(finishing);
        }
        co_return Failure(std::move(content).error());
    }

    auto [receipt, receipt_setter] = process::SharedOutcome<std::expected<void, std::string>>::make();
    spawn_cursor_prompt(CursorPromptJob { process, state.processes, true, std::move(ticket), std::move(*session_id),
        std::move(*content), std::move(receipt_setter) });
    // No limit of its own: the prompt's write has one once its turn in the gate came.
    auto waiting = receipt.wait_for(std::chrono::hours(24 * 365));
    auto written = co_await std::move(waiting);
    // Two layers of failure: an empty outer result means that no receipt came, so delivery is
    // unknown, while the inner value is the write's own result and is passed on unchanged.
    if (!written)
        co_return Failure(std::string("TAVRIN_DELIVERY_UNCERTAIN: Cursor did not return its input receipt; inspect the child before resending."));
    co_return std::move(*written);
}

asio::awaitable<std::expected<void, std::string>> cursor_permission_respond(
    CursorState& state, std::string thread_id, json request_id, json result)
{
    auto finding = cursor_thread_process(state, thread_id);
    auto process = co_await std::move(finding);
    if (!process)
        co_return std::unexpected(std::string(cursor_not_running_here));
    // Takes the request off the waiting list before anything is written, so a second answer to the
    // same id is refused. It must run before request_id is moved into the response.
    if (!process->take_page_answer(request_id))
        co_return std::unexpected(std::string("Cursor is no longer waiting for that request"));
    auto answering = process->respond(std::move(request_id), std::move(result));
    auto answered = co_await std::move(answering);
    co_return answered;
}

}
