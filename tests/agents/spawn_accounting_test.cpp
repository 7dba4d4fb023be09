/*
 * Tests the accounting that keeps a thread's sub-agents within its configured maximum. A spawn
 * first takes a reservation; a claim or an answer naming a child turns it into a live child, while
 * a refusal, session end or retirement gives it back. The registry tests call the record functions
 * directly on a ChildAgentRegistry, and the fixture tests run the coroutines on the shared async
 * runtime with a relay that plays the page. A test reads the requestId from the payload that relay
 * recorded, then uses it to claim, answer or retire the same spawn. Order matters throughout,
 * since the same call gives a different result before and after a claim, a finish or a deadline.
 */
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/bridge_registrations.hpp"
#include "agents/commands.hpp"
#include "agents/interface_relay.hpp"
#include "agents/spawn_accounting.hpp"
#include "base/async_runtime.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "support/async_support.hpp"

using namespace tavrin_vazi_lib;
using namespace tavrin_vazi_lib::agents;
using namespace std::chrono_literals;
using nlohmann::json;
using tavrin_test::run_task;

namespace {

// Flattens either kind of answer to text for one comparison. The "value: " prefix keeps a JSON
// result apart from a plain message: the string no stays no, while an object reads value:
// {"childId":"x"}.
std::string said(const ToolAnswer& answer)
{
    auto* text = std::get_if<std::string>(&answer);
    return text ? *text : "value: " + std::get<json>(answer).dump();
}

// Gives success a text of its own, so a claim that was wrongly accepted shows up as "ok" in the
// failure output instead of reading an error that is not there.
std::string refusal(const std::expected<void, std::string>& result)
{
    return result ? "ok" : result.error();
}

// Reactivation returns this sentence as it stands, while a refused spawn adds advice to wait or
// cancel, so the spawn tests append that part themselves. The singular and plural forms are
// separate constants because the wording changes with the limit.
const std::string limit_one = "This thread already has 1 sub-agent running, which is its configured maximum.";
const std::string limit_three = "This thread already has 3 sub-agents running, which is its configured maximum.";
// The text a spawn returns when its deadline passes. It is not a refusal: the request stays
// pending and its reservation stays taken, because the child may still start.
const std::string spawn_unconfirmed = "Tavrin Zedi did not confirm the spawn in time. It may still be starting; check `agent_status` before "
                                      "retrying so a slow start is not duplicated.";
const std::string renderer_restarted
    = "The renderer restarted before this initial spawn was dispatched. Retry the assignment if it is still needed.";
const std::string retired_or_answered = "This initial spawn was retired or already answered; no provider turn may start.";

/// A thread with a crew of one ("reviewer") whose spawns go to a recording page.
class SpawnFixture : public ::testing::Test {
protected:
    // Registers the session under thread-1 and wires the relay and clock to fixture members, so a
    // test can change the deadline or the time after setup. No coroutine runs yet, so the session
    // map's lock is free and the result of try_lock can be dereferenced directly.
    void SetUp() override
    {
        session = make_session("registration-1");
        (**state.sessions->try_lock())["thread-1"] = session;
        // Plays a page that accepts each payload. It runs on the async runtime while the test
        // thread reads the same members, hence the lock. The promise is dropped after use because
        // setting a promise twice throws, and a later spawn may emit when nobody is waiting.
        relay.emit = [this](const json& payload) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex);
            sent.push_back(payload);
            if (told) {
                told->set_value(payload);
                told.reset();
            }
            return {};
        };
        // Reads the member at call time, so a test can let one spawn run out after 50ms and then
        // give the next one 30s.
        relay.deadline = [this](std::string_view) { return deadline; };
        state.clock = [this] { return now; };
    }

    // Builds a session for thread-1 that differs between calls only in its registration id, which
    // lets a test put a newer registration of the same thread in place of the old one.
    std::shared_ptr<ChildAgentSession> make_session(std::string registration_id)
    {
        auto made = std::make_shared<ChildAgentSession>();
        made->session_id = "thread-1";
        made->registration_id = std::move(registration_id);
        ChildAgentTarget reviewer;
        reviewer.id = "reviewer";
        reviewer.provider = "claude";
        reviewer.model = "claude-sonnet";
        reviewer.label = "Reviewer";
        made->targets = { reviewer };
        // With a limit of one, a single reservation or live child fills the thread. Tests that
        // need several spawns at once raise this first.
        made->max_concurrent = 1;
        // Reactivation is refused while this is false, so it is on by default.
        made->collaboration_v2 = true;
        return made;
    }

    /// Starts a spawn; answers its future and the payload the page was told (null when the
    /// spawn was refused before reaching the page).
    std::pair<std::future<ToolAnswer>, json> spawn(json arguments = { { "target", "reviewer" }, { "prompt", "Review it." } })
    {
        // The promise must be armed before the coroutine starts. In the other order the page could
        // be told before anyone listened, and an accepted spawn would look refused.
        std::promise<json> promise;
        auto payload = promise.get_future();
        {
            std::lock_guard lock(mutex);
            told.emplace(std::move(promise));
        }
        auto answer = boost::asio::co_spawn(
            AsyncRuntime::shared().executor(), spawn_child_agent(state, relay, session, std::move(arguments)), boost::asio::use_future);
        // A refused spawn never reaches the page, so silence for 200ms is taken as a refusal and
        // reported as a null payload. The answer future is returned either way and may not be
        // ready yet.
        if (payload.wait_for(200ms) != std::future_status::ready) {
            std::lock_guard lock(mutex);
            // Disarms the promise so that a later payload is not delivered to a wait that has
            // already been given up.
            told.reset();
            return { std::move(answer), json() };
        }
        return { std::move(answer), payload.get() };
    }

    // Returns a copy taken under the lock. It is a snapshot: changing it has no effect on the
    // session, so tests that alter the registry lock session->children themselves.
    ChildAgentRegistry registry() { return **session->children->try_lock(); }
    std::uint32_t reserved() { return registry().reserved_spawns; }
    // Counts requests the page has not settled yet. That includes spawns whose caller already got
    // the unconfirmed text and spawns that are claimed but not answered.
    std::size_t pending_count() { return (**state.pending_requests->try_lock()).size(); }

    // The defaults match the session made in SetUp, so a test spells out a registration or thread
    // only when it wants a mismatch.
    std::expected<void, std::string> claim(const std::string& request, const std::string& child, std::string registration = "registration-1",
        std::string session_id = "thread-1")
    {
        return run_task(claim_spawn(state, session_id, registration, request, child));
    }

    ChildAgentState state;
    std::shared_ptr<ChildAgentSession> session;
    InterfaceRelay relay;
    // Long enough that a spawn keeps waiting until the test answers it; tests about deadlines
    // lower it to 50ms.
    std::chrono::steady_clock::duration deadline = 30s;
    // The clock handed to the state. It moves only when a test adds to it, so a receipt can age by
    // half an hour without any waiting.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point {} + 10000h;
    // Guards sent and told, which the relay changes from the runtime while the test thread arms,
    // clears or reads them.
    std::mutex mutex;
    std::vector<json> sent;
    // Holds a promise only while spawn() waits for its payload; empty at other times, in which
    // case the relay just records.
    std::optional<std::promise<json>> told;
};

}

// Feeds one spawn answer at a time into a fresh registry and checks the live, finished and known
// marks for child "c". No caller or page is involved, which isolates the rules for reading an
// answer.
TEST(SpawnRegistryTest, SpawnAnswersByStatus)
{
    struct Case {
        const char* name;
        // Stands for a finish that arrived before the spawn's own answer. Such a child must not
        // take a slot when the answer comes in, or the slot would stay taken with no finish left
        // to free it.
        bool finished_before;
        // Seeds a follow-up turn: the child is live and holds activation "a-1" before the answer
        // is recorded.
        bool activated;
        json answer;
        bool live_after;
        bool finished_after;
        bool known_after;
    };
    // An unknown, missing or non-string status counts as running, so a child that may be working
    // still takes a slot. Another string, such as "Running" with a capital, counts as not running.
    // The answer uses up an earlier finished mark even when the status is "failed", and an answer
    // without a string childId leaves no trace at all.
    const Case cases[] = {
        { "running", false, false, { { "childId", "c" }, { "status", "running" } }, true, false, true },
        { "starting", false, false, { { "childId", "c" }, { "status", "starting" } }, true, false, true },
        { "unknown reads as running", false, false, { { "childId", "c" }, { "status", "unknown" } }, true, false, true },
        { "no status reads as running", false, false, { { "childId", "c" } }, true, false, true },
        { "status not a string", false, false, { { "childId", "c" }, { "status", 3 } }, true, false, true },
        { "running for a finished child clears the mark only", true, false, { { "childId", "c" }, { "status", "running" } }, false, false,
            true },
        { "failed", true, false, { { "childId", "c" }, { "status", "failed" } }, false, false, true },
        { "stopped", false, false, { { "childId", "c" }, { "status", "stopped" } }, false, false, true },
        { "case-sensitive", false, false, { { "childId", "c" }, { "status", "Running" } }, false, false, true },
        { "no childId changes nothing", false, false, { { "status", "running" } }, false, false, false },
        { "childId not a string", false, false, { { "childId", 7 } }, false, false, false },
        { "not an object", false, false, json::array({ "c" }), false, false, false },
        { "a live follow-up owns the slot", false, true, { { "childId", "c" }, { "status", "stopped" } }, true, false, true },
    };
    for (const auto& c : cases) {
        ChildAgentRegistry registry;
        if (c.finished_before)
            registry.finished_children.insert("c");
        if (c.activated) {
            // An activation comes with a live mark, as a reactivated child holds both. The
            // "stopped" answer in that row belongs to the first turn and must not free the
            // follow-up's slot.
            registry.activations["c"] = "a-1";
            registry.live_children.insert("c");
        }
        record_spawned_child(registry, c.answer);
        EXPECT_EQ(registry.live_children.contains("c"), c.live_after) << c.name;
        EXPECT_EQ(registry.finished_children.contains("c"), c.finished_after) << c.name;
        EXPECT_EQ(registry.known_children.contains("c"), c.known_after) << c.name;
    }

    // A second identical "running" answer after the finished mark was cleared takes a slot.
    ChildAgentRegistry twice;
    // The first answer uses up the finished mark and takes no slot. The second finds no mark left,
    // so it is treated like any running child.
    twice.finished_children.insert("c");
    record_spawned_child(twice, { { "childId", "c" }, { "status", "running" } });
    record_spawned_child(twice, { { "childId", "c" }, { "status", "running" } });
    EXPECT_TRUE(twice.live_children.contains("c"));
}

// While a child has an activation, just a finish carrying that same id may free its slot. This
// keeps the late finish of an older turn from releasing a newer one.
TEST(SpawnRegistryTest, FinishingHonoursTheCurrentActivation)
{
    ChildAgentRegistry registry;
    registry.live_children = { "c", "d" };
    // Child "c" has a current activation and "d" has none, so the same plain finish is ignored for
    // one and accepted for the other.
    registry.activations["c"] = "a-1";

    record_finished_child(registry, "c");
    EXPECT_TRUE(registry.live_children.contains("c")) << "a finish without the activation id is ignored";
    record_finished_activation(registry, "c", "a-2");
    EXPECT_TRUE(registry.activations.contains("c")) << "the wrong activation id is ignored";
    record_finished_activation(registry, "c", "a-1");
    EXPECT_FALSE(registry.live_children.contains("c"));
    EXPECT_TRUE(registry.finished_children.contains("c"));
    EXPECT_FALSE(registry.activations.contains("c"));
    // A repeated finish after the activation is gone does no harm: the finished mark stays as it
    // was.
    record_finished_activation(registry, "c", "a-1");
    EXPECT_TRUE(registry.finished_children.contains("c"));

    record_finished_child(registry, "d");
    EXPECT_FALSE(registry.live_children.contains("d"));
    EXPECT_TRUE(registry.finished_children.contains("d"));
}

TEST_F(SpawnFixture, ASpawnReachesThePageWithTheDestinationsModelAndItsAnswerTakesTheSlot)
{
    // The caller asks for its own model and provider, but the payload must carry those of the
    // configured target. The child then runs on what the thread was set up with, not on what the
    // arguments name.
    auto [answer, payload] = spawn({ { "target", "reviewer" }, { "prompt", "p" }, { "model", "own-choice" }, { "provider", "openai" } });
    ASSERT_TRUE(payload.is_object());
    EXPECT_EQ(payload["tool"], "spawn_tavrin_agent");
    EXPECT_EQ(payload["arguments"]["model"], "claude-sonnet");
    EXPECT_EQ(payload["arguments"]["provider"], "claude");
    EXPECT_EQ(payload["arguments"]["label"], "Reviewer");
    // The slot is held from the moment the page is told, before any child exists, so another spawn
    // cannot slip in between.
    EXPECT_EQ(reserved(), 1u);
    std::string request = payload["requestId"];

    // The page claims the spawn for its new child before the child's first turn.
    EXPECT_EQ(refusal(claim(request, "child-a")), "ok");
    // The claim moves the slot instead of adding one: reservations go from 1 to 0 while child-a
    // becomes live, so the total in use stays at 1.
    EXPECT_EQ(reserved(), 0u);
    EXPECT_TRUE(registry().live_children.contains("child-a"));
    EXPECT_EQ(refusal(claim(request, "child-a")), "ok") << "a repeated claim by the same child answers again";
    EXPECT_EQ(refusal(claim(request, "child-b")), "This initial spawn was already claimed by a different child.");

    // The claim has already used the reservation. The answer only confirms the same child, so the
    // count must stay at 0 and the live set must not grow.
    run_task(child_agent_respond(state, request, json { { "childId", "child-a" }, { "status", "running" } }, std::nullopt));
    EXPECT_EQ(said(answer.get()), R"(value: {"childId":"child-a","status":"running"})");
    EXPECT_EQ(reserved(), 0u);
    EXPECT_EQ(pending_count(), 0u);
    EXPECT_EQ(registry().live_children, std::set<std::string> { "child-a" });

    // The slot is taken: a second spawn meets the limit with one sub-agent and no plural.
    auto [second, second_payload] = spawn();
    EXPECT_TRUE(second_payload.is_null());
    EXPECT_EQ(said(second.get()), limit_one + " Wait for one to finish or cancel it first.");

    // No activation id is needed here because child-a was never reactivated.
    run_task(finish_child(state, "thread-1", "child-a", std::nullopt));
    EXPECT_TRUE(registry().live_children.empty());
    // The answer removed the request from the pending ones, so even the child that once held the
    // claim is refused now.
    EXPECT_EQ(refusal(claim(request, "child-a")), retired_or_answered);
}

// Reservations fill the limit just as live children do: three unanswered spawns use up a maximum
// of 3, and the fourth is refused without a payload.
TEST_F(SpawnFixture, UnsettledReservationsCountAgainstTheLimit)
{
    session->max_concurrent = 3;
    std::vector<std::string> requests;
    std::vector<std::future<ToolAnswer>> answers;
    for (int i = 0; i < 3; ++i) {
        auto [answer, payload] = spawn();
        ASSERT_TRUE(payload.is_object());
        requests.push_back(payload["requestId"]);
        answers.push_back(std::move(answer));
    }
    EXPECT_EQ(reserved(), 3u);
    auto [fourth, fourth_payload] = spawn();
    EXPECT_TRUE(fourth_payload.is_null());
    EXPECT_EQ(said(fourth.get()), limit_three + " Wait for one to finish or cancel it first.");

    // A refusal by the page gives its reservation back at once.
    run_task(child_agent_respond(state, requests[0], std::nullopt, std::string("The destination is not ready.")));
    // Waiting on the future first makes sure the spawn coroutine has returned before the
    // reservation count is read. The count then drops from 3 to 2.
    EXPECT_EQ(said(answers[0].get()), "The destination is not ready.");
    EXPECT_EQ(reserved(), 2u);
    // Starts at 1 because request 0 is already refused. These answers come without a claim, so
    // each answer itself turns a reservation into a live child: 2 reserved become c1 and c2.
    for (std::size_t i = 1; i < 3; ++i)
        run_task(child_agent_respond(state, requests[i], json { { "childId", "c" + std::to_string(i) } }, std::nullopt));
    EXPECT_EQ(reserved(), 0u);
    EXPECT_EQ(registry().live_children.size(), 2u);
}

// Checking the limit and taking the reservation must happen as one step. If they were separate,
// both spawns could see a free slot and the thread would run two children with a limit of one.
TEST_F(SpawnFixture, TwoSpawnsRacingForOneSlotGetOneSlot)
{
    // Started directly instead of through spawn(), which waits for a payload before it returns and
    // would let the first spawn settle in before the second one began.
    auto first = boost::asio::co_spawn(AsyncRuntime::shared().executor(), spawn_child_agent(state, relay, session, { { "target", "reviewer" } }),
        boost::asio::use_future);
    auto second = boost::asio::co_spawn(AsyncRuntime::shared().executor(), spawn_child_agent(state, relay, session, { { "target", "reviewer" } }),
        boost::asio::use_future);
    // Exactly one of the two is refused at once; the other waits for the page.
    std::future<ToolAnswer>* refused = nullptr;
    // Either spawn may lose, so both futures are polled in turn. The loop is bounded at 400 rounds
    // of at most 10ms, about 4 seconds.
    for (int i = 0; i < 400 && !refused; ++i) {
        if (first.wait_for(5ms) == std::future_status::ready)
            refused = &first;
        else if (second.wait_for(5ms) == std::future_status::ready)
            refused = &second;
    }
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(said(refused->get()), limit_one + " Wait for one to finish or cancel it first.");
    EXPECT_EQ(reserved(), 1u);
    std::string request;
    {
        std::lock_guard lock(mutex);
        // A single payload shows that the refused spawn never reached the page.
        ASSERT_EQ(sent.size(), 1u);
        request = sent[0]["requestId"];
    }
    run_task(child_agent_respond(state, request, std::nullopt, std::string("no")));
    // Picks the future that was not refused; its get() returns because the page has just answered.
    auto& waiting = refused == &first ? second : first;
    EXPECT_EQ(said(waiting.get()), "no");
    EXPECT_EQ(reserved(), 0u);
}

// Running out of time ends the caller's wait, not the request. Giving the reservation back at this
// point would let a retry run beside a child that is merely slow to start.
TEST_F(SpawnFixture, ASpawnUnconfirmedAtItsDeadlineKeepsItsReservationForALateAnswer)
{
    deadline = 50ms;
    auto [answer, payload] = spawn();
    std::string request = payload["requestId"];
    EXPECT_EQ(said(answer.get()), spawn_unconfirmed);
    EXPECT_EQ(reserved(), 1u);
    EXPECT_EQ(pending_count(), 1u);
    // The request is still pending but no caller waits for it any more, so it does not count as
    // active.
    EXPECT_FALSE(run_task(child_agent_request_active(state, "thread-1", "registration-1", request)));

    // The late answer settles the reservation and records the child.
    run_task(child_agent_respond(state, request, json { { "childId", "late" }, { "status", "running" } }, std::nullopt));
    EXPECT_EQ(reserved(), 0u);
    EXPECT_EQ(pending_count(), 0u);
    EXPECT_TRUE(registry().live_children.contains("late"));
}

// A claim and a late answer can both try to settle one reservation. The count is unsigned, so an
// unchecked second release from 0 would wrap to a huge number and block further spawns.
TEST_F(SpawnFixture, AClaimRacingALateAnswerSettlesOnce)
{
    deadline = 50ms;
    auto [answer, payload] = spawn();
    std::string request = payload["requestId"];
    EXPECT_EQ(said(answer.get()), spawn_unconfirmed);

    // Claimed while detached, then answered naming another child: nothing is recorded and the
    // reservation, already used by the claim, is not given back twice.
    EXPECT_EQ(refusal(claim(request, "child-a")), "ok");
    EXPECT_EQ(reserved(), 0u);
    run_task(child_agent_respond(state, request, json { { "childId", "child-b" } }, std::nullopt));
    EXPECT_EQ(reserved(), 0u);
    EXPECT_FALSE(registry().known_children.contains("child-b"));
    // The mismatching answer still closed the request, so the child that made the claim cannot
    // claim it again.
    EXPECT_EQ(refusal(claim(request, "child-a")), retired_or_answered);

    // The claim's answer with the right child is accepted unchanged.
    SpawnClaim claimed { std::string("x"), session };
    EXPECT_EQ(said(run_task(settle_spawn_answer(claimed, json { { "childId", "x" } }))), R"(value: {"childId":"x"})");
    // An answer without a childId counts as a mismatch too. It cannot prove which child was
    // started, so the message leaves ownership open.
    EXPECT_EQ(said(run_task(settle_spawn_answer(claimed, json { { "status", "running" } }))),
        "The spawn acknowledgment did not match its claimed child; its ownership remains uncertain.");
    // A plain text answer is passed through without comparing any child.
    EXPECT_EQ(said(run_task(settle_spawn_answer(claimed, std::string("failed")))), "failed");
}

// Covers both states a spawn can be in when its session ends. The waiting one has a caller to
// inform; the detached one has none left, so its reservation has to be returned by the session's
// end itself.
TEST_F(SpawnFixture, TheSessionsEndStopsAWaitingSpawnAndSettlesDetachedOnes)
{
    session->max_concurrent = 2;
    deadline = 50ms;
    auto [detached, detached_payload] = spawn();
    EXPECT_EQ(said(detached.get()), spawn_unconfirmed);
    // Raised after the first spawn has run out, so the second is still waiting when the session
    // ends.
    deadline = 30s;
    auto [waiting, waiting_payload] = spawn();
    EXPECT_EQ(reserved(), 2u);

    run_task(end_bridge_session(state, "thread-1"));
    EXPECT_EQ(said(waiting.get()), "This sub-agent session has ended.");
    EXPECT_EQ(reserved(), 0u);
    EXPECT_EQ(pending_count(), 0u);
    EXPECT_TRUE(registry().known_children.empty());
}

// Registering a thread again replaces its session but does not end it. Spawns made under the old
// registration keep waiting and can still be answered, though no longer claimed.
TEST_F(SpawnFixture, ASupersededRegistrationKeepsItsSpawnWaiting)
{
    auto [answer, payload] = spawn();
    std::string request = payload["requestId"];
    auto newer = make_session("registration-2");
    // Both sessions use one registry, so the open reservation keeps counting against the limit
    // under the new registration.
    newer->children = session->children;
    newer->session_end = session->session_end;
    // Cancels the old query alone. The spawn goes on waiting because session_end has not been set.
    session->query_cancellation.set();
    (**state.sessions->try_lock())["thread-1"] = newer;
    EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);

    // The thread's current registration is now registration-2, so the old id is turned away before
    // the request itself matters.
    EXPECT_EQ(refusal(claim(request, "child-a", "registration-1")), "This spawn belongs to a retired bridge registration.");
    // The current id passes that first check, but the request was made under registration-1, which
    // gives the second message.
    EXPECT_EQ(refusal(claim(request, "child-a", "registration-2")), "This initial spawn does not belong to the claimed registration.");
    run_task(child_agent_respond(state, request, std::nullopt, std::string("gone")));
    EXPECT_EQ(said(answer.get()), "gone");
    EXPECT_EQ(reserved(), 0u);
}

// Builds the state behind each refusal one at a time while a single spawn stays open, which also
// shows that a refused claim does not use the request up.
TEST_F(SpawnFixture, ClaimRefusalsInTheirOrder)
{
    auto [answer, payload] = spawn();
    std::string request = payload["requestId"];
    // One byte over the accepted length of 200.
    EXPECT_EQ(refusal(claim(request, std::string(201, 'c'))), "A spawn claim requires its identified child conversation.");
    EXPECT_EQ(refusal(claim(request, "   ")), "A spawn claim requires its identified child conversation.");
    EXPECT_EQ(refusal(claim(request, "c", "registration-1", "thread-2")), "This spawn belongs to a retired bridge registration.");
    EXPECT_EQ(refusal(claim(request, "c", "registration-9")), "This spawn belongs to a retired bridge registration.");
    EXPECT_EQ(refusal(claim("never-asked", "c")), retired_or_answered);

    {
        // The lock is held just for this block, so it is free again when the next claim needs the
        // registry.
        auto children = session->children->try_lock();
        (*children)->finished_children.insert("done");
        (*children)->live_children.insert("busy");
    }
    EXPECT_EQ(refusal(claim(request, "done")), "This child already owns or settled different work; the initial start was refused.");
    EXPECT_EQ(refusal(claim(request, "busy")), "This child already owns or settled different work; the initial start was refused.");
    {
        auto children = session->children->try_lock();
        (*children)->reserved_spawns = 0;
    }
    // The child is unknown and the request is pending, but a claim can only convert a reservation
    // that exists. Without this check the child would be live beyond what was reserved.
    EXPECT_EQ(refusal(claim(request, "fresh")), "This initial spawn no longer owns a concurrency reservation.");
    EXPECT_FALSE(registry().known_children.contains("fresh"));
    // A 200-byte child id is accepted once a reservation is there.
    (*session->children->try_lock())->reserved_spawns = 1;
    EXPECT_EQ(refusal(claim(request, std::string(200, 'c'))), "ok");
    // After the claimed child finished, the same claim is refused.
    run_task(finish_child(state, "thread-1", std::string(200, 'c'), std::nullopt));
    // The request is still unanswered and the child is the one that claimed it, yet its work is
    // over. Accepting the repeat would allow a second turn for a child with no slot.
    EXPECT_EQ(refusal(claim(request, std::string(200, 'c'))),
        "This initial claim has already settled or been superseded; no provider turn may start.");

    session->session_end.set();
    // The session's end is checked before the state of the request: another child already claimed
    // it, yet the registration message comes back.
    EXPECT_EQ(refusal(claim(request, "c")), "This spawn belongs to a retired bridge registration.");
    EXPECT_EQ(said(answer.get()), "This sub-agent session has ended.");
}

TEST_F(SpawnFixture, ReactivationRefusalsAndSlots)
{
    // Activation ids differ from call to call, so success is reduced to the id's length, as in
    // ok:36.
    auto reactivate = [this](const std::string& child, std::string session_id = "thread-1") {
        auto result = run_task(reactivate_child(state, session_id, child));
        return result ? std::string("ok:") + std::to_string(result->size()) : result.error();
    };
    {
        auto children = session->children->try_lock();
        (*children)->known_children = { "a", "b" };
        (*children)->finished_children = { "a", "b" };
    }
    EXPECT_EQ(reactivate("a", "thread-2"),
        "This thread's sub-agent session is not active. The message stays queued until the parent's next turn re-registers it.");
    EXPECT_EQ(reactivate("stranger"), "That sub-agent was not spawned from this thread.");

    // Success has three effects in one step: the returned id is stored as the child's activation,
    // the finished mark is cleared, and the thread's only slot is taken.
    auto activation = run_task(reactivate_child(state, "thread-1", "a"));
    ASSERT_TRUE(activation);
    EXPECT_EQ(activation->size(), 36u);
    EXPECT_EQ(registry().activations.at("a"), *activation);
    EXPECT_FALSE(registry().finished_children.contains("a"));
    EXPECT_EQ(reactivate("a"), "That sub-agent already owns a live concurrency slot. Wait for its current turn's release before continuing it.");
    EXPECT_EQ(reactivate("b"), limit_one);
    run_task(finish_child(state, "thread-1", "a", std::nullopt));
    EXPECT_EQ(reactivate("b"), limit_one) << "a finish without the activation id keeps the slot";
    // The matching id frees the slot, so "b" can be reactivated next under the limit of one.
    run_task(finish_child(state, "thread-1", "a", *activation));
    EXPECT_EQ(reactivate("b"), "ok:36");

    // The earlier activation of "a" is gone, so the test reaches the limit check: a, x and y make
    // 3 of 3. The next case mixes both kinds of use, 1 live child plus 2 reservations, again 3.
    session->max_concurrent = 3;
    (*session->children->try_lock())->live_children = { "a", "x", "y" };
    EXPECT_EQ(reactivate("a"), limit_three) << "a child itself live counts";
    (*session->children->try_lock())->live_children = { "x" };
    (*session->children->try_lock())->reserved_spawns = 2;
    EXPECT_EQ(reactivate("a"), limit_three) << "unclaimed reservations count";

    // From here the thread stays full, so each refusal below shows a check that comes before the
    // limit.
    session->collaboration_v2 = false;
    EXPECT_EQ(reactivate("a"),
        "Managed sub-agent conversations are switched off for this session. The message stays queued until a capable parent session is "
        "registered.");
    // The message changes although collaboration_v2 is still false, so this flag is checked first.
    session->child_thread = true;
    EXPECT_EQ(reactivate("a"), "Tavrin Zedi sub-agents are switched off for this thread.");
    session->child_thread = false;
    session->collaboration_v2 = true;
    session->query_cancellation.set();
    EXPECT_EQ(reactivate("a"), "This thread's sub-agent session has ended.");
    // The query is still cancelled, yet the switched-off message wins, so an empty target list is
    // checked before cancellation.
    session->targets.clear();
    EXPECT_EQ(reactivate("a"), "Tavrin Zedi sub-agents are switched off for this thread.");
}

// A child may get a follow-up while its first turn is still closing. The activation then owns the
// slot, and the first turn's finish, which carries no id, must not free it.
TEST_F(SpawnFixture, ReactivatingAChildStillInItsFirstTurnOutlivesThatTurnsFinish)
{
    session->max_concurrent = 2;
    (*session->children->try_lock())->known_children = { "a" };
    (*session->children->try_lock())->live_children = { "a" };
    // The child is live but has no activation, and 1 live child out of 2 leaves room, so the call
    // succeeds.
    auto activation = run_task(reactivate_child(state, "thread-1", "a"));
    ASSERT_TRUE(activation);
    run_task(finish_child(state, "thread-1", "a", std::nullopt));
    EXPECT_TRUE(registry().live_children.contains("a"));
    // The activation id is right but the thread is not, so nothing is released.
    run_task(finish_child(state, "unknown-thread", "a", *activation));
    EXPECT_TRUE(registry().live_children.contains("a"));
}

// Sets up one detached, one waiting and one claimed spawn, then retires. Unclaimed spawns are
// given up because no child has taken them, while the claimed one must survive and be answered as
// usual.
TEST_F(SpawnFixture, RetirementAfterARestartRetiresUnclaimedSpawnsOnce)
{
    session->max_concurrent = 3;
    deadline = 50ms;
    auto [detached, detached_payload] = spawn();
    EXPECT_EQ(said(detached.get()), spawn_unconfirmed);
    deadline = 30s;
    auto [waiting, waiting_payload] = spawn();
    auto [claimed, claimed_payload] = spawn();
    std::string detached_id = detached_payload["requestId"];
    std::string waiting_id = waiting_payload["requestId"];
    std::string claimed_id = claimed_payload["requestId"];
    ASSERT_EQ(refusal(claim(claimed_id, "kept-child")), "ok");
    // Three spawns were made, and the claim turned one reservation into a live child.
    EXPECT_EQ(reserved(), 2u);

    // One candidate for each outcome: an exact match, a spawn already claimed, a real request
    // under the wrong thread, and a request nobody made.
    std::vector<UnclaimedChildSpawnCandidate> candidates = {
        { waiting_id, "thread-1", "child-w", std::string("registration-1") },
        { claimed_id, "thread-1", "kept-child", std::nullopt },
        { detached_id, "thread-9", "child-d", std::nullopt },
        { "forgotten", "thread-1", "child-f", std::nullopt },
    };
    auto report = run_task(retire_unclaimed_spawns(state, candidates));
    ASSERT_TRUE(report);
    // Parsed again into the plain json type so that it can be compared with plain json values,
    // whatever order its keys were written in.
    auto value = json::parse(report->dump());
    EXPECT_EQ(value["preserved"],
        json::parse(R"([{"requestId":")" + claimed_id + R"(","sessionId":"thread-1","childThreadId":"kept-child","reason":"claimed"},)"
            + R"({"requestId":")" + detached_id + R"(","sessionId":"thread-9","childThreadId":"child-d","reason":"identity_mismatch"},)"
            + R"({"requestId":"forgotten","sessionId":"thread-1","childThreadId":"child-f","reason":"not_pending"}])"));
    // The detached spawn is retired although its candidate was reported as a mismatch. Candidates
    // do not choose what is retired; a matching one just supplies the child's name for the
    // receipt.
    ASSERT_EQ(value["retired"].size(), 2u);
    for (const auto& retired : value["retired"]) {
        EXPECT_EQ(retired["sessionId"], "thread-1");
        EXPECT_EQ(retired["registrationId"], "registration-1");
        // The order of the retired list is not assumed, so the entry is recognised by its request
        // id.
        if (retired["requestId"] == waiting_id)
            EXPECT_EQ(retired["childThreadId"], "child-w");
        else
            EXPECT_FALSE(retired.contains("childThreadId")) << "a mismatching candidate lends no child";
    }
    EXPECT_EQ(value["receiptRetention"], json({ { "maxEntries", 256 }, { "maxAgeSeconds", 1800 } }));
    // Checks the raw text because plain json sorts its keys and would hide whether maxEntries is
    // really written before maxAgeSeconds.
    EXPECT_EQ(report->dump().find(R"("receiptRetention":{"maxEntries":256,"maxAgeSeconds":1800})") != std::string::npos, true);

    // The waiting spawn hears why and gives its own reservation back; the detached one was
    // settled by the retirement: each exactly once.
    EXPECT_EQ(said(waiting.get()), renderer_restarted);
    EXPECT_EQ(reserved(), 0u);
    // What remains pending is the claimed spawn, which still waits for its answer.
    EXPECT_EQ(pending_count(), 1u);
    // No provider turn of a retired spawn may start.
    EXPECT_EQ(refusal(claim(waiting_id, "child-w")), retired_or_answered);

    // A replay answers from the receipt and fills in the child it lacked.
    auto replay = run_task(retire_unclaimed_spawns(state, { { waiting_id, "thread-1", "child-w", std::nullopt }, { detached_id, "thread-1", "child-d", std::nullopt } }));
    ASSERT_TRUE(replay);
    auto replayed = json::parse(replay->dump());
    EXPECT_EQ(replayed["retired"][0],
        json({ { "requestId", waiting_id }, { "sessionId", "thread-1" }, { "registrationId", "registration-1" }, { "childThreadId", "child-w" },
            { "replayed", true } }));
    EXPECT_EQ(replayed["retired"][1]["childThreadId"], "child-d");
    // The replay above stored child-d in the receipt, so a different child no longer fits. The
    // second candidate names the right child but a registration other than the one that was
    // retired.
    auto again = run_task(retire_unclaimed_spawns(state,
        { { detached_id, "thread-1", "other-child", std::nullopt }, { waiting_id, "thread-1", "child-w", std::string("registration-2") } }));
    ASSERT_TRUE(again);
    auto mismatched = json::parse(again->dump());
    EXPECT_EQ(mismatched["preserved"][0]["reason"], "identity_mismatch");
    EXPECT_EQ(mismatched["preserved"][1]["reason"], "identity_mismatch");
    EXPECT_TRUE(mismatched["retired"].empty());

    run_task(child_agent_respond(state, claimed_id, json { { "childId", "kept-child" } }, std::nullopt));
    EXPECT_EQ(said(claimed.get()), R"(value: {"childId":"kept-child"})");
    EXPECT_EQ(reserved(), 0u);
}

// A malformed list is refused as a whole before anything is retired, so a caller can correct it
// and try again without having lost a spawn.
TEST_F(SpawnFixture, RetirementRefusesCandidatesThatDoNotIdentifyOneSpawn)
{
    auto [answer, payload] = spawn();
    std::string request = payload["requestId"];
    // Covers blank, empty and overlong ids, and a request listed twice. The last is refused even
    // though the children differ, since one request cannot belong to both.
    const std::vector<std::vector<UnclaimedChildSpawnCandidate>> refused = {
        { { " ", "thread-1", "c", std::nullopt } },
        { { std::string(201, 'r'), "thread-1", "c", std::nullopt } },
        { { "r", std::string(65, 's'), "c", std::nullopt } },
        { { "r", "thread-1", "", std::nullopt } },
        { { "r", "thread-1", "c", std::string("  ") } },
        { { "r", "thread-1", "c", std::string(201, 'g') } },
        { { "r", "thread-1", "c", std::nullopt }, { "r", "thread-1", "d", std::nullopt } },
    };
    for (const auto& candidates : refused) {
        auto report = run_task(retire_unclaimed_spawns(state, candidates));
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error(), "Recovery candidates require unique exact request, session and child identities.");
    }
    EXPECT_EQ(reserved(), 1u) << "a refused call retires nothing";
    // An empty list is valid. It names no children, but the unclaimed spawn is retired all the
    // same.
    auto report = run_task(retire_unclaimed_spawns(state, {}));
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["retired"].size(), 1u);
    EXPECT_EQ(said(answer.get()), renderer_restarted);
    EXPECT_EQ(reserved(), 0u);
}

TEST(RetiredSpawnReceiptsTest, PruningDropsOldReceiptsThenTheEarliestBeyond256)
{
    auto base = std::chrono::steady_clock::time_point {} + 5000h;
    std::map<std::string, RetiredSpawnReceipt> receipts;
    // The age limit is inclusive: exactly 1800 seconds is dropped, while 1799.999 seconds is kept.
    // A receipt dated after the given time is kept as well.
    receipts["old"] = { "s", "r", std::nullopt, base - 1800s };
    receipts["almost"] = { "s", "r", std::nullopt, base - 1799s - 999ms };
    receipts["future"] = { "s", "r", std::nullopt, base + 10s };
    prune_retired_spawn_receipts(receipts, base);
    EXPECT_FALSE(receipts.contains("old"));
    EXPECT_TRUE(receipts.contains("almost"));
    EXPECT_TRUE(receipts.contains("future"));

    receipts.clear();
    // Makes 257 receipts, one second apart, with r256 the newest and r000 the oldest at 256
    // seconds. None is near the age limit, so just the cap on entries can remove one.
    for (int i = 0; i < 257; ++i)
        receipts[fmt::format("r{:03}", 256 - i)] = { "s", "r", std::nullopt, base - std::chrono::seconds(i) };
    prune_retired_spawn_receipts(receipts, base);
    EXPECT_EQ(receipts.size(), 256u);
    EXPECT_FALSE(receipts.contains("r000")) << "the earliest receipt goes";
}

// Checks that a receipt's age comes from state.clock, and that replaying a receipt does not renew
// it.
TEST_F(SpawnFixture, ReceiptsAgeOnTheInjectedClock)
{
    auto [answer, payload] = spawn();
    std::string request = payload["requestId"];
    // Retires the open spawn without a candidate, which leaves a receipt dated at the current
    // value of now.
    ASSERT_TRUE(run_task(retire_unclaimed_spawns(state, {})));
    EXPECT_EQ(said(answer.get()), renderer_restarted);
    UnclaimedChildSpawnCandidate candidate { request, "thread-1", "c", std::nullopt };

    now += 1799s;
    auto replay = run_task(retire_unclaimed_spawns(state, { candidate }));
    ASSERT_TRUE(replay);
    EXPECT_EQ((*replay)["retired"].size(), 1u);
    // Brings the age to exactly 1800 seconds since retirement. The replay one second earlier did
    // not restart the count, so the request is now unknown.
    now += 1s;
    auto expired = run_task(retire_unclaimed_spawns(state, { candidate }));
    ASSERT_TRUE(expired);
    EXPECT_EQ((*expired)["preserved"][0]["reason"], "not_pending");
}

namespace {

/// Calls one of the bridge's commands the way the page does.
CommandResult call_command(SharedState& shared, const char* name, const json& arguments)
{
    // A new registry for each call is enough, because the state that must persist between commands
    // is held by shared.
    CommandRegistry registry;
    tavrin_vazi_lib::agents::register_commands(registry);
    CommandInvocation invocation(name, "main", arguments, shared);
    const auto* command = registry.task(name);
    // Reports the missing name as an error, since calling through the null pointer would crash the
    // test run.
    if (!command)
        return std::unexpected(std::string("unregistered ") + name);
    return run_task((*command)(std::move(invocation)));
}

// Brings the possible results to one text: an error gets a prefix, JsonText is returned exactly as
// written, and other values are dumped, so an empty success reads null.
std::string result_text(const CommandResult& result)
{
    if (!result)
        return "error: " + result.error();
    if (auto* text = std::get_if<JsonText>(&*result))
        return text->text;
    return std::get<json>(*result).dump();
}

}

// Runs claim, reactivate, finish and retire through the command layer against one spawn. The steps
// depend on each other: the claim fills the only slot, the finish frees it, and the reactivation
// takes it again.
TEST_F(SpawnFixture, TheFourCommandsAnswerThePage)
{
    SharedState shared;
    // The state is a member of the fixture, so the shared pointer gets a deleter that does
    // nothing. The default one would delete an object that was never allocated on its own.
    auto owned = std::shared_ptr<ChildAgentState>(&state, [](ChildAgentState*) {});
    shared.manage(owned);
    auto [answer, payload] = spawn();
    std::string request = payload["requestId"];

    EXPECT_EQ(result_text(call_command(shared, "child_agent_claim_spawn",
                  { { "sessionId", "thread-1" }, { "registrationId", "registration-1" }, { "requestId", request }, { "childThreadId", " " } })),
        "error: A spawn claim requires its identified child conversation.");
    EXPECT_EQ(result_text(call_command(shared, "child_agent_claim_spawn",
                  { { "sessionId", "thread-1" }, { "registrationId", "registration-1" }, { "requestId", request }, { "childThreadId", "c" } })),
        "null");
    // Child "c" holds the single slot after its claim, so the limit of one refuses its own
    // reactivation.
    EXPECT_EQ(result_text(call_command(shared, "child_agent_reactivate", { { "sessionId", "thread-1" }, { "childThreadId", "c" } })),
        "error: " + limit_one);
    // A null activationId is taken as no id, which is enough here because the child has not been
    // reactivated.
    EXPECT_EQ(result_text(call_command(shared, "child_agent_finished", { { "sessionId", "thread-1" }, { "childThreadId", "c" }, { "activationId", nullptr } })),
        "null");
    auto activation = call_command(shared, "child_agent_reactivate", { { "sessionId", "thread-1" }, { "childThreadId", "c" } });
    ASSERT_TRUE(activation);
    EXPECT_EQ(std::get<json>(*activation)["activationId"].get<std::string>().size(), 36u);

    // Asking rfind to search from position 0 makes it a test of the prefix alone, so the wording
    // after "error: " is left open.
    EXPECT_EQ(result_text(call_command(shared, "child_agent_retire_unclaimed_spawns", { { "candidates", json::array({ 1 }) } })).rfind("error: ", 0), 0u)
        << "a candidate that is no object is refused by the command layer";
    auto report = result_text(call_command(shared, "child_agent_retire_unclaimed_spawns", { { "candidates", json::array() } }));
    // The open spawn is claimed, so it is not retired, and no candidate names it, so it is not
    // listed as preserved either. The comparison is on exact text, which also fixes the order of
    // the keys.
    EXPECT_EQ(report,
        R"({"retired":[],"preserved":[],"receiptRetention":{"maxEntries":256,"maxAgeSeconds":1800},"note":"Retirement receipts can be replayed only within this backend lifetime and bounded retention. An absent, expired or evicted request remains unknown; not_pending is not proof that no provider started."})");
    // The claimed spawn went through the retirement untouched, and its caller still receives the
    // page's answer.
    run_task(child_agent_respond(state, request, json { { "childId", "c" } }, std::nullopt));
    EXPECT_EQ(said(answer.get()), R"(value: {"childId":"c"})");
}
