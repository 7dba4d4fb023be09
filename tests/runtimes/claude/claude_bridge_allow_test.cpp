/*
 * Checks when a turn may approve its own parent-messaging calls without asking the user. The
 * fixture builds a registration in memory and in two files, a running server and a matching turn;
 * the tests then break one link at a time and expect no answer. The remaining tests cover the two
 * parts this rests on: parsing the session file and validating the arguments of the tool calls.
 */
#include "runtimes/claude/claude_bridge_allow.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/bridge_session_file.hpp"
#include "agents/child_agent_state.hpp"
#include "agents/tool_call_validation.hpp"
#include "support/async_support.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib::bridge_allow_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using tavrin_test::run_task;

// The last byte differs from the rest so that a case can change just the end of the token, and a
// comparison that stops early would be noticed.
const std::string token = std::string(63, 'a') + "b";
const std::string server_url = "http://127.0.0.1:40123/" + std::string(64, 'c');

/// A live registration with its two files on disk, a running server, and a turn of that
/// registration asking to call `message_parent`.
class ClaudeBridgeAllowTest : public ::testing::Test {
public:
    // Besides the framework's own call before each test, the table test calls this again for every
    // case. It therefore has to rebuild whatever a case can break: the folders, the session, the
    // server entry, both files and the turn.
    void SetUp() override
    {
        fs::create_directories(m_folder);
        fs::create_directories(m_project);
        auto session = std::make_shared<agents::ChildAgentSession>();
        session->session_id = "thread-1";
        session->session_token = token;
        session->permission = "ask";
        session->provider = "claude";
        session->folder = m_folder;
        session->launch.command = "/opt/tavrin/tavrin-zedi";
        // The same argument list goes into mcp.json through mcp_config, so the file and the
        // registration agree until a case rewrites one of them.
        session->launch.args = { "--brenvolt-agent-bridge", (m_folder / "session.json").string() };
        session->launch.config_path = (m_folder / "mcp.json").string();
        // The project is held twice: as a resolved folder, which requires the directory to exist
        // already, and as the text that the turn's cwd is compared with.
        session->execution_folder = fs::canonical(m_project);
        session->project_path = m_project.string();
        session->child_thread = true;
        session->parent_messaging = true;
        // The registry gets the same shared object, so a case can alter the live registration
        // through m_session. The lock guards below are temporaries that end with their statements,
        // which leaves both locks free for the bridge check.
        m_session = session;
        (**m_state.sessions->try_lock())["thread-1"] = session;
        **m_state.server.try_lock() = agents::BridgeServer { server_url };
        write_config(mcp_config());
        write_session_file(session_file());
        // These three values must agree with the registration: the path of its configuration file,
        // its permission and its project text.
        m_turn = ClaudeBridgeTurn { m_folder / "mcp.json", "ask", m_project.string() };
    }

    // Built from the session's current launch values, so m_session must be set before this is
    // called.
    json mcp_config() const
    {
        return { { "mcpServers",
            { { "tavrin_agents", { { "type", "stdio" }, { "command", m_session->launch.command }, { "args", m_session->launch.args } } } } } };
    }
    // The url, token and session id repeat what the server and registration hold in memory. Cases
    // change one member and write the file back.
    json session_file() const
    {
        return { { "url", server_url }, { "sessionToken", token }, { "sessionId", "thread-1" }, { "instructions", "Use the tools." } };
    }
    void write_config(const json& value) { tavrin_test::write_file(m_folder / "mcp.json", value.dump()); }
    void write_session_file(const json& value) { tavrin_test::write_file(m_folder / "session.json", value.dump()); }

    // The id is a json value rather than a string so that a request with a numeric id can be built
    // too.
    static json request(json id = "req-1", std::string tool = "mcp__tavrin_agents__message_parent",
        json input = { { "message", "Done with the parser." }, { "kind", "update" } })
    {
        return { { "type", "control_request" }, { "request_id", std::move(id) },
            { "request", { { "subtype", "can_use_tool" }, { "tool_name", std::move(tool) }, { "input", std::move(input) } } } };
    }

    // Runs the check to its end on the calling thread's behalf, so a test sees the finished
    // answer. An empty result means the bridge declined, not that the call was denied.
    std::optional<json> allow(const json& event) { return run_task(claude_bridge_allow(m_state, m_turn, event)); }

    // Must stay above the two paths, because members are initialised in declaration order and both
    // paths are derived from it. It is also destroyed after them.
    tavrin_test::TempDir m_root;
    fs::path m_folder = m_root.path() / "child-agents" / "registration";
    fs::path m_project = m_root.path() / "project";
    agents::ChildAgentState m_state;
    std::shared_ptr<agents::ChildAgentSession> m_session;
    ClaudeBridgeTurn m_turn;
};

TEST_F(ClaudeBridgeAllowTest, an_intact_registration_allows_its_parent_messaging_tools_with_their_input)
{
    // The whole reply is compared, since the input has to come back unchanged as "updatedInput"
    // under the id of the request.
    auto answer = allow(request());
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer,
        (json { { "type", "control_response" },
            { "response",
                { { "subtype", "success" }, { "request_id", "req-1" },
                    { "response",
                        { { "behavior", "allow" }, { "updatedInput", { { "message", "Done with the parser." }, { "kind", "update" } } } } } } } }));

    auto read = allow(request("req-2", "mcp__tavrin_agents__read_parent_messages", { { "waitSeconds", 5 } }));
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["response"]["response"]["updatedInput"], (json { { "waitSeconds", 5 } }));

    // A call without input is validated as null input, which is not an object.
    auto bare = request("req-3", "mcp__tavrin_agents__read_parent_messages");
    bare["request"].erase("input");
    EXPECT_FALSE(allow(bare));
}

TEST_F(ClaudeBridgeAllowTest, each_broken_check_leaves_the_request_to_the_other_rules)
{
    struct Case {
        const char* name;
        std::function<void(ClaudeBridgeAllowTest&, json&)> change;
    };
    // Every change touches one thing: the request, the server, the registration, the turn or a
    // file. Some are near misses on purpose. A trailing slash names the same project folder but is
    // different text, and an extra "env" key leaves the command and arguments correct, yet both
    // end the automatic approval.
    const std::vector<Case> cases = {
        { "another control request", [](auto&, json& e) { e["request"]["subtype"] = "hook_callback"; } },
        { "a sub-agent's call", [](auto&, json& e) { e["parent_tool_use_id"] = "toolu_1"; } },
        { "a sub-agent's call inside the request", [](auto&, json& e) { e["request"]["parent_tool_use_id"] = "toolu_1"; } },
        { "another tool", [](auto&, json& e) { e["request"]["tool_name"] = "mcp__tavrin_agents__spawn_tavrin_agent"; } },
        { "a tool of another server", [](auto&, json& e) { e["request"]["tool_name"] = "mcp__other__message_parent"; } },
        { "a numeric request id", [](auto&, json& e) { e["request_id"] = 7; } },
        { "an empty request id", [](auto&, json& e) { e["request_id"] = ""; } },
        { "a request id of 4,097 bytes", [](auto&, json& e) { e["request_id"] = std::string(4097, 'r'); } },
        { "no server", [](auto& t, json&) { **t.m_state.server.try_lock() = std::nullopt; } },
        { "a server shutting down", [](auto& t, json&) { (**t.m_state.server.try_lock())->serving_ended->store(true); } },
        { "another configuration", [](auto& t, json&) { t.m_turn.bridge_config = t.m_root.path() / "mcp.json"; } },
        { "parent messaging not admitted", [](auto& t, json&) { t.m_session->parent_messaging = false; } },
        { "another provider", [](auto& t, json&) { t.m_session->provider = "openai"; } },
        { "another permission", [](auto& t, json&) { t.m_turn.permission = "full"; } },
        { "another project text", [](auto& t, json&) { t.m_turn.cwd = t.m_project.string() + "/"; } },
        { "a project folder that is gone",
            [](auto& t, json&) {
                fs::remove_all(t.m_project);
            } },
        { "configuration with an extra key",
            [](auto& t, json&) {
                auto config = t.mcp_config();
                config["mcpServers"]["tavrin_agents"]["env"] = json::object();
                t.write_config(config);
            } },
        { "configuration with other arguments",
            [](auto& t, json&) {
                auto config = t.mcp_config();
                config["mcpServers"]["tavrin_agents"]["args"] = json::array({ "--brenvolt-agent-bridge" });
                t.write_config(config);
            } },
        { "configuration not JSON", [](auto& t, json&) { tavrin_test::write_file(t.m_folder / "mcp.json", "{\"mcpServers\":"); } },
        { "session file missing", [](auto& t, json&) { fs::remove(t.m_folder / "session.json"); } },
        { "session file without a session token",
            [](auto& t, json&) {
                auto file = t.session_file();
                file.erase("sessionToken");
                t.write_session_file(file);
            } },
        { "session file of another server",
            [](auto& t, json&) {
                auto file = t.session_file();
                file["url"] = "http://127.0.0.1:40124/x";
                t.write_session_file(file);
            } },
        { "session file of another session",
            [](auto& t, json&) {
                auto file = t.session_file();
                file["sessionId"] = "thread-2";
                t.write_session_file(file);
            } },
        { "token differing in its last byte",
            [](auto& t, json&) {
                auto file = t.session_file();
                file["sessionToken"] = std::string(63, 'a') + "c";
                t.write_session_file(file);
            } },
        { "token one byte shorter",
            [](auto& t, json&) {
                auto file = t.session_file();
                file["sessionToken"] = token.substr(1);
                t.write_session_file(file);
            } },
        // Parsed, not braced: clang 16 leaks the temporaries of a braced list inside this table.
        { "arguments the tool refuses", [](auto&, json& e) { e["request"]["input"] = json::parse(R"({"message":"   "})"); } },
    };
    for (const auto& test : cases) {
        // Undoes the previous case. Without it a removed project folder or a server marked as
        // ended would carry over, and later cases would fail for the wrong reason.
        SetUp();
        // The event is made before the change because a case may edit either the event or the
        // fixture. The turn and the files are read when allow runs, so changes made by then count.
        auto event = request();
        test.change(*this, event);
        EXPECT_FALSE(allow(event)) << test.name;
    }
    // The untouched fixture is allowed, so each case above failed on its own change.
    SetUp();
    EXPECT_TRUE(allow(request()));
}

TEST_F(ClaudeBridgeAllowTest, a_registration_without_a_project_agrees_with_any_folder)
{
    // With neither project member set there is nothing to compare, so even a cwd that does not
    // exist is accepted.
    m_session->execution_folder.reset();
    m_session->project_path.reset();
    m_turn.cwd = "/somewhere/else";
    EXPECT_TRUE(allow(request()));
    // A canonical folder without its text is a project the turn cannot match.
    m_session->execution_folder = fs::canonical(m_project);
    // The cwd now names the real project, which shows that the refusal comes from the missing text
    // and not from a wrong folder.
    m_turn.cwd = m_project.string();
    EXPECT_FALSE(allow(request()));
}

TEST_F(ClaudeBridgeAllowTest, the_bridge_locks_are_free_once_it_answered)
{
    // The answer has to be a real approval first. A request refused early might not have taken the
    // locks at all, and the two checks below would then prove little.
    ASSERT_TRUE(allow(request()));
    EXPECT_TRUE(m_state.sessions->try_lock());
    EXPECT_TRUE(m_state.server.try_lock());
}

TEST(BridgeSessionFile, reads_the_four_members_and_nothing_else)
{
    // The extra member is ignored, so a session file may carry more than the reader needs.
    auto parsed = agents::parse_bridge_session_file(
        R"({"url":"http://127.0.0.1:1/t","sessionToken":"abc","sessionId":"s","instructions":"i","extra":1})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->url, "http://127.0.0.1:1/t");
    EXPECT_EQ(parsed->session_token, "abc");
    EXPECT_EQ(parsed->session_id, "s");
    EXPECT_EQ(parsed->instructions, "i");

    // A file without instructions gives none.
    auto bare = agents::parse_bridge_session_file(R"({"url":"u","sessionToken":"t","sessionId":"s"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->instructions, "");

    // A missing "instructions" is accepted above, but an explicit null is refused here. The
    // repeated "sessionToken" is refused as well, although an ordinary parse into json would
    // quietly keep one of the two values.
    for (std::optional<std::string> text : { std::optional<std::string>(), std::optional<std::string>("{}"),
             std::optional<std::string>(R"({"url":"u","sessionToken":"t","sessionId":"s","instructions":null})"),
             std::optional<std::string>(R"({"url":"u","sessionToken":"t","sessionToken":"u","sessionId":"s","instructions":"i"})"),
             std::optional<std::string>(R"(["u","t","s","i"])"), std::optional<std::string>("not json") })
        EXPECT_FALSE(agents::parse_bridge_session_file(text)) << text.value_or("(absent)");
}

TEST(BridgeToolCallValidation, parent_messaging_calls_follow_the_bridge_rules)
{
    struct Case {
        std::string tool;
        json arguments;
        std::string error; // empty: accepted
    };
    // One byte over the limit of 16,384. The table also sends exactly 16,384 bytes, which is
    // accepted, so the bound is inclusive.
    const std::string long_message(16385, 'm');
    // The rows also fix the order of the checks. An array sent to an unknown tool is reported for
    // its arguments, so the object check comes before the tool name. A null "clientRequestId" is
    // an error rather than an omitted one, U+3000 counts as white space in a message, and
    // "waitSeconds" takes fractional types but nothing above 30.
    const std::vector<Case> cases = {
        { "message_parent", { { "message", "Ready." } }, "" },
        { "message_parent", { { "message", "Ready?" }, { "kind", "question" }, { "clientRequestId", "a.b:c-d_1" } }, "" },
        { "message_parent", json::array(), "Tool arguments must be an object." },
        { "spawn_anything", json::array(), "Tool arguments must be an object." },
        { "spawn_anything", json::object(), "`spawn_anything` is not a sub-agent tool." },
        { "message_parent", { { "message", "x" }, { "to", "y" } }, "`message_parent` accepts only `message`, `kind` and `clientRequestId`." },
        { "message_parent", json::object(), "`message` is required and must be a string." },
        { "message_parent", { { "message", 5 } }, "`message` is required and must be a string." },
        { "message_parent", { { "message", " \u3000\n" } }, "`message` cannot be empty." },
        { "message_parent", { { "message", long_message } },
            "`message` is too long (16385 bytes); the limit is 16384. Summarize, or point at files in the workspace." },
        { "message_parent", { { "message", std::string(16384, 'm') } }, "" },
        { "message_parent", { { "message", "x" }, { "clientRequestId", nullptr } }, "`clientRequestId` must be a string." },
        { "message_parent", { { "message", "x" }, { "clientRequestId", "has space" } },
            "`clientRequestId` must contain 1\u201380 ASCII letters, digits, underscores, dots, colons or hyphens." },
        { "message_parent", { { "message", "x" }, { "clientRequestId", std::string(81, 'a') } },
            "`clientRequestId` must contain 1\u201380 ASCII letters, digits, underscores, dots, colons or hyphens." },
        { "message_parent", { { "message", "x" }, { "kind", "note" } }, "`kind` must be `question` or `update`." },
        { "read_parent_messages", json::object(), "" },
        { "read_parent_messages", { { "waitSeconds", 0 }, { "replayKey", "k1" } }, "" },
        { "read_parent_messages", { { "waitSeconds", 30.0 } }, "" },
        { "read_parent_messages", { { "limit", 3 } }, "`read_parent_messages` accepts only `waitSeconds` and `replayKey`." },
        { "read_parent_messages", { { "replayKey", "" } },
            "`replayKey` must contain 1\u201380 ASCII letters, digits, underscores, dots, colons or hyphens." },
        { "read_parent_messages", { { "waitSeconds", "5" } }, "`waitSeconds` must be a number." },
        { "read_parent_messages", { { "waitSeconds", 30.5 } }, "`waitSeconds` must be between 0 and 30." },
        { "read_parent_messages", { { "waitSeconds", -1 } }, "`waitSeconds` must be between 0 and 30." },
    };
    for (const auto& test : cases) {
        // The first two arguments stay at their defaults, so the verdict here depends on the tool
        // name and its arguments.
        auto checked = agents::validate_tool_call({}, {}, test.tool, test.arguments);
        // The streamed error text is evaluated just when the expectation fails, so it is not read
        // from a successful result. The other branch guards against the same thing with its
        // conditional.
        if (test.error.empty())
            EXPECT_TRUE(checked) << test.tool << " " << test.arguments.dump() << ": " << checked.error();
        else
            EXPECT_EQ(checked ? std::string("accepted") : checked.error(), test.error) << test.tool << " " << test.arguments.dump();
    }
}

}
}
