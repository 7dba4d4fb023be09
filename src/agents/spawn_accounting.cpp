/*
 * Keeps a session's count of concurrent children right as a spawn goes from reservation to claim
 * to finish. A pending spawn holds one reserved slot; claim_spawn turns it into a live child, and
 * settle_spawn_answer gives it back if no claim came. Later turns run under an activation id from
 * reactivate_child, and finish_child frees the slot. retire_unclaimed_spawns takes out unclaimed
 * spawns and leaves receipts, so a repeated request can be answered again. Nested locks are taken
 * in the order sessions, pending requests, children; receipts are locked after pending requests.
 */
#include "agents/spawn_accounting.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "ipc/record_members.hpp"
#include "release_qa/uuid.hpp"

namespace tavrin_vazi_lib::agents {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr const char* claim_needs_child = "A spawn claim requires its identified child conversation.";
constexpr const char* claim_retired_registration = "This spawn belongs to a retired bridge registration.";
constexpr const char* claim_retired_spawn = "This initial spawn was retired or already answered; no provider turn may start.";
constexpr const char* claim_other_registration = "This initial spawn does not belong to the claimed registration.";
constexpr const char* claim_settled = "This initial claim has already settled or been superseded; no provider turn may start.";
constexpr const char* claim_other_child = "This initial spawn was already claimed by a different child.";
constexpr const char* claim_child_busy = "This child already owns or settled different work; the initial start was refused.";
constexpr const char* claim_no_reservation = "This initial spawn no longer owns a concurrency reservation.";
constexpr const char* claim_mismatch = "The spawn acknowledgment did not match its claimed child; its ownership remains uncertain.";

constexpr const char* retire_bad_candidates = "Recovery candidates require unique exact request, session and child identities.";
constexpr const char* retired_detached = "This undispatched initial spawn was retired.";
constexpr const char* retired_waiting
    = "The renderer restarted before this initial spawn was dispatched. Retry the assignment if it is still needed.";
constexpr const char* retirement_note
    = "Retirement receipts can be replayed only within this backend lifetime and bounded retention. An absent, expired or evicted "
      "request remains unknown; not_pending is not proof that no provider started.";

constexpr std::size_t receipt_limit = 256;
constexpr std::chrono::seconds receipt_age_limit { 1800 };

// A missing status arrives as null and, like anything else that is not a string, counts as live,
// so an unclear answer keeps its slot occupied. Any other string, such as `failed`, counts as not
// live.
bool counts_as_live(const json& status)
{
    if (!status.is_string())
        return true;
    const auto& text = status.get_ref<const std::string&>();
    return text == "running" || text == "starting" || text == "unknown";
}

bool blank_or_longer(const std::string& text, std::size_t limit)
{
    return utf8::trim_white_space(text).empty() || text.size() > limit;
}

// The registration id may be absent, but one that is given must not be blank or too long.
bool valid_candidate(const UnclaimedChildSpawnCandidate& candidate)
{
    return !blank_or_longer(candidate.request_id, 200) && !blank_or_longer(candidate.session_id, 64)
        && !blank_or_longer(candidate.child_thread_id, 200)
        && !(candidate.registration_id && blank_or_longer(*candidate.registration_id, 200));
}

/// The spawn claim an entry holds, when it is one a retirement or a claim may act on.
SpawnClaim* spawn_claim_of(PendingBridgeRequest& entry)
{
    // The result points into the entry, so it may be used only while the entry exists and the
    // caller holds the pending requests' lock or has taken the entry out of the map.
    if (auto* waiting = std::get_if<Waiting>(&entry))
        return waiting->spawn ? &*waiting->spawn : nullptr;
    if (auto* detached = std::get_if<DetachedSpawn>(&entry))
        return &detached->claim;
    return nullptr;
}

ordered_json preserved_entry(const UnclaimedChildSpawnCandidate& candidate, const char* reason)
{
    ordered_json entry;
    entry["requestId"] = candidate.request_id;
    entry["sessionId"] = candidate.session_id;
    entry["childThreadId"] = candidate.child_thread_id;
    entry["reason"] = reason;
    return entry;
}

std::shared_ptr<ChildAgentSession> registered_session(std::map<std::string, std::shared_ptr<ChildAgentSession>>& sessions, const std::string& id)
{
    auto found = sessions.find(id);
    return found == sessions.end() ? nullptr : found->second;
}

}

std::string concurrency_limit_sentence(std::uint32_t max_concurrent)
{
    return fmt::format(
        "This thread already has {} sub-agent{} running, which is its configured maximum.", max_concurrent, max_concurrent == 1 ? "" : "s");
}

// Books the child named in a spawn answer. An answer without a string `childId` changes nothing.
// The caller holds the lock on the children.
void record_spawned_child(ChildAgentRegistry& registry, const json& answer)
{
    if (!answer.is_object())
        return;
    auto child_id = answer.find("childId");
    if (child_id == answer.end() || !child_id->is_string())
        return;
    const auto& child = child_id->get_ref<const std::string&>();
    // The child becomes known before any of the returns below, whatever its status, because
    // reactivate_child later accepts known children only.
    registry.known_children.insert(child);
    // With an activation the child is already in a later turn that owns the slot, so a late answer
    // to its spawn must not touch it.
    if (registry.activations.contains(child))
        return;
    auto status = answer.find("status");
    bool live = counts_as_live(status == answer.end() ? json() : *status);
    // The finish report can overtake the spawn answer. If `c` is already in finished_children and
    // the answer says `running`, that status is out of date: this branch is skipped, `c` takes no
    // slot, and its finished mark is used up below.
    if (live && !registry.finished_children.contains(child)) {
        registry.live_children.insert(child);
        return;
    }
    // A finished child reported as still running, or a child that failed or stopped, holds no slot.
    registry.finished_children.erase(child);
    registry.live_children.erase(child);
}

// Handles a finish report without an activation id, which can only speak for the child's first
// turn. It is ignored while an activation exists, as it would free the slot of a later turn. The
// finished mark lets record_spawned_child recognise an answer that comes too late.
void record_finished_child(ChildAgentRegistry& registry, const std::string& child)
{
    if (registry.activations.contains(child))
        return;
    registry.live_children.erase(child);
    registry.finished_children.insert(child);
}

// Only the activation that holds the slot can free it. If the child now runs under `b`, a late
// report for `a` does nothing, and neither does a second report for `b`, because the first one
// erased the entry.
void record_finished_activation(ChildAgentRegistry& registry, const std::string& child, const std::string& activation_id)
{
    auto found = registry.activations.find(child);
    if (found == registry.activations.end() || found->second != activation_id)
        return;
    registry.activations.erase(found);
    registry.live_children.erase(child);
    registry.finished_children.insert(child);
}

// Adjusts the slots for one spawn answer and passes the answer on. What happens depends on whether
// a child claimed the spawn first, because a claim has already turned the reservation into a live
// child.
boost::asio::awaitable<ToolAnswer> settle_spawn_answer(SpawnClaim claim, ToolAnswer answer)
{
    if (!claim.session)
        co_return answer;
    auto children = co_await claim.session->children->lock();
    auto* value = std::get_if<json>(&answer);
    if (!claim.claimed_child) {
        // The reservation goes and the child is booked under the same lock, so no other start sees
        // the slot free in between. An answer with a running child takes reserved 1, live 0 to
        // reserved 0, live 1; an error just gives the slot back.
        if (children->reserved_spawns > 0)
            --children->reserved_spawns;
        if (value)
            record_spawned_child(*children, *value);
        co_return answer;
    }
    // An error after the claim leaves the child live, and its slot stays taken until a finish is
    // reported.
    if (!value)
        co_return answer;
    auto child_id = value->is_object() ? value->find("childId") : value->end();
    // Only an answer naming the claimed child is booked. Any other would enter a second child for
    // one reservation, so the books stay as they are and the caller gets the mismatch sentence
    // instead.
    if (value->is_object() && child_id != value->end() && child_id->is_string() && *child_id == *claim.claimed_child) {
        record_spawned_child(*children, *value);
        co_return answer;
    }
    co_return std::string(claim_mismatch);
}

// Binds a pending spawn to its child and answers whether the child's first turn may start. The
// locks are held from the checks through to the changes, so two claims cannot use the same
// reservation.
boost::asio::awaitable<std::expected<void, std::string>> claim_spawn(
    ChildAgentState& state, std::string session_id, std::string registration_id, std::string request_id, std::string child_thread_id)
{
    if (blank_or_longer(child_thread_id, 200))
        co_return std::unexpected(std::string(claim_needs_child));
    auto sessions = co_await state.sessions->lock();
    auto session = registered_session(*sessions, session_id);
    // A thread can register again under the same session id, so the registration id has to match
    // too.
    if (!session || session->registration_id != registration_id || session->session_end.is_set() || session->query_cancellation.is_set())
        co_return std::unexpected(std::string(claim_retired_registration));
    auto pending = co_await state.pending_requests->lock();
    auto entry = pending->find(request_id);
    SpawnClaim* claim = entry == pending->end() ? nullptr : spawn_claim_of(entry->second);
    if (!claim)
        co_return std::unexpected(std::string(claim_retired_spawn));
    // The caller's own session is valid at this point, but the request id may still belong to
    // another session's spawn.
    if (!claim->session || claim->session->session_id != session_id || claim->session->registration_id != registration_id)
        co_return std::unexpected(std::string(claim_other_registration));
    auto children = co_await session->children->lock();
    if (claim->claimed_child) {
        if (*claim->claimed_child != child_thread_id)
            co_return std::unexpected(std::string(claim_other_child));
        // A repeated claim by the same child succeeds without changing anything, but only while
        // the books look as the first claim left them: live, not finished and without an
        // activation. After a finish it is refused, so the first turn cannot be started twice.
        bool still_first_turn = children->live_children.contains(child_thread_id) && !children->finished_children.contains(child_thread_id)
            && !children->activations.contains(child_thread_id);
        if (!still_first_turn)
            co_return std::unexpected(std::string(claim_settled));
        co_return std::expected<void, std::string> {};
    }
    // A child found in one of these sets already has work on record, and claiming it here would
    // let one child stand for two pieces of work.
    if (children->finished_children.contains(child_thread_id) || children->live_children.contains(child_thread_id)
        || children->activations.contains(child_thread_id))
        co_return std::unexpected(std::string(claim_child_busy));
    if (children->reserved_spawns == 0)
        co_return std::unexpected(std::string(claim_no_reservation));
    // The slot changes hands without changing the total: with a limit of 3, reserved 1 and live 2
    // become reserved 0 and live 3.
    --children->reserved_spawns;
    children->known_children.insert(child_thread_id);
    children->live_children.insert(child_thread_id);
    // This mark tells settle_spawn_answer that the reservation is already spent and keeps
    // retire_unclaimed_spawns from taking the entry. The id is moved last because the inserts
    // above still need it.
    claim->claimed_child = std::move(child_thread_id);
    co_return std::expected<void, std::string> {};
}

boost::asio::awaitable<void> finish_child(
    ChildAgentState& state, std::string session_id, std::string child_thread_id, std::optional<std::string> activation_id)
{
    std::shared_ptr<ChildAgentSession> session;
    {
        // The shared pointer keeps the session alive once this block ends, so the sessions' lock
        // is not held while waiting for the children's lock.
        auto sessions = co_await state.sessions->lock();
        session = registered_session(*sessions, session_id);
    }
    if (!session)
        co_return;
    auto children = co_await session->children->lock();
    // A report with an id ends the turn started by reactivate_child; one without ends the first
    // turn.
    if (activation_id)
        record_finished_activation(*children, child_thread_id, *activation_id);
    else
        record_finished_child(*children, child_thread_id);
}

// Takes a slot for another turn of a known child and returns the activation id, which has to come
// back through finish_child to free that slot.
boost::asio::awaitable<std::expected<std::string, std::string>> reactivate_child(
    ChildAgentState& state, std::string session_id, std::string child_thread_id)
{
    std::shared_ptr<ChildAgentSession> session;
    {
        auto sessions = co_await state.sessions->lock();
        session = registered_session(*sessions, session_id);
    }
    if (!session)
        co_return std::unexpected(std::string(
            "This thread's sub-agent session is not active. The message stays queued until the parent's next turn re-registers it."));
    if (session->targets.empty() || session->child_thread || session->native_delegation)
        co_return std::unexpected(std::string("Tavrin Zedi sub-agents are switched off for this thread."));
    if (!session->collaboration_v2)
        co_return std::unexpected(std::string("Managed sub-agent conversations are switched off for this session. The message stays queued "
                                              "until a capable parent session is registered."));
    auto children = co_await session->children->lock();
    // Tested after the wait for the children's lock, since the session may have ended in the
    // meantime.
    if (session->session_end.is_set() || session->query_cancellation.is_set())
        co_return std::unexpected(std::string("This thread's sub-agent session has ended."));
    if (!children->known_children.contains(child_thread_id))
        co_return std::unexpected(std::string("That sub-agent was not spawned from this thread."));
    if (children->activations.contains(child_thread_id))
        co_return std::unexpected(std::string(
            "That sub-agent already owns a live concurrency slot. Wait for its current turn's release before continuing it."));
    // Reservations count like live children, because each may still become one. With a limit of 4,
    // three live children and one reservation refuse the turn.
    if (children->live_children.size() + children->reserved_spawns >= session->max_concurrent)
        co_return std::unexpected(concurrency_limit_sentence(session->max_concurrent));
    // The id is made before any set changes, so a failure here leaves the books untouched.
    auto uuid = release_qa::random_uuid_v4();
    if (!uuid)
        co_return std::unexpected(fmt::format("Could not continue the sub-agent: {}", uuid.error()));
    auto activation_id = release_qa::uuid_text(*uuid);
    children->finished_children.erase(child_thread_id);
    // From here on a finish report without this id is ignored for the child, so a late report
    // about its first turn cannot end the new one.
    children->activations[child_thread_id] = activation_id;
    children->live_children.insert(child_thread_id);
    co_return activation_id;
}

ordered_json retired_spawn_identity(const std::string& request_id, const SpawnClaim& claim)
{
    ordered_json identity;
    identity["requestId"] = request_id;
    identity["sessionId"] = claim.session ? claim.session->session_id : std::string();
    identity["registrationId"] = claim.session ? claim.session->registration_id : std::string();
    return identity;
}

// Drops receipts that are 1800 seconds old or older, then the oldest ones until 256 remain. The
// age is cut to whole seconds, so one of 1799.9 seconds stays. A receipt stamped later than `now`
// is kept by the first step.
void prune_retired_spawn_receipts(std::map<std::string, RetiredSpawnReceipt>& receipts, std::chrono::steady_clock::time_point now)
{
    if (receipts.empty())
        return;
    std::erase_if(receipts, [now](const auto& entry) {
        auto retired_at = entry.second.retired_at;
        return retired_at <= now && std::chrono::duration_cast<std::chrono::seconds>(now - retired_at) >= receipt_age_limit;
    });
    while (receipts.size() > receipt_limit) {
        auto earliest = std::min_element(
            receipts.begin(), receipts.end(), [](const auto& left, const auto& right) { return left.second.retired_at < right.second.retired_at; });
        receipts.erase(earliest);
    }
}

// Retires every unclaimed spawn and reports for the candidates what became of them: `retired` also
// lists replays of earlier receipts, and `preserved` gives a reason for each candidate that was
// not retired.
boost::asio::awaitable<std::expected<ordered_json, std::string>> retire_unclaimed_spawns(
    ChildAgentState& state, std::vector<UnclaimedChildSpawnCandidate> candidates)
{
    std::set<std::string> seen;
    // The whole list is checked before any lock is taken, so one malformed candidate or repeated
    // request id leaves every spawn as it was.
    for (const auto& candidate : candidates)
        if (!valid_candidate(candidate) || !seen.insert(candidate.request_id).second)
            co_return std::unexpected(std::string(retire_bad_candidates));

    auto retired = ordered_json::array();
    auto preserved = ordered_json::array();
    std::vector<SpawnClaim> detached_claims;
    {
        auto pending = co_await state.pending_requests->lock();
        auto receipts = co_await state.retired_spawns.lock();
        // Pruning comes first so that an expired receipt is not replayed below.
        prune_retired_spawn_receipts(*receipts, state.clock());

        // Runs before the unclaimed spawns are taken out. In the other order, a spawn retired by
        // this very call would already have a receipt and be listed a second time as a replay. A
        // matching spawn that is still unclaimed gets no entry here, because the later loop
        // reports it.
        for (const auto& candidate : candidates) {
            auto entry = pending->find(candidate.request_id);
            SpawnClaim* claim = entry == pending->end() ? nullptr : spawn_claim_of(entry->second);
            if (claim) {
                bool same = claim->session && claim->session->session_id == candidate.session_id
                    && (!candidate.registration_id || *candidate.registration_id == claim->session->registration_id);
                if (!same)
                    preserved.push_back(preserved_entry(candidate, "identity_mismatch"));
                else if (claim->claimed_child)
                    preserved.push_back(preserved_entry(candidate, "claimed"));
                continue;
            }
            auto receipt = receipts->find(candidate.request_id);
            if (receipt == receipts->end()) {
                preserved.push_back(preserved_entry(candidate, "not_pending"));
                continue;
            }
            auto& kept = receipt->second;
            bool same = kept.session_id == candidate.session_id && (!candidate.registration_id || *candidate.registration_id == kept.registration_id);
            // Once a receipt holds a child, it answers for that child only.
            if (!same || (kept.child_thread_id && *kept.child_thread_id != candidate.child_thread_id)) {
                preserved.push_back(preserved_entry(candidate, "identity_mismatch"));
                continue;
            }
            // A receipt written without a child takes the first one that asks: after a replay for
            // `a`, a request naming `b` is an identity mismatch.
            if (!kept.child_thread_id)
                kept.child_thread_id = candidate.child_thread_id;
            ordered_json replay;
            replay["requestId"] = candidate.request_id;
            replay["sessionId"] = kept.session_id;
            replay["registrationId"] = kept.registration_id;
            replay["childThreadId"] = candidate.child_thread_id;
            replay["replayed"] = true;
            retired.push_back(std::move(replay));
        }

        // Every unclaimed spawn of the application goes, named by a candidate or not: a page
        // that restarted can no longer start its child.
        std::vector<std::string> unclaimed;
        // The ids are collected first, because extracting an entry while iterating would
        // invalidate the loop's position.
        for (auto& [request_id, entry] : *pending)
            if (auto* claim = spawn_claim_of(entry); claim && !claim->claimed_child)
                unclaimed.push_back(request_id);
        auto now = state.clock();
        for (const auto& request_id : unclaimed) {
            // extract() removes the entry from the map but keeps it alive in `entry`, so the claim
            // and the reply stay usable. A claim_spawn that comes later finds no entry and is
            // refused.
            auto entry = pending->extract(request_id);
            auto* claim = spawn_claim_of(entry.mapped());
            auto identity = retired_spawn_identity(request_id, *claim);
            std::optional<std::string> child;
            // The pending spawn does not know its child yet, so the id comes from a candidate with
            // the same identity. Without one, the receipt stays open for a later candidate to
            // fill.
            for (const auto& candidate : candidates) {
                if (candidate.request_id == request_id && claim->session && candidate.session_id == claim->session->session_id
                    && (!candidate.registration_id || *candidate.registration_id == claim->session->registration_id)) {
                    child = candidate.child_thread_id;
                    break;
                }
            }
            if (child)
                identity["childThreadId"] = *child;
            (*receipts)[request_id] = RetiredSpawnReceipt {
                claim->session ? claim->session->session_id : std::string(),
                claim->session ? claim->session->registration_id : std::string(),
                child,
                now,
            };
            retired.push_back(std::move(identity));
            if (auto* waiting = std::get_if<Waiting>(&entry.mapped())) {
                // The waiting spawn call hears why and gives its reservation back itself.
                if (waiting->reply && *waiting->reply)
                    (*waiting->reply)(std::string(retired_waiting));
            } else {
                // A detached spawn has no waiting call to give its reservation back, so that is
                // done below. Settling waits for the children's lock, and the claims are kept
                // until the pending and receipt locks are released.
                detached_claims.push_back(std::move(*claim));
            }
        }
        // The loop may have gone over the limit: retiring 300 spawns at once leaves 256 receipts.
        prune_retired_spawn_receipts(*receipts, state.clock());
    }
    for (auto& claim : detached_claims) {
        // These claims have no child and the answer is an error text, so settling only gives the
        // reservation back. The returned answer is not needed.
        auto settling = settle_spawn_answer(std::move(claim), std::string(retired_detached));
        co_await std::move(settling);
    }

    ordered_json answer;
    answer["retired"] = std::move(retired);
    answer["preserved"] = std::move(preserved);
    // The limits go out with the answer, so the caller can tell how long a request can be repeated
    // before it comes back as `not_pending`.
    answer["receiptRetention"] = { { "maxEntries", receipt_limit }, { "maxAgeSeconds", receipt_age_limit.count() } };
    answer["note"] = retirement_note;
    co_return answer;
}

}

namespace tavrin_vazi_lib::argument_decoding {

std::expected<agents::UnclaimedChildSpawnCandidate, std::string> Decoder<agents::UnclaimedChildSpawnCandidate>::decode(const nlohmann::json& value)
{
    agents::UnclaimedChildSpawnCandidate candidate;
    RecordMembers reader(value, "UnclaimedChildSpawnCandidate", 4, 3);
    reader.required("requestId", candidate.request_id);
    reader.required("sessionId", candidate.session_id);
    reader.required("childThreadId", candidate.child_thread_id);
    // When this is left out, the request and session ids alone decide whether a candidate matches
    // a spawn.
    reader.optional("registrationId", candidate.registration_id);
    return reader.finish(std::move(candidate));
}

}
