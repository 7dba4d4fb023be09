// How the server's own notifications move threads between running and finished.
#include <nlohmann/json.hpp>

#include "runtimes/codex/json_members.hpp"
#include "runtimes/codex/runtime_lifecycle.hpp"

namespace tavrin_vazi_lib {

namespace {

using Json = nlohmann::json;

// Returns a copy, which stays valid when the map changes. Two missing entries compare equal, and
// the ownership tests below rely on that.
std::optional<std::string> lookup(const std::map<std::string, std::string>& map, const std::string& key)
{
    auto found = map.find(key);
    if (found == map.end())
        return std::nullopt;
    return found->second;
}

// Finished wins over running: a late message cannot revive a thread. Code that really restarts one
// must erase it from finished_threads first.
void mark_running(LifecycleRecord& record, const std::string& thread)
{
    if (!record.finished_threads.contains(thread))
        record.running_subagent_threads.insert(thread);
}

void mark_finished(LifecycleRecord& record, const std::string& thread)
{
    record.running_subagent_threads.erase(thread);
    record.finished_threads.insert(thread);
}

// Follows one child thread through its activity items. A "started" item hands the thread to its
// call; an ending counts only while that ownership still stands.
void observe_subagent_activity(LifecycleRecord& record, const Json& item)
{
    auto thread = codex_json::text(item, "agentThreadId");
    if (!thread)
        return;
    auto kind = codex_json::text(item, "kind");
    auto call = codex_json::text(item, "id").value_or("");
    if (kind == "started") {
        // item/started and item/completed both lead here, so the same pair can come twice. Without
        // this return the repeat would undo a finish seen in between.
        if (record.subagent_call_pairs.contains({ *thread, call }))
            return;
        // Must be read before the map is overwritten below. If c1 started a thread and c2 now
        // starts it, the thread is marked as reassigned, and a later "completed" activity is not
        // trusted to end it, since it may belong to c1.
        auto previous = lookup(record.subagent_activity_calls, *thread);
        if (previous && *previous != call)
            record.reassigned_subagent_threads.insert(*thread);
        record.subagent_activity_calls[*thread] = call;
        record.subagent_call_pairs.insert({ *thread, call });
        record.subagent_owner_calls[*thread] = call;
        record.finished_threads.erase(*thread);
        record.running_subagent_threads.insert(*thread);
        return;
    }
    // The two maps differ once a collaboration call has taken the thread over since its last
    // "started" activity; an ending is then ignored. A thread unknown to both maps compares equal
    // and is finished.
    if ((kind == "completed" || kind == "interrupted") && !record.reassigned_subagent_threads.contains(*thread)
        && lookup(record.subagent_activity_calls, *thread) == lookup(record.subagent_owner_calls, *thread)) {
        mark_finished(record, *thread);
        return;
    }
    // Reached by other kinds and by endings that were not accepted. Both leave the thread running
    // unless it had already finished.
    mark_running(record, *thread);
}

bool is_spawning_tool(const std::optional<std::string>& tool)
{
    return tool == "spawnAgent" || tool == "sendInput" || tool == "resumeAgent" || tool == "followupTask";
}

// A missing status is not terminal, so a receiver without a reported state counts as running.
bool is_terminal_status(const std::optional<std::string>& status)
{
    return status == "completed" || status == "errored" || status == "interrupted" || status == "shutdown"
        || status == "notFound";
}

// Applies a collaboration call to each thread it names. Spawning tools take ownership of their
// receivers, while other tools only report on them.
void observe_collaboration_call(LifecycleRecord& record, const Json& item)
{
    bool spawning = is_spawning_tool(codex_json::text(item, "tool"));
    auto call = codex_json::text(item, "id").value_or("");
    const Json* states = codex_json::object(item, "agentsStates");

    // Receivers come from the id list and from the member names of "agentsStates"; the set folds a
    // thread named in both into one.
    std::set<std::string> receivers;
    if (auto found = item.find("receiverThreadIds"); found != item.end() && found->is_array())
        for (const auto& receiver : *found)
            if (receiver.is_string())
                receivers.insert(receiver.get<std::string>());
    if (states)
        extend_id_set(receivers, *states);

    // Remembers who owned each thread when a reporting call was first seen. If T belonged to c1
    // then and c2 takes it before the call completes, the reported state concerns c1's work, and
    // the comparison below skips T.
    if (!spawning && !record.call_owner_snapshots.contains(call))
        record.call_owner_snapshots[call] = record.subagent_owner_calls;

    for (const auto& receiver : receivers) {
        if (!spawning) {
            if (lookup(record.call_owner_snapshots[call], receiver) != lookup(record.subagent_owner_calls, receiver))
                continue;
        } else if (!record.subagent_call_pairs.contains({ receiver, call })) {
            // The first message of a spawning call takes the thread over. The finished mark must
            // go here, or mark_running below would do nothing.
            record.subagent_call_pairs.insert({ receiver, call });
            record.subagent_owner_calls[receiver] = call;
            record.finished_threads.erase(receiver);
        } else if (auto owner = lookup(record.subagent_owner_calls, receiver); owner && *owner != call) {
            // On a repeat message the pair is known, so the call may update the thread only while
            // it is still the owner.
            continue;
        }
        std::optional<std::string> status;
        if (states)
            if (auto state = states->find(receiver); state != states->end())
                status = status_field(*state);
        if (is_terminal_status(status)) {
            record.running_subagent_threads.erase(receiver);
            // An accepted ending also lifts the reassigned mark, so later activity endings can
            // count again.
            record.reassigned_subagent_threads.erase(receiver);
            record.finished_threads.insert(receiver);
        } else {
            mark_running(record, receiver);
        }
    }
}

void turn_started(LifecycleRecord& record, const std::string& thread)
{
    record.active_turn_threads.insert(thread);
    record.started_turn_threads.insert(thread);
    record.finished_threads.erase(thread);
}

// The end of the thread's own turn is taken as final whichever call owns it, so the reassigned
// mark goes too.
void turn_completed(LifecycleRecord& record, const std::string& thread)
{
    record.active_turn_threads.erase(thread);
    record.started_turn_threads.erase(thread);
    record.running_subagent_threads.erase(thread);
    record.reassigned_subagent_threads.erase(thread);
    record.finished_threads.insert(thread);
}

}

// A state may be a bare string or an object with a "status" member.
std::optional<std::string> status_field(const Json& state)
{
    if (state.is_string())
        return state.get<std::string>();
    return codex_json::text(state, "status");
}

// Only the member names are used, as thread ids; the values are ignored.
void extend_id_set(std::set<std::string>& ids, const Json& object)
{
    if (!object.is_object())
        return;
    for (const auto& [name, value] : object.items())
        ids.insert(name);
}

// Reads the message first, then updates the record under one lock, so that its changes appear
// together. Messages without a method, or from an instance other than the recorded one, change
// nothing.
void RuntimeLifecycle::observe_server_message(const std::string& instance, const Json& message)
{
    auto method = codex_json::text(message, "method");
    if (!method)
        return;
    // Static because `params` may refer to it, and `item` is looked up through that reference.
    static const Json no_params = Json::object();
    const Json* params_member = codex_json::object(message, "params");
    const Json& params = params_member ? *params_member : no_params;
    const Json* item = codex_json::object(params, "item");
    auto item_type = item ? codex_json::text(*item, "type") : std::nullopt;
    bool item_event = *method == "item/started" || *method == "item/completed";

    auto record = lock();
    if (record->instance != instance)
        return;
    // Both sub-agent items return before "threadId" is read, because the threads they concern are
    // named inside the item.
    if (item_event && item_type == "subAgentActivity") {
        observe_subagent_activity(*record, *item);
        return;
    }
    if (item_event && item_type == "collabAgentToolCall") {
        observe_collaboration_call(*record, *item);
        return;
    }
    auto thread = codex_json::text(params, "threadId");
    if (*method == "item/completed" && item_type == "contextCompaction") {
        if (thread)
            record->compacting_threads.erase(*thread);
        return;
    }
    if (!thread)
        return;
    auto status = codex_json::object(params, "status");
    auto status_type = status ? codex_json::text(*status, "type") : std::nullopt;
    if (*method == "turn/started" || (*method == "thread/status/changed" && status_type == "active")) {
        turn_started(*record, *thread);
    } else if (*method == "turn/completed") {
        turn_completed(*record, *thread);
    } else if (*method == "thread/status/changed" && (status_type == "idle" || status_type == "systemError")) {
        // Idle and error states end the turn even if no turn/completed arrives. If one did,
        // repeating the set changes has no further effect. Unlike turn/completed, they also end a
        // compaction in progress.
        turn_completed(*record, *thread);
        record->compacting_threads.erase(*thread);
    }
}

}
