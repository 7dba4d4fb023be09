/*
 * Answers tool permission requests from Claude without asking the user, where the turn's settings
 * or earlier session approvals decide them. Each rule narrows an event to a well-formed
 * can_use_tool request and returns either a complete control response or nothing, which means the
 * rule has no say. claude_automatic_answer tries the settings rules in a fixed order, while
 * ClaudeSessionAllowances is a separate store by thread, filled from allow answers and guarded by
 * its own mutex. The last function has nothing to do with permissions: it vets a context summary
 * before passing it on.
 */
#include "runtimes/claude/claude_automatic_answers.hpp"

#include <cmath>

namespace tavrin_vazi_lib {

namespace {

using nlohmann::json;

constexpr std::size_t context_summary_limit = 262'144;

/// A can_use_tool control request with a text request id: its id and its request.
struct CanUseToolRequest {
    // Both pointers reach into the event given to can_use_tool_request, so that event must outlive
    // this value and stay unchanged.
    const std::string* request_id;
    const json* request;

    std::optional<std::string_view> tool_name() const
    {
        auto found = request->find("tool_name");
        // A missing or non-text name gives none, which compares unequal to every tool name, so the
        // callers then treat the request as an ordinary tool.
        if (found == request->end() || !found->is_string())
            return std::nullopt;
        return std::string_view(found->get_ref<const std::string&>());
    }
};

std::optional<CanUseToolRequest> can_use_tool_request(const json& event)
{
    if (!event.is_object())
        return std::nullopt;
    auto type = event.find("type");
    if (type == event.end() || *type != "control_request")
        return std::nullopt;
    auto request = event.find("request");
    if (request == event.end() || !request->is_object())
        return std::nullopt;
    auto subtype = request->find("subtype");
    if (subtype == request->end() || *subtype != "can_use_tool")
        return std::nullopt;
    auto id = event.find("request_id");
    if (id == event.end() || !id->is_string())
        return std::nullopt;
    return CanUseToolRequest { &id->get_ref<const std::string&>(), &*request };
}

json automatic_control_response(const std::string& request_id, json decision)
{
    return {
        { "type", "control_response" },
        { "response", { { "subtype", "success" }, { "request_id", request_id }, { "response", std::move(decision) } } },
    };
}

}

std::optional<json> claude_full_access_approval(bool full_access, const json& event)
{
    if (!full_access)
        return std::nullopt;
    auto request = can_use_tool_request(event);
    if (!request)
        return std::nullopt;
    auto tool = request->tool_name();
    if (tool == "AskUserQuestion" || tool == "ExitPlanMode")
        return std::nullopt;
    json decision = { { "behavior", "allow" } };
    // The tool's input is echoed back unchanged, and the key is left out when the input is missing
    // or null.
    if (auto input = request->request->find("input"); input != request->request->end() && !input->is_null())
        decision["updatedInput"] = *input;
    return automatic_control_response(*request->request_id, std::move(decision));
}

std::optional<json> claude_unattended_denial(bool interactive, const json& event)
{
    if (interactive)
        return std::nullopt;
    auto request = can_use_tool_request(event);
    if (!request)
        return std::nullopt;
    return automatic_control_response(*request->request_id,
        { { "behavior", "deny" },
            { "message",
                "This unattended workflow cannot answer permission or user-input requests. Run it manually or change "
                "its saved access settings." } });
}

std::optional<json> claude_read_only_denial(bool read_only, const json& event)
{
    if (!read_only)
        return std::nullopt;
    auto request = can_use_tool_request(event);
    if (!request || request->tool_name() == "AskUserQuestion")
        return std::nullopt;
    return automatic_control_response(*request->request_id, { { "behavior", "deny" }, { "message", "This task is read-only." } });
}

std::optional<json> claude_automatic_answer(const ClaudeAnswerSettings& settings, const json& event)
{
    // The first answer wins. Full access therefore beats read-only, and a request it passes over,
    // such as AskUserQuestion, is still denied when the run is not interactive. An interactive
    // turn with neither setting gets no answer.
    if (auto answer = claude_full_access_approval(settings.full_access, event))
        return answer;
    if (auto answer = claude_unattended_denial(settings.interactive, event))
        return answer;
    return claude_read_only_denial(settings.read_only, event);
}

void ClaudeSessionAllowances::remember(const std::string& thread_id, const json& answer)
{
    if (!answer.is_object() || answer.value("behavior", json()) != "allow")
        return;
    auto updates = answer.find("updatedPermissions");
    if (updates == answer.end() || !updates->is_array() || updates->empty())
        return;
    std::lock_guard lock(m_mutex);
    // Reached only with at least one update, so a thread gains an entry only when there is
    // something to store.
    auto& allowed = m_by_thread[thread_id];
    // The serialized text is the lookup key. These json objects keep their members sorted, so the
    // member order in the message does not matter, and invalid UTF-8 is replaced instead of making
    // dump throw. The answer method must serialize with the same arguments, or its lookups could
    // miss.
    for (const auto& update : *updates)
        allowed.insert(update.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::optional<json> ClaudeSessionAllowances::answer(const std::string& thread_id, const json& event) const
{
    auto request = can_use_tool_request(event);
    if (!request)
        return std::nullopt;
    auto tool = request->tool_name();
    if (tool == "AskUserQuestion" || tool == "ExitPlanMode")
        return std::nullopt;
    auto suggestions = request->request->find("permission_suggestions");
    if (suggestions == request->request->end() || !suggestions->is_array() || suggestions->empty())
        return std::nullopt;
    {
        std::lock_guard lock(m_mutex);
        auto allowed = m_by_thread.find(thread_id);
        if (allowed == m_by_thread.end())
            return std::nullopt;
        for (const auto& suggestion : *suggestions) {
            // Every suggestion must have been remembered for this thread: after A and B were
            // allowed, a request suggesting only A passes, while one suggesting A and C gets no
            // answer.
            if (!allowed->second.contains(suggestion.dump(-1, ' ', false, json::error_handler_t::replace)))
                return std::nullopt;
        }
    }
    // The answer the page gives for "Allow for session".
    json decision = { { "behavior", "allow" } };
    if (auto input = request->request->find("input"); input != request->request->end())
        decision["updatedInput"] = *input;
    decision["updatedPermissions"] = *suggestions;
    return automatic_control_response(*request->request_id, std::move(decision));
}

std::optional<json> acceptable_claude_context_summary(const std::optional<json>& value)
{
    if (!value || !value->is_object())
        return std::nullopt;
    auto categories = value->find("categories");
    if (categories == value->end() || !categories->is_array())
        return std::nullopt;
    auto total = value->find("totalTokens");
    if (total == value->end() || !total->is_number())
        return std::nullopt;
    // Read as a double to cover integer and fractional counts alike; zero is accepted.
    auto tokens = total->get<double>();
    if (!std::isfinite(tokens) || tokens < 0)
        return std::nullopt;
    // Measured in bytes of the compact serialized text; exactly 262,144 still passes.
    if (value->dump(-1, ' ', false, json::error_handler_t::replace).size() > context_summary_limit)
        return std::nullopt;
    return value;
}

}
