/*
 * Holds one Claude turn together with its child process and carries out the operations on both.
 * Events from the process update the progress record or settle the pending context request, and
 * input leaves as JSON lines under the input lock. Stopping kills the process tree, then polls for
 * the exit until a deadline, and leaves a flag and a message behind when the exit cannot be
 * confirmed. The activity check at the end reads that flag beside the running flag, so a turn
 * whose exit is in doubt still counts as active.
 */
#include "runtimes/claude/claude_turn.hpp"

#include <csignal>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include "base/process/process_tree.hpp"
#include "runtimes/claude/claude_automatic_answers.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The pointer leads into `object`, so it is usable only while that value lives unchanged. A member
// of another type gives null, just like a missing one.
const json* string_member(const json& object, const char* name)
{
    auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return nullptr;
    return &*found;
}

}

ClaudeTurn::ClaudeTurn(std::string id, std::optional<std::string> request_id, std::shared_ptr<SharedChild> process,
    std::optional<std::uint32_t> process_id, std::optional<Pipe> standard_input, std::chrono::milliseconds cutoff_deadline)
    : turn_id(std::move(id))
    , start_request_id(std::move(request_id))
    , pid(process_id)
    , child(std::move(process))
    , running(std::make_shared<std::atomic<bool>>(true))
    , m_cutoff_deadline(cutoff_deadline)
{
    // Nobody else can hold the lock of an object still being constructed, so the attempt is
    // dereferenced without a check.
    auto slot = input.try_lock();
    **slot = std::move(standard_input);
}

// Counts by exclusion: a "local_agent" task is running unless it is ambient, awaited or in a
// finished status. Of one agent without a status, one "completed" and one task of another type,
// only the first counts, which gives 1.
std::size_t count_running_background_agents(const json& tasks)
{
    if (!tasks.is_array())
        return 0;
    static const std::set<std::string> finished { "error", "failed", "killed", "stopped", "completed", "cancelled" };
    std::size_t count = 0;
    for (const auto& task : tasks) {
        if (!task.is_object() || task.value("task_type", json()) != "local_agent")
            continue;
        // Only a JSON true excludes the task; a missing member reads as null and compares unequal.
        if (task.value("ambient", json()) == true || task.value("awaited", json()) == true)
            continue;
        if (auto* status = string_member(task, "status"); status && finished.contains(status->get<std::string>()))
            continue;
        ++count;
    }
    return count;
}

void ClaudeTurn::observe_progress(const json& event)
{
    if (!event.is_object())
        return;
    auto* type = string_member(event, "type");
    if (type == nullptr)
        return;
    // The shape checks come first, so malformed events never take the mutex. From here one lock
    // covers the whole update, and a reader cannot see half of it.
    std::lock_guard lock(progress.mutex);
    if (*type == "system") {
        auto subtype = event.value("subtype", json());
        if (subtype == "init") {
            auto capabilities = event.find("capabilities");
            // Assigned on each init event, so an init without the capability switches it off
            // again.
            progress.interrupt_send_now = capabilities != event.end() && capabilities->is_array()
                && std::find(capabilities->begin(), capabilities->end(), json("interrupt_send_now_v1")) != capabilities->end();
        } else if (subtype == "background_tasks_changed") {
            // With tracking off the count stays zero whatever the list holds, so background agents
            // then never hold a result back.
            std::size_t count = progress.track_background_agents ? count_running_background_agents(event.value("tasks", json())) : 0;
            // The instant moves only when the number changes. A repeated list with 2 agents leaves
            // it alone, while going from 2 to 1 restarts the quiet time measured from it.
            if (count != progress.running_background_agents) {
                progress.running_background_agents = count;
                progress.last_background_change_at = Clock::now();
            }
        }
        return;
    }
    if (*type != "command_lifecycle")
        return;
    auto* uuid = string_member(event, "command_uuid");
    auto* state = string_member(event, "state");
    if (uuid == nullptr || state == nullptr)
        return;
    auto id = uuid->get<std::string>();
    if (*state == "started") {
        // Looked up rather than indexed, because the uuid may belong to a message that is no
        // steer, and indexing would add it.
        if (auto found = progress.steering_commands.find(id); found != progress.steering_commands.end())
            found->second = true;
        progress.send_now_requests.erase(id);
    } else if (*state == "completed" || *state == "cancelled" || *state == "discarded" || *state == "refused") {
        // These states settle the message, so both records forget it. Any other state, such as
        // "queued", changes nothing.
        progress.steering_commands.erase(id);
        progress.send_now_requests.erase(id);
    }
}

bool ClaudeTurn::accept_context_response(const json& event)
{
    if (!event.is_object() || event.value("type", json()) != "control_response")
        return false;
    auto response = event.find("response");
    if (response == event.end() || !response->is_object())
        return false;
    auto* request_id = string_member(*response, "request_id");
    if (request_id == nullptr)
        return false;
    PendingContextRequest pending;
    {
        std::lock_guard lock(m_context_mutex);
        // Answers to other control requests, such as interrupts, have a different id and fall
        // through as not accepted.
        if (!m_pending_context_request || m_pending_context_request->request_id != request_id->get_ref<const std::string&>())
            return false;
        // Taken out under the mutex and answered after it is released, so a second response with
        // the same id finds the slot empty.
        pending = std::move(*m_pending_context_request);
        m_pending_context_request.reset();
    }
    PendingContextRequest::Reply reply;
    if (response->value("subtype", json()) == "success") {
        // The summary sits in a "response" member inside the outer "response". If it is missing,
        // the check below receives an empty optional.
        auto found = response->find("response");
        std::optional<json> summary;
        if (found != response->end())
            summary = *found;
        if (auto accepted = acceptable_claude_context_summary(summary))
            reply = std::move(*accepted);
        else
            reply = std::string("Claude Zedi returned an unavailable context summary.");
    } else {
        reply = std::string("This Claude Zedi version could not provide a context summary.");
    }
    // The request left the slot, so this is its only reply.
    if (pending.reply)
        pending.reply->try_send(boost::system::error_code {}, std::move(reply));
    // True even when the summary was rejected, because the event still belonged to this request.
    return true;
}

void ClaudeTurn::finish_context_request()
{
    std::optional<PendingContextRequest> dropped;
    {
        std::lock_guard lock(m_context_mutex);
        // A plain move would leave the optional engaged with a moved-from request; the exchange
        // really empties the slot.
        dropped = std::exchange(m_pending_context_request, std::nullopt);
    }
    if (dropped && dropped->reply)
        dropped->reply->close();
}

void ClaudeTurn::set_context_request(PendingContextRequest request)
{
    std::lock_guard lock(m_context_mutex);
    m_pending_context_request = std::move(request);
}

std::optional<std::string> ClaudeTurn::cutoff_error() const
{
    std::lock_guard lock(m_cutoff_mutex);
    return m_cutoff_error;
}

void ClaudeTurn::record_unconfirmed_exit(std::string message, bool group_signal_failed)
{
    running->store(false);
    std::lock_guard lock(m_cutoff_mutex);
    m_cutoff_error = std::move(message);
    // Once set, this stays set here: a later report without a signal failure must not hide an
    // earlier one. A new kill in cut_off overwrites it instead.
    m_group_signal_failed = m_group_signal_failed || group_signal_failed;
    cutoff_unconfirmed.store(true);
}

asio::awaitable<std::expected<void, std::string>> ClaudeTurn::write_input(const json& value)
{
    if (!running->load(std::memory_order_acquire))
        co_return std::unexpected("This Claude turn is no longer running");
    // The lock is held until the write ends, so two lines cannot mix. Whether the input was closed
    // is known only under it, hence the second check.
    auto slot = co_await input.lock();
    if (!*slot)
        co_return std::unexpected("This Claude turn is finishing");
    // Compact output escapes line breaks inside strings, so the only raw newline is the one added
    // below. Invalid UTF-8 is replaced instead of throwing.
    std::string line = value.dump(-1, ' ', false, json::error_handler_t::replace);
    line.push_back('\n');
    boost::system::error_code error;
    std::size_t written = co_await asio::async_write(**slot, asio::buffer(line), asio::redirect_error(asio::use_awaitable, error));
    if (!error && written != line.size())
        error = asio::error::broken_pipe;
    // Part of the line may already have reached the process, so the message calls the delivery
    // uncertain rather than failed.
    if (error)
        co_return std::unexpected(fmt::format("TAVRIN_DELIVERY_UNCERTAIN: Could not confirm Claude Zedi input write: {}", error.message()));
    co_return std::expected<void, std::string> {};
}

asio::awaitable<std::expected<void, std::string>> ClaudeTurn::cut_off()
{
    // Raised before `running` is cleared. The activity checks read `running` first and this flag
    // second, so in the reverse order they could take the turn for finished in between.
    cutoff_unconfirmed.store(true);
    running->store(false);
    // Held to the end, so a second cut-off waits here and then finds what the first one left.
    auto process = co_await child->lock();
    auto finish = [&](std::expected<void, std::string> result) {
        std::lock_guard lock(m_cutoff_mutex);
        m_cutoff_error = result ? std::nullopt : std::optional(result.error());
        cutoff_unconfirmed.store(!result);
        return result;
    };

    // Asked before any signal is sent: after a process is reaped, its id may be given to another
    // one.
    auto polled = process->try_wait();
    if (!polled) {
        std::string message = fmt::format("Could not inspect the Claude process before stopping it: {}", polled.error());
        std::lock_guard lock(m_cutoff_mutex);
        m_cutoff_error = message;
        co_return std::unexpected(message);
    }
    if (*polled) {
        std::lock_guard lock(m_cutoff_mutex);
        // After a delivered group signal the reaped process is the one that was stopped;
        // after a failed one nothing says what became of the group.
        if (m_cutoff_error && m_group_signal_failed)
            co_return std::unexpected(fmt::format(
                "An earlier provider cutoff remains unconfirmed ({}); the reaped process identity cannot safely be signalled again.",
                *m_cutoff_error));
        m_cutoff_error.reset();
        cutoff_unconfirmed.store(false);
        co_return std::expected<void, std::string> {};
    }

    auto begin = Clock::now();
    std::expected<void, std::string> tree_kill;
    if (pid) {
        tree_kill = kill_process_tree(static_cast<std::int32_t>(*pid));
        std::lock_guard lock(m_cutoff_mutex);
        // Overwrites the earlier outcome, because this kill is a fresh attempt on a process that
        // was still running.
        m_group_signal_failed = !tree_kill;
    }
    (void)process->start_kill();

    // Waited on a pidfd of its own: the exit notifier stays untouched for the reader's own wait.
    auto deadline = begin + m_cutoff_deadline;
    // Three outcomes: an error when polling failed, true when the process exited, false when the
    // deadline passed.
    std::expected<bool, std::string> exited = false;
    for (;;) {
        // Polled before the clock is read, so an exit right at the deadline still counts.
        auto status = process->try_wait();
        if (!status) {
            exited = std::unexpected(status.error());
            break;
        }
        if (*status) {
            exited = true;
            break;
        }
        if (Clock::now() >= deadline)
            break;
        auto exiting = process->exit_or(deadline);
        co_await std::move(exiting);
    }
    // Outranks a confirmed exit, since other processes of the tree may live on. Without a pid no
    // tree kill was tried, and the default value counts as success.
    if (!tree_kill)
        co_return finish(std::unexpected(tree_kill.error()));
    if (!exited)
        co_return finish(std::unexpected(fmt::format("Could not confirm Claude process exit: {}", exited.error())));
    if (!*exited)
        co_return finish(std::unexpected("Claude process did not exit within the cutoff deadline."));
    co_return finish({});
}

asio::awaitable<void> take_claude_turn(ClaudeTurnRegistry& turns, std::string thread_id, std::shared_ptr<ClaudeTurn> turn)
{
    auto registry = co_await turns.lock();
    auto found = registry->find(thread_id);
    // Compares the turn objects, not just the thread. If turn A finishes stopping after B was
    // registered for the same thread, B stays.
    if (found != registry->end() && found->second == turn)
        registry->erase(found);
}

asio::awaitable<bool> any_claude_turn_active(ClaudeTurnRegistry& turns)
{
    auto registry = co_await turns.lock();
    for (const auto& [thread_id, turn] : *registry) {
        if (turn->running->load(std::memory_order_acquire) || turn->cutoff_unconfirmed.load())
            co_return true;
    }
    co_return false;
}

}
