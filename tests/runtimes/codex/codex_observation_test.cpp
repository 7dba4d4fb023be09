/*
 * Feeds server messages to a RuntimeLifecycle and checks what it concludes about threads: which
 * have a turn in progress, which are compacting, and which sub-agents are running or finished.
 * Turn and status messages act on the thread they name, while sub-agent items act on the threads
 * named inside the item. The record also remembers which call last took charge of each sub-agent,
 * so that a late report from an older call cannot end newer work. State is read through lock(),
 * and messages count only when they come from the instance that was begun.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtimes/codex/runtime_lifecycle.hpp"

namespace tavrin_vazi_lib::codex_observation_test {
namespace {

using Json = nlohmann::json;
using Ids = std::set<std::string>;

struct Observed {
    std::shared_ptr<RuntimeLifecycle> lifecycle = RuntimeLifecycle::create();

    // Messages are matched against the instance that has begun, so without this call those sent by
    // see, under the same name, would not belong to a current instance.
    Observed() { lifecycle->begin_instance("one"); }

    void see(Json message) { lifecycle->observe_server_message("one", message); }
    void thread(const char* method, const char* thread_id, Json params = Json::object())
    {
        params["threadId"] = thread_id;
        see({ { "method", method }, { "params", params } });
    }
    // Sends no threadId in params, only the item. One test relies on this to show that such a
    // message cannot end a compaction.
    void item(const char* method, Json item) { see({ { "method", method }, { "params", { { "item", item } } } }); }
    // The message is item/started whatever the kind, so an activity that has completed is told
    // apart only by the kind inside the item.
    void activity(const char* kind, const char* thread_id, const char* call)
    {
        item("item/started",
            { { "type", "subAgentActivity" }, { "kind", kind }, { "agentThreadId", thread_id }, { "id", call } });
    }
    // Returns a copy made while the guard is alive; the guard is gone at the end of the statement,
    // so the caller holds no lock.
    Ids running() { return lifecycle->lock()->running_subagent_threads; }
    Ids finished() { return lifecycle->lock()->finished_threads; }
};

TEST(CodexObservation, turns_and_thread_status_move_threads_between_active_and_finished)
{
    Observed seen;
    seen.thread("turn/started", "t");
    seen.activity("started", "t", "c");
    {
        // The extra block releases the guard before the next message is observed.
        auto record = seen.lifecycle->lock();
        EXPECT_EQ(record->active_turn_threads, Ids { "t" });
        EXPECT_EQ(record->started_turn_threads, Ids { "t" });
    }
    seen.thread("turn/completed", "t");
    EXPECT_TRUE(seen.running().empty()) << "a completed turn ends the thread's sub-agent mark";
    EXPECT_EQ(seen.finished(), Ids { "t" });

    // An active status undoes the completion: the thread is active again and no longer counts as
    // finished.
    seen.thread("thread/status/changed", "t", { { "status", { { "type", "active" } } } });
    EXPECT_TRUE(seen.lifecycle->lock()->active_turn_threads.contains("t"));
    EXPECT_TRUE(seen.finished().empty());

    // Only idle or a system error ends a compaction; a completed turn does not.
    auto compaction = seen.lifecycle->begin_activity("one", "thread/compact/start", "t");
    seen.thread("turn/completed", "t");
    EXPECT_TRUE(seen.lifecycle->lock()->compacting_threads.contains("t"));
    seen.thread("thread/status/changed", "t", { { "status", { { "type", "idle" } } } });
    EXPECT_FALSE(seen.lifecycle->lock()->compacting_threads.contains("t"));

    auto other = seen.lifecycle->begin_activity("one", "thread/compact/start", "u");
    seen.item("item/completed", { { "type", "contextCompaction" } });
    EXPECT_TRUE(seen.lifecycle->lock()->compacting_threads.contains("u")) << "no thread, no change";
    // The same item with its thread named does end the compaction, without any idle status.
    seen.see({ { "method", "item/completed" },
        { "params", { { "threadId", "u" }, { "item", { { "type", "contextCompaction" } } } } } });
    EXPECT_FALSE(seen.lifecycle->lock()->compacting_threads.contains("u"));
}

TEST(CodexObservation, malformed_messages_and_other_instances_change_nothing)
{
    Observed seen;
    // The four messages have, in turn, a numeric thread id, no method, an array in place of an
    // object, and a sender other than the instance that was begun.
    seen.see({ { "method", "turn/started" }, { "params", { { "threadId", 5 } } } });
    seen.see({ { "params", { { "threadId", "t" } } } });
    seen.see(Json::array({ 1, 2 }));
    seen.lifecycle->observe_server_message(
        "two", { { "method", "turn/started" }, { "params", { { "threadId", "t" } } } });
    EXPECT_FALSE(seen.lifecycle->lock()->busy());
    EXPECT_TRUE(seen.lifecycle->lock()->started_turn_threads.empty());
}

TEST(CodexObservation, a_repeated_start_changes_nothing_and_a_new_call_marks_the_thread_reassigned)
{
    Observed seen;
    seen.activity("started", "s", "c1");
    seen.activity("completed", "s", "c1");
    EXPECT_EQ(seen.finished(), Ids { "s" });
    // A start is identified by its thread and call together. The pair s and c1 has been seen, so a
    // repeated message cannot bring a finished thread back to life.
    seen.activity("started", "s", "c1");
    EXPECT_TRUE(seen.running().empty()) << "the pair was already recorded";

    // A new call for a known thread is fresh work: s runs again and is marked as reassigned. From
    // then on a completed activity no longer finishes it, since the report could belong to the
    // earlier work.
    seen.activity("started", "s", "c2");
    EXPECT_EQ(seen.running(), Ids { "s" });
    EXPECT_TRUE(seen.lifecycle->lock()->reassigned_subagent_threads.contains("s"));
    seen.activity("completed", "s", "c2");
    EXPECT_EQ(seen.running(), Ids { "s" }) << "a reassigned thread is not finished by its activity";
    EXPECT_TRUE(seen.lifecycle->lock()->busy());
}

TEST(CodexObservation, a_spawning_call_reports_receivers_running_or_finished)
{
    Observed seen;
    // A state may be an object with a status or a bare string, and both forms appear here. The
    // number 7 among the receivers is ignored, and b is taken in although only the states mention
    // it.
    seen.item("item/completed",
        { { "type", "collabAgentToolCall" }, { "tool", "spawnAgent" }, { "id", "c" },
            { "receiverThreadIds", { "a", 7 } },
            { "agentsStates", { { "b", { { "status", "completed" } } }, { "a", "running" } } } });
    EXPECT_EQ(seen.running(), Ids { "a" });
    EXPECT_EQ(seen.finished(), Ids { "b" });
    // Both threads are owned by the spawning call, including b, which had already finished when it
    // was first seen.
    EXPECT_EQ(seen.lifecycle->lock()->subagent_owner_calls, (std::map<std::string, std::string> { { "a", "c" }, { "b", "c" } }));
    EXPECT_EQ(seen.lifecycle->observed_native_thread_ids(), (std::vector<std::string> { "a", "b" }));
}

TEST(CodexObservation, a_non_spawning_call_leaves_a_receiver_whose_owner_changed_since_it_began)
{
    Observed seen;
    auto spawn = [&](const char* call) {
        seen.item("item/started",
            { { "type", "collabAgentToolCall" }, { "tool", "spawnAgent" }, { "id", call },
                { "receiverThreadIds", { "r" } } });
    };
    // The id is always "w", so repeated calls are reports about one and the same wait, not new
    // ones.
    auto wait = [&](const char* status) {
        seen.item("item/completed",
            { { "type", "collabAgentToolCall" }, { "tool", "wait" }, { "id", "w" },
                { "agentsStates", { { "r", status } } } });
    };
    spawn("c1");
    // The first sight of w ties r to its owner at that time, c1. After the second spawn the owner
    // is c2, so the completed status that w reports next is out of date and is ignored.
    wait("running");
    spawn("c2");
    wait("completed");
    EXPECT_EQ(seen.running(), Ids { "r" }) << "the wait began under c1; r now belongs to c2";

    Observed unchanged;
    unchanged.item("item/started",
        { { "type", "collabAgentToolCall" }, { "tool", "spawnAgent" }, { "id", "c1" }, { "receiverThreadIds", { "r" } } });
    // Here no second spawn comes between, so the owner is still c1 and the wait's report is
    // accepted. A shutdown status counts as finished.
    unchanged.item("item/completed",
        { { "type", "collabAgentToolCall" }, { "tool", "wait" }, { "id", "w" },
            { "agentsStates", { { "r", { { "status", "shutdown" } } } } } });
    EXPECT_TRUE(unchanged.running().empty());
    EXPECT_EQ(unchanged.finished(), Ids { "r" });
}

}
}
