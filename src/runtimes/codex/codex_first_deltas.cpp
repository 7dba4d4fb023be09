/*
 * Decides whether an agent-message delta is the first of its item in the thread's current turn.
 * Turn, item and status messages set up or drop per-thread records, and the delta check consults
 * and extends them. Full messages and deltas already reduced to their text members end in the same
 * check, so both routes share one state.
 */
#include "runtimes/codex/codex_first_deltas.hpp"

#include <nlohmann/json.hpp>

#include "runtimes/codex/json_members.hpp"

namespace tavrin_vazi_lib {

namespace {

using Json = nlohmann::json;

std::optional<std::string> nested_id_of(const Json& params, const char* object_name)
{
    auto found = params.find(object_name);
    if (found == params.end())
        return std::nullopt;
    return codex_json::text(*found, "id");
}

}

bool CodexFirstAssistantDeltas::observe(const Json& message)
{
    auto method = codex_json::text(message, "method");
    if (!method)
        return false;
    auto params = message.find("params");
    if (params == message.end() || !params->is_object())
        return false;
    auto thread = codex_json::text(*params, "threadId");
    if (!thread)
        return false;

    if (*method == "turn/started") {
        auto turn = nested_id_of(*params, "turn");
        // A repeated start of the same turn keeps its items, so their later deltas do not count as
        // first again.
        auto& record = m_threads[*thread];
        if (record.turn != turn) {
            record.turn = turn;
            record.items.clear();
        }
        return false;
    }
    if (*method == "turn/completed") {
        auto turn = nested_id_of(*params, "turn");
        auto record = m_threads.find(*thread);
        // A completion naming another turn is ignored, so a late one cannot drop the current
        // record. One without an id ends whichever turn is recorded.
        if (record != m_threads.end() && (!turn || record->second.turn == turn))
            m_threads.erase(record);
        return false;
    }
    if (*method == "item/completed") {
        auto item = nested_id_of(*params, "item");
        auto record = m_threads.find(*thread);
        if (!item || record == m_threads.end())
            return false;
        if (auto turn = codex_json::text(*params, "turnId"); turn && record->second.turn != turn)
            return false;
        record->second.items.erase(*item);
        return false;
    }
    if (*method == "thread/status/changed") {
        auto status = params->find("status");
        auto type = status == params->end() ? std::nullopt : codex_json::text(*status, "type");
        // No turn is running in these states, so the thread's record goes even if no completion
        // arrived.
        if (type == "systemError" || type == "idle")
            m_threads.erase(*thread);
        return false;
    }
    if (*method == "item/agentMessage/delta") {
        // With an id it is a request rather than a notification, so it is not counted.
        if (message.contains("id"))
            return false;
        auto item = codex_json::text(*params, "itemId");
        auto delta = codex_json::text(*params, "delta");
        auto turn = codex_json::text(*params, "turnId");
        return observe_agent_message_delta(*thread, turn, item, delta && !delta->empty());
    }
    return false;
}

bool CodexFirstAssistantDeltas::observe_agent_message_delta(
    std::string_view thread, std::optional<std::string_view> turn, std::optional<std::string_view> item, bool has_delta_text)
{
    if (!item || item->empty() || !has_delta_text)
        return false;
    auto record = m_threads.find(thread);
    // A delta may come before any start was seen; the record is then made here and takes its turn
    // from the delta.
    if (record == m_threads.end())
        record = m_threads.emplace(std::string(thread), ThreadTurn {}).first;
    if (turn) {
        if (!record->second.turn)
            record->second.turn = std::string(*turn);
        else if (*record->second.turn != *turn)
            return false;
    }
    // For item "a", the first delta with text returns true and the second false. An empty delta
    // returned earlier without being recorded, so the next one with text is still first.
    if (record->second.items.contains(*item))
        return false;
    record->second.items.emplace(*item);
    return true;
}

}
