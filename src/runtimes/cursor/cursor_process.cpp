/*
 * Keeps the connection to one agent process: writes JSON-RPC lines, matches answers to callers by
 * id, remembers which agent requests await the page, and ends the process. A request registers an
 * outcome, writes its line and sleeps until the output reader settles that outcome. A failed write
 * and a stop both go through abort, which refuses new work, fails what waits and then has cut_off
 * kill and reap the child. Pending requests, page answers, session id and cutoff state have a
 * mutex each, not held across a suspension; the input pipe has an asynchronous lock, because a
 * write can suspend while holding it.
 */
#include "runtimes/cursor/cursor_process.hpp"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/process/process_sweep.hpp"
#include "base/process/process_tree.hpp"
#include "runtimes/cursor/cursor_state.hpp"

namespace tavrin_vazi_lib::cursor {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* no_longer_running = "This Cursor turn is no longer running";

/// How long the answer to a request may take; "session/prompt" waits for as long as the agent works.
Clock::duration cursor_answer_limit(std::string_view method, const CursorTimeouts& timeouts)
{
    // The wait needs some duration, so a hundred years stands for no limit: 24 * 365 * 100 is
    // 876,000 hours, about 3.2e18 nanoseconds, which still fits a signed 64-bit count.
    if (method == "session/prompt")
        return std::chrono::hours(24 * 365 * 100);
    if (method == "session/new" || method == "session/load")
        return timeouts.session_answer;
    return timeouts.request_answer;
}

}

// "cursor-event" carries one object and "cursor-events" an array of them; each object gets the id,
// replacing one already there. Other events and other shapes pass unchanged.
void stamp_start_request_id(std::string_view event, json& payload, const std::string& start_request_id)
{
    if (event == "cursor-event") {
        if (payload.is_object())
            payload["startRequestId"] = start_request_id;
    } else if (event == "cursor-events" && payload.is_array()) {
        for (auto& element : payload)
            if (element.is_object())
                element["startRequestId"] = start_request_id;
    }
}

// The returned sink owns both the id and the inner sink, so it may outlive the caller. With an
// empty inner sink it drops the events.
CursorEventSink start_request_event_sink(std::string start_request_id, CursorEventSink inner)
{
    return [id = std::move(start_request_id), inner = std::move(inner)](std::string_view event, json payload) {
        stamp_start_request_id(event, payload, id);
        if (inner)
            inner(event, std::move(payload));
    };
}

CursorProcess::CursorProcess(CursorProcessParts parts)
    : turn(std::move(parts.turn))
    , pid(parts.pid)
    , child(std::move(parts.child))
    , timeouts(parts.timeouts)
    , m_sink(std::move(parts.sink))
    , m_exit_list(std::move(parts.exit_list))
{
    // Nobody else can hold the lock of an object still being built, so the attempt succeeds and
    // its result is used unchecked.
    auto slot = m_input.try_lock();
    **slot = std::move(parts.input);
}

std::optional<std::string> CursorProcess::session_id() const
{
    std::lock_guard lock(m_session_mutex);
    return m_session_id;
}

void CursorProcess::set_session_id(std::string id)
{
    std::lock_guard lock(m_session_mutex);
    m_session_id = std::move(id);
}

void CursorProcess::await_page_answer(const json& id, bool permission)
{
    std::lock_guard lock(m_awaited_mutex);
    // The key is the id's JSON text, so the number 7 and the string "7" stay apart. The same id
    // asked again replaces its earlier entry.
    m_awaited.insert_or_assign(id.dump(), AwaitedRequest { id, permission });
}

// Removes the waiting permission requests and hands their ids to the caller, who now has to answer
// them: take_page_answer answers false for these ids from here on. Questions stay registered.
std::vector<json> CursorProcess::take_permission_requests()
{
    std::vector<json> taken;
    std::lock_guard lock(m_awaited_mutex);
    for (auto entry = m_awaited.begin(); entry != m_awaited.end();) {
        if (entry->second.permission) {
            taken.push_back(entry->second.id);
            entry = m_awaited.erase(entry);
        } else {
            ++entry;
        }
    }
    return taken;
}

// True once per registered request, so of two answers to the same id only the first is accepted.
bool CursorProcess::take_page_answer(const json& id)
{
    std::lock_guard lock(m_awaited_mutex);
    return m_awaited.erase(id.dump()) > 0;
}

asio::awaitable<std::expected<void, std::string>> CursorProcess::write_line(const std::string& line)
{
    // One deadline for the whole write, the wait for the input lock included.
    auto deadline = Clock::now() + timeouts.write;
    // Clamped at zero, so a passed deadline becomes an immediate time-out rather than a negative
    // wait.
    auto remaining = [&] { return std::max(deadline - Clock::now(), Clock::duration::zero()); };
    std::optional<process::AsyncLocked<std::optional<Pipe>>::Access> locked;
    if (auto free = m_input.try_lock())
        locked = std::move(*free);
    else
        locked = co_await m_input.try_lock_for(remaining());
    // Not getting the lock in time means an earlier write is still stuck, hence the same sentence
    // as for a full pipe.
    if (!locked)
        co_return std::unexpected(std::string("Cursor Agent stopped reading its input"));
    auto& pipe = **locked;
    if (!pipe)
        co_return std::unexpected(std::string("Could not write to Cursor Agent: Bad file descriptor"));

    // What the pipe takes at once needs no timer; only the rest waits, by the deadline.
    boost::system::error_code error;
    // On a blocking descriptor a full pipe would stop the whole thread inside write_some; in this
    // mode the call returns would_block instead.
    if (!pipe->non_blocking())
        pipe->non_blocking(true, error);
    std::size_t written = error ? 0 : pipe->write_some(asio::buffer(line), error);
    // These three codes only say that nothing could be taken just now, so the asynchronous write
    // below goes on from there.
    if (error && error != asio::error::would_block && error != asio::error::try_again && error != asio::error::interrupted)
        co_return std::unexpected(fmt::format("Could not write to Cursor Agent: {}", error.message()));
    if (written == line.size())
        co_return std::expected<void, std::string> {};

    // Clears a would_block of the first attempt before the same variable receives the asynchronous
    // write's result.
    error.clear();
    asio::steady_timer timer(co_await asio::this_coro::executor, remaining());
    // If 60 of 100 bytes were taken at once, this is the remaining 40.
    auto rest = asio::buffer(line) + written;
    auto writing = asio::async_write(*pipe, rest, asio::redirect_error(asio::use_awaitable, error));
    auto outcome = co_await (std::move(writing) || timer.async_wait(asio::use_awaitable));
    // The timer won and the write was cancelled, possibly in the middle of the line; write_message
    // ends the process for that reason.
    if (outcome.index() == 1)
        co_return std::unexpected(std::string("Cursor Agent stopped reading its input"));
    if (error)
        co_return std::unexpected(fmt::format("Could not write to Cursor Agent: {}", error.message()));
    // The asynchronous count covers only the second part, so both are added: 60 + 40 must give
    // 100.
    if (written + std::get<0>(outcome) != line.size())
        co_return std::unexpected(std::string("Could not write to Cursor Agent: the pipe accepted no more bytes"));
    co_return std::expected<void, std::string> {};
}

asio::awaitable<std::expected<void, std::string>> CursorProcess::write_message(json message)
{
    if (!running.load(std::memory_order_acquire))
        co_return std::unexpected(std::string(no_longer_running));
    // Compact output keeps the message on one line, as the line break added below ends it; breaks
    // inside strings are escaped. Invalid UTF-8 is replaced instead of making dump throw.
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
    line.push_back('\n');
    auto writing = write_line(line);
    auto written = co_await std::move(writing);
    if (written)
        co_return written;
    // The agent may hold half a line: nothing more can be written after it.
    auto aborting = abort(fmt::format("Cursor Agent input failed: {}", written.error()));
    (void)co_await std::move(aborting);
    // The caller gets the write's error; how the abort went is not reported here.
    co_return written;
}

// Carries one request from its place in the queue to its answer. The ticket keeps queued prompts
// in order, and the receipt tells its holder whether the line was written, well before the answer
// comes. Every way out settles both: a ticket left unreleased would hold up the prompts behind it.
asio::awaitable<CursorReply> CursorProcess::send_request(
    std::string method, json params, std::optional<CursorPromptInputTicket> ticket, std::optional<CursorReceipt> receipt)
{
    // For refusals before anything was written, so the receipt gets the plain text without the
    // delivery-uncertain marker.
    auto refuse = [&](std::string text) -> CursorReply {
        if (receipt)
            receipt->set(std::unexpected(text));
        if (ticket)
            ticket->release();
        return std::unexpected(std::move(text));
    };
    if (ticket) {
        auto waiting = ticket->gate()->wait_turn(ticket->sequence());
        auto turn_come = co_await std::move(waiting);
        if (!turn_come)
            co_return refuse(turn_come.error());
    }
    // Checked after the wait for the turn, because the process may have ended meanwhile.
    if (!running.load(std::memory_order_acquire))
        co_return refuse(no_longer_running);

    auto id = m_next_request_id.fetch_add(1, std::memory_order_relaxed);
    auto [reply, setter] = process::SharedOutcome<CursorReply>::make();
    {
        std::lock_guard lock(m_pending_mutex);
        // Registered before the write: the agent can answer before write_message returns, and
        // complete drops an answer whose id is unknown.
        m_pending.insert_or_assign(id, std::move(setter));
    }
    auto forget = [&] {
        std::lock_guard lock(m_pending_mutex);
        m_pending.erase(id);
    };
    json message { { "jsonrpc", "2.0" }, { "id", id }, { "method", method }, { "params", std::move(params) } };
    auto writing = write_message(message);
    auto written = co_await std::move(writing);
    // The next queued prompt may be written now, whatever became of this one.
    if (ticket)
        ticket->release();
    // After a failed write the agent may hold some or all of the line, so the receipt says
    // uncertain rather than not delivered.
    if (receipt) {
        if (written)
            receipt->set(std::expected<void, std::string> {});
        else
            receipt->set(std::unexpected(fmt::format("TAVRIN_DELIVERY_UNCERTAIN: Cursor input may have been written: {}", written.error())));
    }
    if (!written) {
        // Needed when write_message refused because the process was no longer running: that path
        // does not abort, so the entry could still be there.
        forget();
        co_return std::unexpected(written.error());
    }

    // The limit starts after the write, so time spent in the queue or on a slow pipe does not
    // count against the answer.
    auto waiting = reply.wait_for(cursor_answer_limit(method, timeouts));
    auto answered = co_await std::move(waiting);
    if (!answered) {
        // With the entry gone, a late answer finds no waiter and is dropped.
        forget();
        if (answered.error() == process::OutcomeMissing::timed_out)
            co_return std::unexpected(fmt::format("Cursor Agent timed out during `{}`", method));
        co_return std::unexpected(fmt::format("Cursor Agent dropped its `{}` response", method));
    }
    co_return std::move(*answered);
}

asio::awaitable<CursorReply> CursorProcess::request(std::string method, json params)
{
    auto sending = send_request(std::move(method), std::move(params), std::nullopt, std::nullopt);
    auto reply = co_await std::move(sending);
    co_return reply;
}

asio::awaitable<std::expected<void, std::string>> CursorProcess::respond(json id, json result)
{
    json message { { "jsonrpc", "2.0" }, { "id", std::move(id) }, { "result", std::move(result) } };
    auto writing = write_message(message);
    auto written = co_await std::move(writing);
    co_return written;
}

// Hands the setter over under the lock, so an answer and fail_pending_requests cannot both settle
// the same request.
std::optional<process::OutcomeSetter<CursorReply>> CursorProcess::take_request(std::uint64_t id)
{
    std::lock_guard lock(m_pending_mutex);
    auto found = m_pending.find(id);
    if (found == m_pending.end())
        return std::nullopt;
    auto setter = std::move(found->second);
    m_pending.erase(found);
    return setter;
}

void CursorProcess::fail_pending_requests(const std::string& text)
{
    std::map<std::uint64_t, process::OutcomeSetter<CursorReply>> taken;
    {
        std::lock_guard lock(m_pending_mutex);
        // Swapped out under the lock and settled after it is released, so whatever a setter wakes
        // can use the pending map at once.
        taken.swap(m_pending);
    }
    for (auto& [id, setter] : taken)
        setter.set(std::unexpected(text));
}

std::size_t CursorProcess::pending_request_count() const
{
    std::lock_guard lock(m_pending_mutex);
    return m_pending.size();
}

void CursorProcess::emit_turn_message(json message) const
{
    if (!turn)
        return;
    emit("cursor-event", json { { "threadId", turn->thread_id }, { "turnId", turn->turn_id }, { "message", std::move(message) } });
}

void CursorProcess::emit(std::string_view event, json payload) const
{
    if (m_sink)
        m_sink(event, std::move(payload));
}

// The order matters: new writes are refused first, then prompts are closed and waiting requests
// fail with the given text, and the kill comes last because it may take until its deadline.
// Callers are thus released without waiting for the process to die. The result is that of the
// cutoff alone.
asio::awaitable<std::expected<void, std::string>> CursorProcess::abort(std::string text)
{
    stop_requested.store(true, std::memory_order_release);
    running.store(false, std::memory_order_release);
    prompt_run.close();
    fail_pending_requests(text);
    auto cutting = cut_off();
    auto outcome = co_await std::move(cutting);
    co_return outcome;
}

asio::awaitable<std::expected<void, std::string>> CursorProcess::stop()
{
    // NOTE: every write goes straight to the pipe, so the input holds nothing to flush.
    auto aborting = abort("Cursor Agent stopped.");
    auto outcome = co_await std::move(aborting);
    co_return outcome;
}

// Kills the agent with what it started and waits for its exit up to the cutoff limit. The child's
// lock is held throughout, so overlapping cutoffs run one after the other and the later one finds
// the child already reaped or tries again. A failure is remembered in m_unconfirmed_cutoff for
// later calls.
asio::awaitable<std::expected<void, std::string>> CursorProcess::cut_off()
{
    stop_requested.store(true, std::memory_order_release);
    auto access = co_await child->lock();
    auto finish = [&](std::optional<std::string> failure) -> std::expected<void, std::string> {
        {
            std::lock_guard lock(m_cutoff_mutex);
            m_unconfirmed_cutoff = failure;
        }
        // Stays set after a failure and is cleared once the exit is confirmed.
        stop_requested.store(failure.has_value(), std::memory_order_release);
        if (!failure) {
            forget_exit_entry();
            return {};
        }
        return std::unexpected(std::move(*failure));
    };

    auto polled = child->try_wait(access);
    if (!polled) {
        auto text = fmt::format("Could not inspect the Cursor process before stopping it: {}", polled.error());
        std::lock_guard lock(m_cutoff_mutex);
        m_unconfirmed_cutoff = text;
        co_return std::unexpected(std::move(text));
    }
    // Already exited and now reaped, so no signal is sent: the system may give its id to another
    // process.
    if (*polled) {
        {
            std::lock_guard lock(m_cutoff_mutex);
            // After a delivered group signal the reaped child is the one that was stopped;
            // after a failed one nothing says what became of it, and its id may be reused.
            if (m_unconfirmed_cutoff && !m_group_signal_delivered)
                co_return std::unexpected(fmt::format(
                    "An earlier Cursor cutoff remains unconfirmed ({}); its reaped process identity cannot safely be signalled again.",
                    *m_unconfirmed_cutoff));
        }
        // Success here also clears a failure remembered from an earlier attempt, such as a child
        // that exited only after its deadline.
        co_return finish(std::nullopt);
    }

    auto deadline = Clock::now() + timeouts.cutoff;
    std::optional<std::string> tree_error;
    if (pid) {
        // What the agent started outside its group is found while the parent links still lead
        // to it (the child is not reaped, so the id is still its own). The group's kill stands
        // alone when it reached the group; otherwise the agent's own id is tried.
        auto killed = process::kill_group_tree(static_cast<pid_t>(*pid))
            ? std::expected<void, std::string> {}
            : kill_process_tree(static_cast<std::int32_t>(*pid));
        // Kept rather than returned, because the child itself is still killed and waited for
        // below.
        if (!killed)
            tree_error = killed.error();
        std::lock_guard lock(m_cutoff_mutex);
        // Remembered for a later call, which needs it to judge a child that was reaped in the
        // meantime.
        m_group_signal_delivered = killed.has_value();
    } else {
        std::lock_guard lock(m_cutoff_mutex);
        m_group_signal_delivered = false;
    }
    (void)access->start_kill();

    // Waited on a pidfd of its own: the child's exit notifier stays with the reader's own watch.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        // Asked before the deadline is checked, so an exit right at the limit still counts. In the
        // failures below an earlier kill error takes precedence as the likelier cause.
        auto status = child->try_wait(access);
        if (!status)
            co_return finish(tree_error.value_or(fmt::format("Could not confirm Cursor process exit: {}", status.error())));
        if (*status)
            break;
        if (Clock::now() >= deadline)
            co_return finish(tree_error.value_or("Cursor process did not exit within the cutoff deadline."));
        auto gone = access->has_exited();
        if (gone && *gone) {
            // The process has ended, yet the handle does not say so: nothing changes before the deadline.
            pause.expires_at(deadline);
            boost::system::error_code ignored;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
            // The deadline has passed by now, so the next round asks the handle one last time and
            // then gives up.
            continue;
        }
        // Wakes on the exit or at the deadline; which one it was is left to try_wait in the next
        // round.
        auto exiting = access->exit_or(deadline);
        co_await std::move(exiting);
    }
    // A failed tree kill is reported even though the child has exited, since processes it started
    // may still be running.
    co_return finish(tree_error);
}

std::optional<std::string> CursorProcess::unconfirmed_cutoff() const
{
    std::lock_guard lock(m_cutoff_mutex);
    return m_unconfirmed_cutoff;
}

// Meant for a confirmed exit: from then on the id may belong to another process and must not stay
// listed. Without a list or an id there is nothing to drop.
void CursorProcess::forget_exit_entry()
{
    if (!m_exit_list || !pid)
        return;
    std::lock_guard lock(m_exit_list->mutex);
    m_exit_list->by_pid.erase(*pid);
}

}
