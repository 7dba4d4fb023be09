/*
 * Decides whether a tool request from a turn's root agent may be approved without the user. The
 * event's shape is checked first, then the running server's address is copied, and finally the
 * registered sessions are searched for the one this turn was started with. That session must agree
 * with the turn's folder and with its two files on disk before the tool input is validated. Each
 * failed step ends in an empty result, which leaves the request unanswered here.
 */
#include "runtimes/claude/claude_bridge_allow.hpp"

#include <fstream>
#include <sstream>

#include <openssl/crypto.h>

#include "agents/bridge_session_file.hpp"
#include "agents/child_agent_state.hpp"
#include "agents/tool_call_validation.hpp"
#include "base/bounded_json.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::size_t max_request_id_bytes = 4096;

bool null_or_absent(const json& object, const char* key)
{
    auto found = object.find(key);
    return found == object.end() || found->is_null();
}

/// The bridge tool behind a Claude Zedi tool name, or nothing.
std::optional<std::string> bridge_tool(const json& name)
{
    // Comparing a JSON value with a text is false for a number, null or object, so a malformed
    // tool name ends as no tool instead of throwing.
    if (name == "mcp__tavrin_agents__read_parent_messages")
        return "read_parent_messages";
    if (name == "mcp__tavrin_agents__message_parent")
        return "message_parent";
    return std::nullopt;
}

std::optional<std::string> read_text(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    // An empty file is not a read error: it gives an empty text, which the parser then has to
    // judge.
    if (file.bad())
        return std::nullopt;
    return std::move(text).str();
}

/// Every byte is examined whatever the first difference; only the lengths leak.
bool same_token(const std::string& left, const std::string& right)
{
    // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be
    // ruled out first.
    if (left.size() != right.size())
        return false;
    return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

// A session with neither folder recorded is bound to no project and fits any turn; one with only
// one of them fits none. Otherwise the given folder must match as text and must still resolve to
// the recorded execution folder, so a symbolic link that now points elsewhere fails.
bool same_project(const agents::ChildAgentSession& session, const std::string& cwd)
{
    if (!session.project_path && !session.execution_folder)
        return true;
    if (!session.project_path || !session.execution_folder || *session.project_path != cwd)
        return false;
    std::error_code error;
    auto canonical = fs::canonical(fs::path(cwd), error);
    return !error && canonical == *session.execution_folder;
}

bool intact_config(const agents::ChildAgentSession& session, const fs::path& config)
{
    auto text = read_text(config);
    if (!text)
        return false;
    auto parsed = parse_bounded_json(*text);
    if (!parsed)
        return false;
    // The whole document is compared, so a second server, an extra member or one changed argument
    // fails. Member order and white space do not matter, because parsed values are compared and
    // not text.
    json expected = { { "mcpServers",
        { { "tavrin_agents", { { "type", "stdio" }, { "command", session.launch.command }, { "args", session.launch.args } } } } } };
    return *parsed == expected;
}

bool intact_session_file(const agents::ChildAgentSession& session, const std::string& server_url)
{
    auto file = agents::parse_bridge_session_file(read_text(session.folder / "session.json"));
    if (!file)
        return false;
    // All three results are computed before they are combined, so the token is compared even when
    // the address or id already differs.
    bool url = file->url == server_url;
    bool id = file->session_id == session.session_id;
    bool token = same_token(file->session_token, session.session_token);
    return url && id && token;
}

}

asio::awaitable<std::optional<json>> claude_bridge_allow(agents::ChildAgentState& bridge, const ClaudeBridgeTurn& turn, const json& event)
{
    if (!event.is_object())
        co_return std::nullopt;
    // `value` throws on anything but an object, hence the check before it. A missing subtype
    // becomes null and so differs from the expected text.
    auto request = event.find("request");
    if (request == event.end() || !request->is_object() || request->value("subtype", json()) != "can_use_tool")
        co_return std::nullopt;
    // Only the root agent of the turn, never a sub-agent.
    if (!null_or_absent(event, "parent_tool_use_id") || !null_or_absent(*request, "parent_tool_use_id"))
        co_return std::nullopt;
    auto tool_name = request->find("tool_name");
    if (tool_name == request->end())
        co_return std::nullopt;
    auto tool = bridge_tool(*tool_name);
    if (!tool)
        co_return std::nullopt;
    auto request_id = event.find("request_id");
    if (request_id == event.end() || !request_id->is_string())
        co_return std::nullopt;
    // A reference into `event`, used again in the answer after several suspensions: the caller
    // must keep the event alive and unchanged until this coroutine ends.
    const auto& id = request_id->get_ref<const std::string&>();
    if (id.empty() || id.size() > max_request_id_bytes)
        co_return std::nullopt;

    // The address is copied out so that the server's lock is released before the sessions' lock is
    // taken; the two are not held together here.
    std::string server_url;
    {
        auto server = co_await bridge.server.lock();
        if (!*server || (*server)->ended())
            co_return std::nullopt;
        server_url = (*server)->url;
    }

    json input;
    if (auto found = request->find("input"); found != request->end())
        input = *found;
    {
        // The files are read under the sessions' lock, so the session cannot end between
        // its match and the checks.
        auto sessions = co_await bridge.sessions->lock();
        std::shared_ptr<agents::ChildAgentSession> match;
        for (const auto& [session_id, session] : *sessions) {
            if (session->folder / "mcp.json" == turn.bridge_config && session->is_child_mailbox() && !session->ended() && session->provider == "claude"
                && session->permission == turn.permission) {
                // The search stops at the first session that fits. If its files then fail the
                // checks, no other session is tried.
                match = session;
                break;
            }
        }
        if (!match || !same_project(*match, turn.cwd) || !intact_config(*match, turn.bridge_config)
            || !intact_session_file(*match, server_url))
            co_return std::nullopt;
        if (!agents::validate_tool_call({}, {}, *tool, input))
            co_return std::nullopt;
    }
    // The request's input goes back unchanged as `updatedInput`, the same value that was validated
    // above.
    co_return json { { "type", "control_response" },
        { "response", { { "subtype", "success" }, { "request_id", id }, { "response", { { "behavior", "allow" }, { "updatedInput", input } } } } } };
}

namespace {

// Owns its copies: the coroutine may outlive the caller's binding.
asio::awaitable<std::optional<json>> allow_with(std::shared_ptr<agents::ChildAgentState> bridge, ClaudeBridgeTurn turn, json event)
{
    if (!bridge)
        co_return std::nullopt;
    // `turn` and `event` are passed by reference but live in this coroutine's frame, which lasts
    // until the inner one has finished.
    auto allowing = claude_bridge_allow(*bridge, turn, event);
    co_return co_await std::move(allowing);
}

}

ClaudeBridgeAllow make_claude_bridge_allow(std::shared_ptr<agents::ChildAgentState> bridge, ClaudeBridgeTurn turn)
{
    return [bridge = std::move(bridge), turn = std::move(turn)](const json& event) { return allow_with(bridge, turn, event); };
}

}
