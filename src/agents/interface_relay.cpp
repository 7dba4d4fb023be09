/*
 * Carries sub-agent tool calls to the page as events and parks the calling coroutine until an
 * answer, an end of the session or a deadline wakes it. A call first stores an entry under a fresh
 * id in `state.pending_requests`, then emits; `child_agent_respond` finds the entry by that id and
 * fills the `ReplySlot` the caller waits on. A spawn entry also carries the claim on a reserved
 * concurrency slot, so what the entry has become (waiting, answered, detached or gone) decides who
 * settles the reservation. Entries are changed under the lock of the pending map, while the slot's
 * answer has its own mutex.
 */
#include "agents/interface_relay.hpp"

#include <mutex>

#include <fmt/format.h>

#include "agents/spawn_accounting.hpp"
#include "base/utf8.hpp"
#include "ipc/event_hub.hpp"
#include "release_qa/uuid.hpp"

namespace tavrin_vazi_lib::agents {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* relay_registration_ended = "This sub-agent registration has ended.";
constexpr const char* relay_session_ended = "This sub-agent session has ended.";
constexpr const char* spawn_unconfirmed = "Tavrin Zedi did not confirm the spawn in time. It may still be starting; check `agent_status` "
                                          "before retrying so a slow start is not duplicated.";
constexpr const char* spawn_lost = "Tavrin Zedi lost the spawn acknowledgement at its timeout boundary. Check `agent_status` before "
                                   "retrying so a slow start is not duplicated.";

/// Where the page's answer lands for the one call waiting on it.
struct ReplySlot {
    // Guards `answer` only. Writers fill it before firing `wake`, so a woken call that finds it
    // empty knows it was woken for another reason.
    std::mutex mutex;
    std::optional<ToolAnswer> answer;
    process::OneShotEvent wake;
};

/// Wakes the waiting call when the entry holding its reply is dropped unanswered.
struct ReplyGuard {
    std::shared_ptr<ReplySlot> slot;
    ~ReplyGuard()
    {
        // Runs when the last copy of the reply closure goes. After a delivered answer this fires
        // again, but the answer is already in the slot by then.
        if (slot)
            slot->wake.fire();
    }
};

bool carries_terminal_scope(std::string_view tool)
{
    return tool == "set_commit_message" || tool == "get_commit_message_context" || tool == "read_project_terminal";
}

boost::asio::awaitable<void> remove_entry(ChildAgentState& state, const std::string& request_id)
{
    // Erasing an id that is already gone does nothing, so callers need not know whether the entry
    // was retired meanwhile.
    auto pending = co_await state.pending_requests->lock();
    pending->erase(request_id);
}

}

std::chrono::steady_clock::duration relay_deadline(std::string_view tool)
{
    // Collecting gets 360 s, spawning and messaging get 300 s, and other tools get 60 s, so
    // "read_project_terminal" gives up after one minute.
    if (tool == "collect_agent")
        return 360s;
    if (tool == "spawn_tavrin_agent" || tool == "send_agent_message")
        return 300s;
    return 60s;
}

InterfaceRelay page_relay()
{
    // This sender reports success for whatever it emits, so a page that does not react shows up as
    // a passed deadline, not as a dispatch error.
    return InterfaceRelay {
        [](const json& payload) -> std::expected<void, std::string> {
            emit_event("child-agent-request", payload);
            return {};
        },
        relay_deadline,
    };
}

namespace {

/// The pending entry of a call relayed for `session`: the first answer given to its reply
/// goes into `slot` and wakes its waiter.
Waiting waiting_on(const ChildAgentSession& session, const std::shared_ptr<ReplySlot>& slot)
{
    // The closure below owns the guard, and the guard owns the slot. Erasing an unanswered entry
    // therefore destroys the closure, runs the guard and wakes the caller with no answer.
    auto guard = std::make_shared<ReplyGuard>();
    guard->slot = slot;
    Waiting waiting;
    waiting.session_id = session.session_id;
    waiting.registration_id = session.registration_id;
    waiting.waiter = slot;
    waiting.reply = std::make_shared<std::move_only_function<void(ToolAnswer)>>([guard](ToolAnswer answer) {
        {
            std::lock_guard lock(guard->slot->mutex);
            // A second answer must not replace the first, which the waiter may already be reading.
            if (!guard->slot->answer)
                guard->slot->answer = std::move(answer);
        }
        // Fired after the mutex is released, so the woken call can take it at once.
        guard->slot->wake.fire();
    });
    return waiting;
}

}

boost::asio::awaitable<ToolAnswer> relay_tool_call(
    ChildAgentState& state, const InterfaceRelay& relay, std::shared_ptr<ChildAgentSession> session, std::string tool, json arguments)
{
    if (session->ended())
        co_return std::string(relay_registration_ended);
    auto uuid = release_qa::random_uuid_v4();
    if (!uuid)
        co_return fmt::format("Tavrin Zedi could not dispatch the request: {}", uuid.error());
    auto request_id = release_qa::uuid_text(*uuid);

    auto slot = std::make_shared<ReplySlot>();
    Waiting waiting = waiting_on(*session, slot);
    {
        // The entry goes in before the event is sent; otherwise a quick answer would find no id
        // and be lost.
        auto pending = co_await state.pending_requests->lock();
        pending->emplace(request_id, std::move(waiting));
    }
    // Taking the lock can suspend this call, so the registration may have ended since the first
    // test. Nothing has been sent yet, and removing the entry is all the undoing needed.
    if (session->ended()) {
        co_await remove_entry(state, request_id);
        co_return std::string(relay_registration_ended);
    }
    // Ties the registration's end to the same event as the answer, so one wait covers both.
    session->query_cancellation.notify(slot->wake);

    json payload { { "requestId", request_id }, { "sessionId", session->session_id }, { "registrationId", session->registration_id },
        { "tool", tool }, { "arguments", arguments } };
    // The key is absent for other tools, and present but null for these tools when the session has
    // no project.
    if (carries_terminal_scope(tool))
        payload["terminalScope"] = session->project_path ? json(*session->project_path) : json(nullptr);
    // An empty `emit` function counts as a failed send. The entry must go here, since no answer
    // can come for it.
    if (auto sent = relay.emit ? relay.emit(payload) : std::expected<void, std::string>(std::unexpected("no page")); !sent) {
        co_await remove_entry(state, request_id);
        co_return fmt::format("Tavrin Zedi could not dispatch the request: {}", sent.error());
    }

    auto deadline = relay.deadline ? relay.deadline(tool) : relay_deadline(tool);
    bool woken = co_await slot->wake.wait(deadline);
    std::optional<ToolAnswer> answer;
    {
        // Read even when the wait timed out: an answer that landed right at the deadline is still
        // returned.
        std::lock_guard lock(slot->mutex);
        answer = slot->answer;
    }
    // Whatever ended the wait, the entry goes: a late answer then finds nothing to fill.
    co_await remove_entry(state, request_id);
    // The order of these tests matters. An answer wins over everything, then a timeout is
    // reported, and only a wake without an answer is explained by the session's state.
    if (answer)
        co_return std::move(*answer);
    if (!woken)
        co_return std::string(tool == "send_agent_message"
                ? "Tavrin Zedi did not confirm delivery in time. The message may still be queued or starting; check agent_status before "
                  "resending so it is not duplicated."
                : "Tavrin Zedi did not answer the sub-agent request in time.");
    if (session->ended())
        co_return std::string(relay_session_ended);
    // Woken with no answer while the session lives: the entry was dropped elsewhere and its guard
    // fired.
    co_return std::string("Tavrin Zedi stopped tracking this request before it completed.");
}

boost::asio::awaitable<ToolAnswer> spawn_child_agent(
    ChildAgentState& state, const InterfaceRelay& relay, std::shared_ptr<ChildAgentSession> session, json arguments)
{
    {
        // The limit test and the reservation are one step, so two spawns never share a slot.
        auto children = co_await session->children->lock();
        if (session->ended())
            co_return std::string(relay_registration_ended);
        // Reserved spawns count like running children. With a limit of 3, two live children and
        // one reservation give 2 + 1 = 3, so a further spawn is refused.
        if (children->live_children.size() + children->reserved_spawns >= session->max_concurrent)
            co_return concurrency_limit_sentence(session->max_concurrent) + " Wait for one to finish or cancel it first.";
        ++children->reserved_spawns;
    }
    // From here every way out settles the reservation exactly once.
    auto unclaimed = [&session] { return SpawnClaim { std::nullopt, session }; };

    auto target_name = arguments.is_object() && arguments.contains("target") && arguments["target"].is_string()
        ? arguments["target"].get<std::string>()
        : std::string();
    // A known target overwrites any provider, model or label in the arguments, so the agent cannot
    // combine a target with another model. With an unknown target the arguments travel unchanged.
    if (const auto* target = session->target(target_name); target && arguments.is_object()) {
        arguments["provider"] = target->provider;
        arguments["model"] = target->model;
        arguments["label"] = target->label;
    }

    auto uuid = release_qa::random_uuid_v4();
    // The slot is already reserved, so even this failure has to go through the settlement; a plain
    // return would leave the count raised.
    if (!uuid) {
        auto settling = settle_spawn_answer(unclaimed(), fmt::format("Tavrin Zedi could not dispatch the request: {}", uuid.error()));
        co_return co_await std::move(settling);
    }
    auto request_id = release_qa::uuid_text(*uuid);

    auto slot = std::make_shared<ReplySlot>();
    Waiting waiting = waiting_on(*session, slot);
    // The claim travels with the entry, so whoever takes it out of the map takes over the duty to
    // settle it.
    waiting.spawn = unclaimed();
    {
        auto pending = co_await state.pending_requests->lock();
        pending->emplace(request_id, std::move(waiting));
    }
    // A spawn waits for the thread's session to end, not for its registration to be
    // superseded: the page may still be starting the child the next turn will collect.
    session->session_end.notify(slot->wake);

    json payload { { "requestId", request_id }, { "sessionId", session->session_id }, { "registrationId", session->registration_id },
        { "tool", "spawn_tavrin_agent" }, { "arguments", arguments } };
    // A failure known before the wait is only noted here. The entry is already in the map with its
    // claim, so the code below must still take it out and settle it.
    std::optional<ToolAnswer> early;
    if (session->ended())
        early = std::string(relay_registration_ended);
    else if (auto sent = relay.emit ? relay.emit(payload) : std::expected<void, std::string>(std::unexpected("no page")); !sent)
        early = fmt::format("Tavrin Zedi could not dispatch the request: {}", sent.error());
    bool woken = true;
    if (!early) {
        auto deadline = relay.deadline ? relay.deadline("spawn_tavrin_agent") : relay_deadline("spawn_tavrin_agent");
        woken = co_await slot->wake.wait(deadline);
    }

    // Take the entry out and decide by what it became while the call waited.
    std::optional<SpawnClaim> claim;
    ToolAnswer outcome;
    // Turned off only where the reservation stays behind with the entry.
    bool settle = true;
    {
        auto pending = co_await state.pending_requests->lock();
        auto found = pending->find(request_id);
        if (found == pending->end()) {
            // Retired (the page restarted): the retirement told the call why and left the
            // reservation to it. With neither answer nor entry the acknowledgement was lost.
            std::lock_guard lock(slot->mutex);
            if (slot->answer)
                outcome = *slot->answer;
            else if (early)
                outcome = *early;
            else
                outcome = std::string(woken ? relay_session_ended : spawn_lost);
        } else if (auto* answered = std::get_if<Answered>(&found->second)) {
            // The answer is taken from the entry, not the slot, so it counts even if the deadline
            // passed at the same moment.
            claim = std::move(answered->spawn);
            outcome = std::move(answered->answer);
            pending->erase(found);
        } else if (auto* unanswered = std::get_if<Waiting>(&found->second)) {
            if (early) {
                claim = std::move(unanswered->spawn);
                outcome = std::move(*early);
                pending->erase(found);
            } else if (!woken && !session->session_end.is_set() && unanswered->spawn) {
                // Still unanswered at the deadline while the session lives: the page may yet
                // start the child, so the reservation waits for its claim or answer.
                found->second = DetachedSpawn { std::move(*unanswered->spawn) };
                outcome = std::string(spawn_unconfirmed);
                // The entry stays in the map holding the claim, and `child_agent_respond` settles
                // it if the page answers later.
                settle = false;
            } else {
                // The session ended or the entry holds no claim to detach, so this call takes
                // whatever claim there is and closes the request.
                claim = std::move(unanswered->spawn);
                outcome = std::string(woken ? relay_session_ended : spawn_lost);
                pending->erase(found);
            }
        } else {
            // Neither waiting nor answered: the entry keeps its reservation, and settling here as
            // well would count it twice.
            outcome = std::string(spawn_unconfirmed);
            settle = false;
        }
    }
    if (!settle)
        co_return outcome;
    // Runs after the pending lock is released. With no claim taken from an entry, a fresh one for
    // the same session stands in, so the reservation is still settled.
    auto settling = settle_spawn_answer(claim ? std::move(*claim) : unclaimed(), std::move(outcome));
    co_return co_await std::move(settling);
}

boost::asio::awaitable<void> child_agent_respond(
    ChildAgentState& state, std::string request_id, std::optional<json> result, std::optional<std::string> error)
{
    ToolAnswer answer;
    // A blank error is treated as none: an error of two spaces with a null result answers with an
    // empty object.
    if (error && !utf8::trim_white_space(*error).empty())
        answer = std::move(*error);
    else
        answer = result && !result->is_null() ? std::move(*result) : json::object();

    std::shared_ptr<std::move_only_function<void(ToolAnswer)>> reply;
    std::optional<SpawnClaim> detached;
    {
        auto pending = co_await state.pending_requests->lock();
        auto found = pending->find(request_id);
        if (found == pending->end())
            co_return;
        if (auto* waiting = std::get_if<Waiting>(&found->second)) {
            // The reply is moved out before the entry is overwritten. Left inside, its guard would
            // fire on the overwrite and wake the caller before the answer is in the slot.
            reply = std::move(waiting->reply);
            // The entry is kept as answered, not erased, because a waiting spawn still has to
            // collect its claim from it. The answer is copied here and moved into the reply below.
            found->second = Answered { std::move(waiting->spawn), answer };
        } else if (auto* spawn = std::get_if<DetachedSpawn>(&found->second)) {
            detached = std::move(spawn->claim);
            pending->erase(found);
        }
        // An answered entry keeps its first answer.
    }
    // Called outside the pending lock, since it wakes a caller that needs that lock next.
    if (reply && *reply)
        (*reply)(std::move(answer));
    if (detached) {
        // Nobody waits any more: the late answer only settles the spawn's reservation.
        auto settling = settle_spawn_answer(std::move(*detached), std::move(answer));
        co_await std::move(settling);
    }
}

boost::asio::awaitable<bool> child_agent_request_active(
    ChildAgentState& state, std::string session_id, std::string registration_id, std::optional<std::string> request_id)
{
    auto sessions = co_await state.sessions->lock();
    auto found = sessions->find(session_id);
    if (found == sessions->end())
        co_return false;
    const auto& session = *found->second;
    // A session that was registered again has another registration id, so a question under the old
    // id is answered no.
    if (session.registration_id != registration_id || session.session_end.is_set() || session.query_cancellation.is_set())
        co_return false;
    if (!request_id)
        co_return true;
    // Taken while the sessions lock is still held, so both tests describe one moment. Code needing
    // both locks has to keep this order, or two callers could each wait for the other.
    auto pending = co_await state.pending_requests->lock();
    auto entry = pending->find(*request_id);
    if (entry == pending->end())
        co_return false;
    // An answered or detached entry is still in the map but no longer counts as active.
    const auto* waiting = std::get_if<Waiting>(&entry->second);
    co_return waiting != nullptr && waiting->session_id == session_id && waiting->registration_id == registration_id
        && !waiting->waiter.expired();
}

}
