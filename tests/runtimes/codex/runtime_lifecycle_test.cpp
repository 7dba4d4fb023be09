/*
 * Drives RuntimeLifecycle through its admissions, reservations and counters on a clock moved by
 * hand. Tracked work is admitted against the current instance and hands back a guard, which ends
 * by finish or by being dropped; the record behind lock() shows the counts and thread sets that
 * leaves. A reservation blocks new work, and work in flight, read-only calls aside, blocks a
 * reservation in turn. A restart takes two steps: reserve_restart sets a reservation with a
 * deadline, and validate_restart turns it into a held one that no longer expires.
 */
#include "runtimes/codex/runtime_lifecycle.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::runtime_lifecycle_test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

const std::string refreshing = codex_refreshing_sentence;

/// A lifecycle on a clock the test moves, with instance "one" current.
struct LifecycleFixture {
    // Shared with the clock function below, so adding to *now is seen by the lifecycle at its next
    // look at the time.
    std::shared_ptr<CodexTimings::Clock::time_point> now
        = std::make_shared<CodexTimings::Clock::time_point>(CodexTimings::Clock::time_point {} + 1h);
    std::shared_ptr<RuntimeLifecycle> lifecycle;

    LifecycleFixture()
    {
        CodexTimings timings;
        // Captures a copy of the pointer and not the fixture, so the function keeps its time point
        // alive by itself.
        timings.now = [clock = now] { return *clock; };
        lifecycle = RuntimeLifecycle::create(std::move(timings));
        // Without a current instance named "one", admit would be refused for tracked methods,
        // since they must name the current instance.
        lifecycle->begin_instance("one");
    }

    // The result has two layers: an error when refused, otherwise an optional guard that is empty
    // for untracked methods. A caller that ignores the result drops the guard at the end of that
    // statement, which ends the activity.
    ActivityAdmission admit(std::string_view method, std::optional<std::string> thread = std::nullopt)
    {
        return lifecycle->begin_activity("one", method, thread);
    }
};

TEST(RuntimeLifecycle, read_only_methods_pass_untracked_whatever_the_reservation_or_instance)
{
    LifecycleFixture fixture;
    auto reservation = fixture.lifecycle->reserve_refresh(false, "busy");
    ASSERT_TRUE(reservation);
    for (auto method : { "thread/read", "initialize", "account/rateLimits/read" }) {
        auto admission = fixture.lifecycle->begin_activity("another instance", method, std::nullopt);
        ASSERT_TRUE(admission) << method;
        // Admitted, yet without a guard: there is nothing to finish, and the request count below
        // stays at zero.
        EXPECT_FALSE(admission->has_value()) << method;
    }
    EXPECT_EQ(fixture.lifecycle->lock()->request_count, 0u);
    // The page's RPC list is refused under a held reservation, even for a read-only method.
    EXPECT_EQ(fixture.lifecycle->begin_rpc_call("thread/read").error(), refreshing);
}

TEST(RuntimeLifecycle, an_unheld_reservation_lets_read_only_rpc_calls_through_and_expires_at_its_deadline)
{
    LifecycleFixture fixture;
    // Not validated yet, so this reservation is unheld: it has a deadline 60 seconds ahead and
    // still lets read-only page calls through.
    auto reservation = fixture.lifecycle->reserve_restart(codex_catalog_busy_sentence);
    ASSERT_TRUE(reservation);
    EXPECT_TRUE(fixture.lifecycle->begin_rpc_call("thread/read"));
    EXPECT_EQ(fixture.lifecycle->begin_rpc_call("turn/start").error(), refreshing);
    // "initialize" is read-only for admission, not for page calls.
    EXPECT_EQ(fixture.lifecycle->begin_rpc_call("initialize").error(), refreshing);
    EXPECT_EQ(fixture.admit("turn/start").error(), refreshing);

    *fixture.now += 60s - 1ms;
    // At 59.999 seconds the reservation still refuses; one millisecond later, at exactly 60
    // seconds, it has expired.
    EXPECT_EQ(fixture.admit("turn/start").error(), refreshing);
    *fixture.now += 1ms;
    EXPECT_TRUE(fixture.admit("turn/start"));
    // An expired reservation does not count as a refresh in progress, so a new one can be made
    // without releasing the old.
    EXPECT_TRUE(fixture.lifecycle->reserve_refresh(false, "busy"));
}

TEST(RuntimeLifecycle, a_held_reservation_never_expires_and_is_released_only_by_its_token)
{
    LifecycleFixture fixture;
    auto reservation = fixture.lifecycle->reserve_refresh(false, "busy");
    ASSERT_TRUE(reservation);
    *fixture.now += 24h;
    EXPECT_EQ(fixture.admit("turn/start").error(), refreshing);
    // A token that does not match is ignored without an error, as the next refusal shows.
    fixture.lifecycle->release_refresh("not the token");
    EXPECT_EQ(fixture.lifecycle->reserve_refresh(false, "busy").error(), "A Codex runtime refresh is already in progress.");
    fixture.lifecycle->release_refresh(reservation->token);
    EXPECT_TRUE(fixture.admit("turn/start"));
}

TEST(RuntimeLifecycle, a_dropped_reservation_releases_its_token)
{
    LifecycleFixture fixture;
    {
        auto reservation = fixture.lifecycle->reserve_refresh(false, "busy");
        ASSERT_TRUE(reservation);
        // Ownership of the token moves along: the emptied original must not release it, so work is
        // still refused until the scope ends and the new owner is destroyed.
        auto moved = std::move(*reservation);
        EXPECT_EQ(fixture.admit("turn/start").error(), refreshing);
    }
    EXPECT_TRUE(fixture.admit("turn/start"));
    EXPECT_FALSE(fixture.lifecycle->lock()->refresh_token);
}

TEST(RuntimeLifecycle, a_sign_in_reservation_admits_only_the_two_sign_in_methods)
{
    LifecycleFixture fixture;
    // Passing true marks the reservation as one for a sign-in change, which lets the logout and
    // login calls through that carry it out.
    auto reservation = fixture.lifecycle->reserve_refresh(true, "busy");
    ASSERT_TRUE(reservation);
    EXPECT_TRUE(fixture.admit("account/logout"));
    EXPECT_TRUE(fixture.admit("account/login/start"));
    EXPECT_EQ(fixture.admit("turn/start", "t").error(), refreshing);
    EXPECT_EQ(fixture.lifecycle->lock()->request_count, 0u) << "the admitted guards were dropped";
}

TEST(RuntimeLifecycle, refuses_other_instances_and_the_command_past_128)
{
    LifecycleFixture fixture;
    EXPECT_EQ(fixture.lifecycle->begin_activity("two", "turn/start", std::nullopt).error(),
        "The Codex runtime is changing. Try this action again in a moment.");
    // Holds the guards so that all 128 commands are unfinished at the same time. The double
    // dereference below goes through the result and then the optional.
    std::vector<RuntimeActivityGuard> commands;
    for (int i = 0; i < 128; ++i) {
        auto admission = fixture.admit("command/exec");
        ASSERT_TRUE(admission && admission->has_value()) << i;
        commands.push_back(std::move(**admission));
    }
    EXPECT_EQ(fixture.lifecycle->lock()->command_count, 128u);
    EXPECT_EQ(fixture.admit("command/exec").error(),
        "The runtime already owns 128 running or unresolved commands. Stop or settle existing commands before "
        "starting another.");
}

TEST(RuntimeLifecycle, a_failed_turn_start_leaves_the_active_set_unless_the_turn_was_announced_or_uncertain)
{
    // Admission puts "t" among the pending starts, and finish takes it out in all four cases.
    // Whether it stays active depends on what is known: a plain failure proves no turn runs, while
    // an announcement, or an uncertain outcome, means one may be running and must still count.
    struct Case {
        const char* name;
        bool announced;
        bool succeeded;
        bool uncertain;
        bool still_active;
    };
    for (auto [name, announced, succeeded, uncertain, still_active] : std::initializer_list<Case> {
             { "answered failure", false, false, false, false },
             { "announced, then failed", true, false, false, true },
             { "uncertain", false, false, true, true },
             { "succeeded", false, true, false, true },
         }) {
        LifecycleFixture fixture;
        auto admission = fixture.admit("turn/start", "t");
        ASSERT_TRUE(admission && admission->has_value());
        EXPECT_TRUE(fixture.lifecycle->lock()->pending_turn_starts.contains("t"));
        // The announcement has to come before finish, because it is what keeps the later failure
        // from removing the thread.
        if (announced)
            fixture.lifecycle->observe_server_message(
                "one", Json { { "method", "turn/started" }, { "params", { { "threadId", "t" } } } });
        (*admission)->finish(succeeded, uncertain);
        auto record = fixture.lifecycle->lock();
        EXPECT_FALSE(record->pending_turn_starts.contains("t")) << name;
        EXPECT_EQ(record->active_turn_threads.contains("t"), still_active) << name;
        EXPECT_EQ(record->request_count, 0u) << name;
    }
}

TEST(RuntimeLifecycle, a_compaction_that_fails_with_an_answer_stops_compacting)
{
    LifecycleFixture fixture;
    auto admission = fixture.admit("thread/compact/start", "t");
    ASSERT_TRUE(admission);
    // The thread counts as compacting from admission on, before any server message, so a failed
    // answer has to undo it.
    EXPECT_TRUE(fixture.lifecycle->lock()->compacting_threads.contains("t"));
    (*admission)->finish(false, false);
    auto record = fixture.lifecycle->lock();
    EXPECT_TRUE(record->pending_compactions.empty());
    EXPECT_TRUE(record->compacting_threads.empty());
}

TEST(RuntimeLifecycle, each_registered_command_is_counted_down_once)
{
    LifecycleFixture fixture;
    // Settled by its response, then finished: one count down.
    {
        auto admission = fixture.admit("command/exec");
        (*admission)->register_command_request(7);
        fixture.lifecycle->settle_command_response("one", 7);
        fixture.lifecycle->settle_command_response("one", 7);
        EXPECT_EQ(fixture.lifecycle->lock()->command_count, 0u);
        // Admitted before the first guard finishes, so that a second count down would show: the
        // count would drop from 1 to 0 and hide a command that is still running.
        auto other = fixture.admit("command/exec");
        (*admission)->finish(true, false);
        EXPECT_EQ(fixture.lifecycle->lock()->command_count, 1u) << "only the other command remains";
        (*other)->finish(false, false);
    }
    // A cancelled registered command may still run, so it stays counted until its response.
    {
        auto admission = fixture.admit("command/exec");
        (*admission)->register_command_request(8);
    }
    EXPECT_EQ(fixture.lifecycle->lock()->command_count, 1u);
    // The command outlives its guard here, and it alone is enough to refuse a sign-in change.
    EXPECT_EQ(fixture.lifecycle->auth_change_idle().error(),
        "Finish or stop active Codex turns before changing the OpenAI sign-in.");
    fixture.lifecycle->settle_command_response("two", 8);
    EXPECT_EQ(fixture.lifecycle->lock()->command_count, 1u) << "another instance's response settles nothing";
    fixture.lifecycle->settle_command_response("one", 8);
    EXPECT_EQ(fixture.lifecycle->lock()->command_count, 0u);
    EXPECT_EQ(fixture.lifecycle->lock()->request_count, 0u);
}

TEST(RuntimeLifecycle, a_guard_finished_after_a_new_instance_changes_nothing)
{
    LifecycleFixture fixture;
    auto admission = fixture.admit("turn/start", "t");
    fixture.lifecycle->begin_instance("two");
    // Kept in a variable so its guard stays alive. If the old guard's finish counted against the
    // new instance, request_count would read 0 instead of 1.
    auto started = fixture.lifecycle->begin_activity("two", "turn/start", "u");
    (*admission)->finish(false, false);
    // Declared after the guards and therefore destroyed before them, so the record is let go
    // before their destructors run.
    auto record = fixture.lifecycle->lock();
    EXPECT_EQ(record->request_count, 1u);
    EXPECT_TRUE(record->active_turn_threads.contains("u"));
}

TEST(RuntimeLifecycle, busy_work_refuses_reservations_with_the_callers_sentence)
{
    LifecycleFixture fixture;
    {
        auto call = fixture.lifecycle->begin_rpc_call("turn/start");
        ASSERT_TRUE(call);
        EXPECT_EQ(fixture.lifecycle->reserve_refresh(false, codex_restart_busy_sentence).error(),
            codex_restart_busy_sentence);
        // An RPC call does not count for a sign-in change.
        EXPECT_TRUE(fixture.lifecycle->auth_change_idle());
    }
    // The call ended with the scope above, so nothing is busy and the reservation goes through.
    EXPECT_TRUE(fixture.lifecycle->reserve_restart(codex_catalog_busy_sentence));
}

TEST(RuntimeLifecycle, a_read_only_call_in_flight_is_not_work_that_refuses_a_billing_change)
{
    LifecycleFixture fixture;
    auto reading = fixture.lifecycle->begin_rpc_call("account/read");
    ASSERT_TRUE(reading);
    auto reservation = fixture.lifecycle->reserve_refresh(false, codex_billing_busy_sentence);
    ASSERT_TRUE(reservation) << reservation.error();
    // Released by token because the reservation object is still in scope, and a second reservation
    // would be refused while the first is in force.
    fixture.lifecycle->release_refresh(reservation->token);
    // The page's account check still finishes before a restart.
    auto restart = fixture.lifecycle->reserve_restart(codex_catalog_busy_sentence);
    ASSERT_TRUE(restart);
    // Read-only calls do not stop a reservation, but a restart would cut them off, so validation
    // waits for them. The refusal leaves the reservation in place: the same token passes once the
    // call is done.
    EXPECT_EQ(fixture.lifecycle->validate_restart(restart->token).error(),
        "A Codex request is still finishing. Try the model catalog refresh again.");
    { auto finished = std::move(*reading); }
    EXPECT_TRUE(fixture.lifecycle->validate_restart(restart->token));
}

TEST(RuntimeLifecycle, validate_restart_checks_calls_in_flight_then_the_token_and_holds_the_reservation)
{
    LifecycleFixture fixture;
    auto reservation = fixture.lifecycle->reserve_restart(codex_catalog_busy_sentence);
    ASSERT_TRUE(reservation);
    {
        auto call = fixture.lifecycle->begin_rpc_call("thread/read");
        EXPECT_EQ(fixture.lifecycle->validate_restart(reservation->token).error(),
            "A Codex request is still finishing. Try the model catalog refresh again.");
    }
    // The call is over, so validation gets as far as the token. A wrong one is refused without
    // using up the reservation, which the right token then validates.
    EXPECT_EQ(fixture.lifecycle->validate_restart("wrong").error(),
        "The Codex runtime refresh reservation expired. Refresh the model catalog again.");
    EXPECT_TRUE(fixture.lifecycle->validate_restart(reservation->token));
    *fixture.now += 1h;
    EXPECT_EQ(fixture.admit("turn/start").error(), refreshing) << "held reservations do not expire";

    // A second lifecycle is needed because the first one's reservation is now held and can no
    // longer expire. At exactly 60 seconds validation refuses, the same boundary as for
    // admissions.
    LifecycleFixture late;
    auto expired = late.lifecycle->reserve_restart(codex_catalog_busy_sentence);
    *late.now += 60s;
    EXPECT_EQ(late.lifecycle->validate_restart(expired->token).error(),
        "The Codex runtime refresh reservation expired. Refresh the model catalog again.");
}

TEST(RuntimeLifecycle, clear_instance_empties_only_its_own_instance)
{
    LifecycleFixture fixture;
    auto admission = fixture.admit("turn/start", "t");
    // "two" is not the current instance, so clearing it must leave the thread of "one" alone.
    fixture.lifecycle->clear_instance("two");
    EXPECT_EQ(fixture.lifecycle->owned_thread_ids("one"), std::set<std::string> { "t" });
    EXPECT_TRUE(fixture.lifecycle->owned_thread_ids("two").empty());
    fixture.lifecycle->clear_instance("one");
    auto record = fixture.lifecycle->lock();
    EXPECT_FALSE(record->instance);
    // Not busy even though the turn's guard is still alive: clearing drops the work itself,
    // without waiting for guards.
    EXPECT_FALSE(record->busy());
}

}
}
