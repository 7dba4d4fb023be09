/*
 * Takes a launched agent through the exchanges that must precede its first prompt, each request
 * awaited before the next is sent. The answer to the session request is kept and searched for the
 * model and effort options, so the small JSON readers here treat a missing or wrongly typed member
 * as absent. The start guard is asked again after stretches of waiting, and the first failure ends
 * the set-up with its text. The session id and effort status are also written into the shared turn
 * record, under its lock.
 */
#include "runtimes/cursor/cursor_session.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "runtimes/common/native_start_registry.hpp"
#include "runtimes/cursor/cursor_launch.hpp"
#include "runtimes/cursor/cursor_process.hpp"
#include "runtimes/cursor/cursor_prompt_content.hpp"
#include "runtimes/cursor/cursor_state.hpp"

namespace tavrin_vazi_lib::cursor {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// Changes only the bytes A to Z ('A' 65 becomes 'a' 97), whatever the locale; bytes of multi-byte
// UTF-8 characters pass through unchanged.
std::string cursor_ascii_lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

// Nothing is trimmed: "High" equals "high", but "high " does not. Comparing sizes first spares the
// two copies when the lengths differ.
bool cursor_same_letters(const std::string& left, const std::string& right)
{
    return left.size() == right.size() && cursor_ascii_lower(left) == cursor_ascii_lower(right);
}

// The pointer refers into `session_answer`, so it is valid only while that document lives
// unchanged.
const json* cursor_config_options(const json& session_answer)
{
    if (!session_answer.is_object())
        return nullptr;
    auto found = session_answer.find("configOptions");
    if (found == session_answer.end() || !found->is_array())
        return nullptr;
    return &*found;
}

// A missing member and one that is not a string both give an empty text, which the label search
// can take as it is.
std::string cursor_text_member(const json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return {};
    return found->get<std::string>();
}

}

// Without a bridge the result is still an empty array, not null, so the request carries an array
// either way.
json acp_mcp_servers(const std::optional<ChildAgentBridge>& bridge)
{
    auto servers = json::array();
    if (bridge)
        servers.push_back(json { { "name", bridge->name }, { "command", bridge->command }, { "args", bridge->args }, { "env", json::array() } });
    return servers;
}

std::optional<std::string> model_config_id(const json& session_answer)
{
    const json* options = cursor_config_options(session_answer);
    if (!options)
        return std::nullopt;
    for (const auto& option : *options) {
        if (!option.is_object())
            continue;
        auto category = option.find("category");
        if (category == option.end() || !category->is_string() || *category != "model")
            continue;
        auto id = option.find("id");
        if (id != option.end() && id->is_string())
            return id->get<std::string>();
        // The first model option decides even when its id is unusable; the caller then falls back
        // to "session/set_model".
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<CursorConfigChoice> config_option_id(const json& session_answer, const std::string& effort)
{
    const json* options = cursor_config_options(session_answer);
    if (!options)
        return std::nullopt;
    for (const auto& option : *options) {
        if (!option.is_object())
            continue;
        auto id = cursor_text_member(option, "id");
        // The space keeps a word from forming across the two texts: id "eff" with name "ort" gives
        // "eff ort", which does not match "effort".
        auto label = cursor_ascii_lower(id + " " + cursor_text_member(option, "name"));
        if (label.find("reason") == std::string::npos && label.find("effort") == std::string::npos
            && label.find("thinking") == std::string::npos)
            continue;
        // Starts with the requested text, so an option without a matching item still yields a
        // choice and the agent judges the value.
        CursorConfigChoice choice { id, effort };
        auto items = option.find("options");
        if (items != option.end() && items->is_array()) {
            for (const auto& item : *items) {
                if (!item.is_object())
                    continue;
                auto value = item.find("value");
                if (value == item.end() || !value->is_string())
                    continue;
                auto name = item.find("name");
                // An item matches by value or by shown name, but its value is what gets sent:
                // effort "high" against value "h3", name "High" sends "h3".
                bool by_value = cursor_same_letters(value->get<std::string>(), effort);
                bool by_name = name != item.end() && name->is_string() && cursor_same_letters(name->get<std::string>(), effort);
                if (by_value || by_name) {
                    choice.value = value->get<std::string>();
                    break;
                }
            }
        }
        return choice;
    }
    return std::nullopt;
}

bool cursor_model_is_automatic(const std::string& model)
{
    return utf8::trim_white_space(model).empty() || cursor_same_letters(model, "auto");
}

// The process, options and turn id are held by value across the suspensions; `start` and `state`
// are references that the caller must keep alive until the coroutine ends.
asio::awaitable<std::expected<CursorSession, std::string>> open_cursor_session(const NativeStartGuard& start,
    std::shared_ptr<CursorProcess> process, CursorTurnOptions options, CursorState& state, std::string turn_id)
{
    using Failure = std::unexpected<std::string>;
    if (auto current = start.assert_current(); !current)
        co_return Failure(current.error());
    auto introducing = initialize_cursor_agent(process);
    auto introduced = co_await std::move(introducing);
    if (!introduced)
        co_return Failure(std::move(introduced).error());
    if (auto current = start.assert_current(); !current)
        co_return Failure(current.error());

    // Both methods take the same folder and servers; loading only adds the id of the session to
    // resume.
    json session_params { { "cwd", options.cwd }, { "mcpServers", acp_mcp_servers(options.child_agent_bridge) } };
    const char* session_method = "session/new";
    if (options.resume_session_id) {
        session_method = "session/load";
        session_params["sessionId"] = *options.resume_session_id;
    }
    auto opening = process->request(session_method, std::move(session_params));
    auto opened = co_await std::move(opening);
    if (!opened)
        co_return Failure(std::move(opened).error());
    const json& session_answer = *opened;

    std::string session_id;
    // A resumed session keeps the id it was asked for, and the answer is not searched for one. A
    // new session cannot go on without the id the agent assigns.
    if (options.resume_session_id) {
        session_id = *options.resume_session_id;
    } else {
        // For an answer that is not an object, the first test below fails before `found` is looked
        // at.
        auto found = session_answer.is_object() ? session_answer.find("sessionId") : session_answer.end();
        if (!session_answer.is_object() || found == session_answer.end() || !found->is_string())
            co_return Failure(std::string("Cursor Agent did not return a session ID"));
        session_id = found->get<std::string>();
    }
    process->set_session_id(session_id);
    {
        // The table holds the last turn of each thread, so the turn id is compared before writing:
        // a newer turn's record must not receive this session id. The scope gives the lock back
        // before the agent is asked anything more.
        auto records = co_await state.turn_states.lock();
        if (auto record = records->find(options.thread_id); record != records->end() && record->second.turn_id == turn_id)
            record->second.cursor_session_id = session_id;
    }
    if (auto current = start.assert_current(); !current)
        co_return Failure(current.error());

    if (!cursor_model_is_automatic(options.model)) {
        std::string model(utf8::trim_white_space(options.model));
        CursorReply chosen;
        // Prefers the session's own model option and uses the separate model request only when the
        // answer offers none. A refusal of either ends the set-up, so the prompt is not sent to a
        // different model.
        if (auto config_id = model_config_id(session_answer)) {
            auto choosing = process->request(
                "session/set_config_option", json { { "sessionId", session_id }, { "configId", *config_id }, { "value", model } });
            chosen = co_await std::move(choosing);
        } else {
            auto choosing = process->request("session/set_model", json { { "sessionId", session_id }, { "modelId", model } });
            chosen = co_await std::move(choosing);
        }
        if (!chosen)
            co_return Failure(std::move(chosen).error());
    }

    std::string effort_status;
    // An offered effort option must accept the value or the set-up fails. Without such an option
    // the set-up goes on, and the status tells whether an effort was asked for: "default" gives
    // "providerDefault", "high" gives "unsupported".
    if (auto choice = config_option_id(session_answer, options.effort)) {
        auto choosing = process->request(
            "session/set_config_option", json { { "sessionId", session_id }, { "configId", choice->config_id }, { "value", choice->value } });
        auto chosen = co_await std::move(choosing);
        if (!chosen)
            co_return Failure(fmt::format("Cursor refused the requested reasoning effort before prompt dispatch: {}", chosen.error()));
        effort_status = "applied";
    } else if (utf8::trim_white_space(options.effort).empty() || options.effort == "default") {
        effort_status = "providerDefault";
    } else {
        effort_status = "unsupported";
    }

    auto building = cursor_prompt_content(options.prompt, options.system_prompt, options.attachments);
    auto content = co_await std::move(building);
    if (!content)
        co_return Failure(std::move(content).error());
    // The last check before the turn is recorded and announced; building the content may have
    // suspended for a while.
    if (auto current = start.assert_current(); !current)
        co_return Failure(current.error());
    {
        auto records = co_await state.turn_states.lock();
        if (auto record = records->find(options.thread_id); record != records->end() && record->second.turn_id == turn_id)
            record->second.effort_status = effort_status;
    }
    // Sent before the content is returned, so the page has the session id and effort outcome
    // before the caller can send the first prompt.
    process->emit_turn_message(json { { "type", "brenvolt_session" }, { "cursorSessionId", session_id },
        { "requestedEffort", options.effort }, { "effortStatus", effort_status } });
    co_return CursorSession { std::move(session_id), std::move(*content), std::move(effort_status) };
}

}
