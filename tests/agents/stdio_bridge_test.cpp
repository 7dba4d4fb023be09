/*
 * Runs the stdio bridge as a real child process, feeds it JSON-RPC lines on standard input and
 * checks its exit status, its answers and its silence on standard error. The helper run_bridge
 * builds a shell command, waits for the program and parses each finished output line; the fixture
 * adds session files that point either at a bridge server inside this test process or at an
 * address where nothing needs to be reached. Relayed calls therefore leave the child, come back
 * into this process and are visible in the fixture's records. Two shorter tests call the URL check
 * and the response builder directly. The last test registers a session and follows a proposal
 * through the bridge to a page and back.
 */
#include <sys/wait.h>

#include <algorithm>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "agents/bridge_server.hpp"
#include "agents/bridge_session_file.hpp"
#include "agents/interface_relay.hpp"
#include "agents/session_start.hpp"
#include "agents/stdio_bridge.hpp"
#include "support/async_support.hpp"
#include "support/bridge_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tavrin_vazi_lib::agents;
using nlohmann::json;
using tavrin_test::run_task;

namespace {

// What one run left behind. `answers` holds just the lines that ended in a newline, so an
// unfinished tail shows up in `output` alone, which keeps the raw text for byte-exact comparison.
struct BridgeRun {
    int status = -1;
    std::vector<json> answers;
    std::string output;
    std::string error;
};

/// Runs the bridge program (or `program`, such as the application's executable in its bridge
/// mode) with `input` as its whole standard input.
BridgeRun run_bridge(const tavrin_test::TempDir& dir, const std::vector<std::string>& arguments, const std::string& input, bool keep_open = false,
    const std::string& program = TAVRIN_BRIDGE_EXECUTABLE, const std::map<std::string, std::string>& environment = {})
{
    // The name is fixed, so a second run in the same directory overwrites the input of the first;
    // runs that share a directory have to follow one another.
    tavrin_test::write_file(dir.path() / "input", input);
    // `exec` replaces the shell with the program, so the exit status seen by the test is the
    // program's own.
    std::string command = "exec \"$0\"";
    // Arguments go in as quoted positional parameters and not as text, so spaces or quotes in a
    // path need no escaping. Two arguments give `exec "$0" "$1" "$2"`.
    for (std::size_t i = 0; i < arguments.size(); ++i)
        command += " \"$" + std::to_string(i + 1) + "\"";
    // Standard input stays open a while after the input, as an agent's does while it waits
    // for answers: at its end the bridge drops the relays still running. Long enough for a
    // sanitizer build, whose bridge takes seconds to start.
    command += " < '" + (dir.path() / "input").string() + "'";
    // Cuts the redirection off again and puts the program at the right end of a pipe, where
    // `sleep` keeps the write end open after `cat` is done. A pipeline reports the status of its
    // last command, so the result is still the bridge's. The price is that such a run takes about
    // ten seconds, which is why callers ask for it only when a relay has to finish.
    if (keep_open)
        command = "{ cat '" + (dir.path() / "input").string() + "'; sleep 10; } | " + command.substr(0, command.find(" < '"));
    // With `sh -c`, the first word after the command text becomes `$0` and the following ones
    // `$1`, `$2` and so on, which is what the command built above relies on.
    std::vector<std::string> argv { "-c", command, program };
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto variables = environment;
    // `cat` and `sleep` are looked up through PATH. It is set after the copy, so it wins over a
    // PATH given by the caller.
    variables["PATH"] = "/usr/bin:/bin";
    auto outcome = tavrin_test::run_program("/bin/sh", argv, variables, 60);
    BridgeRun run { outcome.exit_status, {}, outcome.standard_output, outcome.standard_error };
    std::size_t start = 0;
    // Splits at newlines and parses each piece; a line that is not JSON throws here and fails the
    // test. For `{}\n{}` there is one answer, because the second piece has no newline.
    for (auto end = run.output.find('\n'); end != std::string::npos; end = run.output.find('\n', start)) {
        run.answers.push_back(json::parse(run.output.substr(start, end - start)));
        start = end + 1;
    }
    return run;
}

// Adds session files and a short way to start the bridge to the shared fixture, whose `state`,
// `services`, `session` and `relayed` live in the test process while the bridge runs outside it.
class StdioBridgeTest : public BridgeFixture {
public:
    // Numbers the files session-0.json, session-1.json and so on, so several cases built in one
    // table keep separate contents.
    fs::path session_file(const std::string& text)
    {
        auto path = m_dir.path() / ("session-" + std::to_string(m_files++) + ".json");
        tavrin_test::write_file(path, text);
        return path;
    }
    // Takes the URL from the server running in this process and the token from the fixture's own
    // session. Both have to belong to the same `state`, or relayed calls would find no session to
    // act for.
    fs::path live_session_file()
    {
        auto address = run_task(ensure_bridge_server(state, services));
        EXPECT_TRUE(address);
        return session_file(bridge_session_file_text({ address->url, session->session_token, "thread-1", "Use the tools." }));
    }
    BridgeRun bridge(const fs::path& file, const std::string& input, bool keep_open = false)
    {
        return run_bridge(m_dir, { "--brenvolt-agent-bridge", file.string() }, input, keep_open);
    }

    tavrin_test::TempDir m_dir;
    int m_files = 0;
};

// A well-formed file for tests whose messages the bridge answers by itself. It names port 1 on the
// loopback address with a 64-character path, and has no instructions.
const std::string offline_file = R"({"url":"http://127.0.0.1:1/)" + std::string(64, 'c') + R"(","sessionToken":"t","sessionId":"s"})";

}

// A ping waits on standard input in each case, yet no answer appears: the session file is judged
// before any message is answered. The agent sees exit status 1 and nothing else.
TEST_F(StdioBridgeTest, RefusesToStartWithoutAReadableSessionFile)
{
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    // The last case matters because an ordinary JSON parse would quietly keep one of two equal
    // keys; here the duplicate makes the whole file unacceptable.
    const Case cases[] = {
        { "no path", { "--brenvolt-agent-bridge" } },
        { "a missing file", { "--brenvolt-agent-bridge", (m_dir.path() / "missing.json").string() } },
        { "no session token", { "--brenvolt-agent-bridge", session_file(R"({"url":"u","sessionId":"s"})").string() } },
        { "url twice", { "--brenvolt-agent-bridge", session_file(R"({"url":"u","url":"u","sessionToken":"t","sessionId":"s"})").string() } },
    };
    for (const auto& c : cases) {
        auto run = run_bridge(m_dir, c.arguments, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.output, "") << c.name;
        EXPECT_EQ(run.error, "") << c.name;
    }
}

// Compares the output byte for byte, so the key order and spacing of the answers are checked too,
// not just their meaning.
TEST_F(StdioBridgeTest, AnswersLocalMessagesLineByLine)
{
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> lines;
        // Only the line with invalid UTF-8 overrides this: it ends the program with status 1,
        // whereas unparseable JSON is answered and leaves the status at 0.
        int status = 0;
    };
    // A message without an id is a notification and gets no answer, but an id of null is still an
    // id and is answered. A batch array is passed over even when it holds a ping with an id. Ids
    // are echoed as parsed JSON with sorted keys, so `{"b":1,"a":[2]}` returns as
    // `{"a":[2],"b":1}`. The client asks for protocol 2025-11-25 and is told 2025-06-18. The final
    // ping has no newline and is answered all the same.
    const Case cases[] = {
        { "initialize with instructions absent from the file",
            "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-11-25\"}}\n",
            { R"({"id":0,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":"","protocolVersion":"2025-06-18","serverInfo":{"name":"tavrin_agents","version":"1.31.5"}}})" } },
        { "blank lines", "\n   \t \n\r\n", {} },
        { "unparseable line", "{\n", {}, 0 },
        { "notifications and batches", "{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n{\"method\":\"tools/call\"}\n[{\"id\":1,\"method\":\"ping\"}]\n", {} },
        { "a probe of another method", "{\"jsonrpc\":\"2.0\",\"id\":\"probe\",\"method\":\"server/discover\"}\n",
            { R"({"error":{"code":-32601,"message":"`server/discover` is not supported by the Tavrin Zedi bridge"},"id":"probe","jsonrpc":"2.0"})" } },
        { "ids of every kind, CRLF and a last line without end",
            "{\"id\":{\"b\":1,\"a\":[2]},\"method\":\"ping\"}\r\n{\"id\":null,\"method\":\"ping\"}\n{\"id\":\"x\",\"method\":\"ping\"}",
            { R"({"id":{"a":[2],"b":1},"jsonrpc":"2.0","result":{}})", R"({"id":null,"jsonrpc":"2.0","result":{}})",
                R"({"id":"x","jsonrpc":"2.0","result":{}})" } },
        { "a line that is not UTF-8", "{\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}\n", {}, 1 },
    };
    auto file = session_file(offline_file);
    for (const auto& c : cases) {
        auto run = bridge(file, c.input);
        EXPECT_EQ(run.status, c.status) << c.name;
        EXPECT_EQ(run.error, "") << c.name;
        // The end of this message is the parser's own wording, so only its beginning is compared.
        // Without the `continue`, the empty `lines` of this case would demand an empty output.
        if (std::string_view(c.name) == "unparseable line") {
            ASSERT_EQ(run.answers.size(), 1u);
            EXPECT_EQ(run.answers[0]["id"], nullptr);
            EXPECT_EQ(run.answers[0]["error"]["code"], -32700);
            EXPECT_TRUE(run.answers[0]["error"]["message"].get<std::string>().starts_with("Unparseable request: "));
            continue;
        }
        // Each expected answer ends in one newline; a case without lines expects no output at all,
        // not even a blank line.
        std::string expected;
        for (const auto& line : c.lines)
            expected += line + "\n";
        EXPECT_EQ(run.output, expected) << c.name;
    }
}

// All fifty lines are available at once, so one read may hold many messages or end in the middle
// of one. The loop checks by position: answers made by the bridge itself keep the order of their
// requests.
TEST_F(StdioBridgeTest, FiftyPingsInOneWriteGetFiftyAnswers)
{
    std::string input;
    for (int i = 0; i < 50; ++i)
        input += "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(i) + ",\"method\":\"ping\"}\n";
    auto run = bridge(session_file(offline_file), input);
    EXPECT_EQ(run.status, 0);
    ASSERT_EQ(run.answers.size(), 50u);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(run.answers[static_cast<std::size_t>(i)]["id"], i);
}

// Sends a listing, a call that succeeds and a call with unacceptable arguments. Standard input is
// kept open, since its end would drop the relays before they answered.
TEST_F(StdioBridgeTest, RelaysToolsToTheApplication)
{
    auto file = live_session_file();
    auto run = bridge(file,
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"message_parent\",\"arguments\":{\"message\":\"hi\"},\"_meta\":{\"x\":1}}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"language_tool_query\",\"arguments\":{}}}\n",
        true);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.error, "");
    // Relays may finish in any order, so answers are looked up by id. The size is asserted before
    // the lookups because indexing a map adds a null entry for an id that is absent.
    std::map<json, json> by_id;
    for (auto& answer : run.answers)
        by_id[answer["id"]] = answer;
    ASSERT_EQ(by_id.size(), 3u) << run.output;
    EXPECT_EQ(by_id[1]["result"], (json { { "tools", BridgeFixture::catalog() } }));
    EXPECT_EQ(by_id[2]["result"],
        (json { { "content", json::array({ { { "type", "text" }, { "text", "{\n  \"delivered\": true\n}" } } }) }, { "isError", false } }));
    // A refused tool call is still a JSON-RPC result, with `isError` set and the reason as text,
    // and not a JSON-RPC error.
    EXPECT_EQ(by_id[3]["result"]["isError"], true);
    EXPECT_EQ(by_id[3]["result"]["content"][0]["text"],
        R"({"error":"Language queries accept operation, project-relative path, one-based line/column, maxResults, pathFilter and symbols-only nameFilter."})");
    // Of the three messages only the valid call reached the relay: the listing comes from the
    // catalogue and the language query was refused beforehand.
    ASSERT_EQ(relayed->size(), 1u);
    EXPECT_EQ(relayed->front()["arguments"], (json { { "message", "hi" } }));
}

// The URL carries the token that opens the bridge, so an error text must not repeat it to the
// agent. The bridge still exits with 0, as a failed relay is an answer and not a failure of the
// program.
TEST_F(StdioBridgeTest, FailuresNeverShowTheAddress)
{
    struct Case {
        const char* name;
        std::string url;
        const char* begins;
    };
    // Only the first URL has the accepted form and fails on connecting. The others fail on form: a
    // host other than the loopback address, no URL at all, and a token in capitals. All give the
    // same opening words, so the agent cannot tell the causes apart by them.
    const Case cases[] = {
        { "a refused connection", "http://127.0.0.1:1/" + std::string(64, 'c'), "Tavrin Zedi is not reachable: " },
        { "another host", "http://example.com:80/" + std::string(64, 'c'), "Tavrin Zedi is not reachable: " },
        { "not a URL", "nothing", "Tavrin Zedi is not reachable: " },
        { "a token of another form", "http://127.0.0.1:1/" + std::string(64, 'C'), "Tavrin Zedi is not reachable: " },
    };
    for (const auto& c : cases) {
        auto file = session_file(bridge_session_file_text({ c.url, "t", "s", "" }));
        auto run = bridge(file,
            "{\"id\":1,\"method\":\"tools/list\"}\n{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"message_parent\"}}\n", true);
        EXPECT_EQ(run.status, 0) << c.name;
        EXPECT_EQ(run.output.find(c.url), std::string::npos) << c.name;
        // Looks for the token by itself as well, since a message could drop the host and still
        // show the path. For the capital token the check of the full URL has to do this work.
        EXPECT_EQ(run.output.find(std::string(64, 'c')), std::string::npos) << c.name;
        ASSERT_EQ(run.answers.size(), 2u) << c.name;
        // The same failure takes two shapes: a listing gets a JSON-RPC error with code -32603, a
        // tool call gets a result marked `isError`.
        for (auto& answer : run.answers) {
            if (answer["id"] == 1) {
                EXPECT_EQ(answer["error"]["code"], -32603) << c.name;
                EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with(c.begins)) << c.name;
            } else {
                EXPECT_EQ(answer["result"]["isError"], true) << c.name;
            }
        }
    }
}

// Runs the same arguments and input through both executables and compares them with each other, so
// a change made to one of them alone shows up here.
TEST_F(StdioBridgeTest, TheApplicationsBridgeModeAnswersAsTheBridgeProgramDoes)
{
    auto live = live_session_file();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
    };
    const Case cases[] = {
        { "no path", { "--brenvolt-agent-bridge" }, "{\"id\":1,\"method\":\"ping\"}\n" },
        { "local and relayed messages, arguments after the path", { "--brenvolt-agent-bridge", live.string(), "more" },
            "{\"id\":0,\"method\":\"initialize\"}\n{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"tools/list\"}\n"
            "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"message_parent\",\"arguments\":{\"message\":\"hi\"}}}\n" },
    };
    for (const auto& c : cases) {
        // Only the case with a session path can relay anything; the other exits at once and needs
        // no open input.
        bool relays = c.arguments.size() > 1;
        auto program = run_bridge(m_dir, c.arguments, c.input, relays);
        auto application = run_bridge(m_dir, c.arguments, c.input, relays, TAVRIN_APP_EXECUTABLE);
        EXPECT_EQ(program.status, application.status) << c.name;
        // Relayed answers come in the order their relays finish.
        auto sorted = [](std::vector<json> answers) {
            // Compares ids as text, so 10 would come before 2. That does no harm, as both lists
            // are sorted by the same rule and only need to match.
            std::sort(answers.begin(), answers.end(), [](const json& a, const json& b) { return a["id"].dump() < b["id"].dump(); });
            return answers;
        };
        EXPECT_EQ(sorted(program.answers), sorted(application.answers)) << c.name;
        EXPECT_EQ(program.answers.size(), relays ? 4u : 0u) << c.name;
        EXPECT_EQ(program.error, "") << c.name;
        EXPECT_EQ(application.error, "") << c.name;
    }
    // One message_parent call from each executable; the listings are not recorded.
    EXPECT_EQ(relayed->size(), 2u);
}

// The session file is the one that works in other tests, so status 78 comes from the environment
// variable alone. The last run leaves out the flag instead and gets the ordinary refusal, status
// 1.
TEST_F(StdioBridgeTest, TheBridgeProgramRefusesReleaseQaProfilesWithoutAWord)
{
    auto file = session_file(offline_file);
    for (const char* root : { "", "/nonexistent/profile" }) {
        auto run = run_bridge(m_dir, { "--brenvolt-agent-bridge", file.string() }, "{\"id\":1,\"method\":\"ping\"}\n", false,
            TAVRIN_BRIDGE_EXECUTABLE, { { "TAVRIN_RELEASE_QA_ROOT", root } });
        EXPECT_EQ(run.status, 78) << root;
        EXPECT_EQ(run.output, "") << root;
        EXPECT_EQ(run.error, "") << root;
    }
    auto without_flag = run_bridge(m_dir, { file.string() }, "{\"id\":1,\"method\":\"ping\"}\n");
    EXPECT_EQ(without_flag.status, 1);
    EXPECT_EQ(without_flag.output, "");
}

// Each refused URL departs from the accepted one in a single point: scheme, host name, no port, a
// port of 0 or 65536 (one past the largest), extra path, query, user name. The leading zero in
// 040123 would read as the same number, yet it is refused because the text must match exactly.
TEST(LoopbackBridgePortTest, AcceptsOnlyTheBridgesOwnForm)
{
    auto token = std::string(64, 'a');
    EXPECT_EQ(loopback_bridge_port("http://127.0.0.1:40123/" + token), 40123);
    for (std::string url : { "https://127.0.0.1:40123/" + token, "http://localhost:40123/" + token, "http://127.0.0.1/" + token,
             "http://127.0.0.1:0/" + token, "http://127.0.0.1:65536/" + token, "http://127.0.0.1:40123/" + token + "/x",
             "http://127.0.0.1:40123/" + token + "?x", "http://user@127.0.0.1:40123/" + token, "http://127.0.0.1:040123/" + token })
        EXPECT_FALSE(loopback_bridge_port(url)) << url;
}

// Project tools such as language_tool_query answer in compact JSON under size limits, while
// spawn_tavrin_agent is printed with an indent of two.
TEST(McpCallResponseTest, LimitsTheProjectToolsAnswers)
{
    json value { { "childId", "a" } };
    EXPECT_EQ(mcp_call_response(1, "spawn_tavrin_agent", value, false)["result"]["content"][0]["text"], "{\n  \"childId\": \"a\"\n}");
    EXPECT_EQ(mcp_call_response(1, "language_tool_query", value, false)["result"]["content"][0]["text"], R"({"childId":"a"})");
    // The id is echoed in the answer and so counts towards its size. For a project tool an id of
    // 5000 characters is replaced by null and refused with -32600; agent_status returns it
    // unchanged.
    auto long_id = std::string(5000, 'i');
    auto refused = mcp_call_response(long_id, "language_tool_query", value, false);
    EXPECT_EQ(refused["id"], nullptr);
    EXPECT_EQ(refused["error"]["code"], -32600);
    EXPECT_EQ(mcp_call_response(long_id, "agent_status", value, false)["id"], long_id);

    // The whole answer just below and at the limit.
    auto answer_size = [](const std::string& text) {
        return mcp_call_response(1, "read_project_terminal", json(text), false).dump().size();
    };
    // Measures the wrapping around an empty text. Each `x` needs no escaping and adds exactly one
    // byte, so 262143 - base of them give an answer of 262143 bytes, the largest accepted. One
    // more makes 262144, and the text is replaced by a short refusal.
    auto base = answer_size("");
    auto fits = std::string(262143 - base, 'x');
    EXPECT_EQ(answer_size(fits), 262143u);
    EXPECT_EQ(mcp_call_response(1, "read_project_terminal", json(fits), false)["result"]["isError"], false);
    auto over = mcp_call_response(1, "read_project_terminal", json(fits + "x"), false);
    EXPECT_EQ(over["result"]["isError"], true);
    EXPECT_EQ(over["result"]["content"][0]["text"], "Project-tool response exceeds the serialized output limit; the result is incomplete.");
}

// The full path of a call: bridge process, bridge server, `services->relay`, relay_tool_call, the
// page's `emit`, then child_agent_respond, whose answer travels back the same way.
TEST(RegisteredBridgeTest, AnAgentsProposalReachesThePageAndItsAnswerTheAgent)
{
    tavrin_test::TempDir home;
    tavrin_test::TempDir project;
    tavrin_test::TempDir dir;
    // Set before the state and the session are made, so user data resolves to a temporary
    // directory from the start.
    tavrin_test::ScopedEnv data("XDG_DATA_HOME", home.path().c_str());
    auto state = std::make_shared<ChildAgentState>();
    // The page: records each request and answers it at once, as the page does a proposal.
    auto told = std::make_shared<std::vector<json>>();
    // `emit` may run on a runtime thread while the test thread reads the record at the end, so
    // both take this mutex.
    auto told_mutex = std::make_shared<std::mutex>();
    // Copies the application's services and replaces the relay alone, so the catalogue and the
    // checks in this test are the application's.
    auto services = std::make_shared<BridgeServices>(*application_bridge_services(state));
    services->relay = [state, told, told_mutex](std::shared_ptr<ChildAgentSession> session, std::string tool,
                          json arguments) -> boost::asio::awaitable<ToolAnswer> {
        InterfaceRelay page;
        page.emit = [state, told, told_mutex](const json& payload) -> std::expected<void, std::string> {
            {
                std::lock_guard lock(*told_mutex);
                told->push_back(payload);
            }
            // `emit` is a plain function and cannot await, so the reply is started as a task of
            // its own. The request id from the payload ties it to the call that is waiting.
            boost::asio::co_spawn(tavrin_vazi_lib::AsyncRuntime::shared().executor(),
                child_agent_respond(*state, payload["requestId"].get<std::string>(), json { { "status", "awaiting_user" } }, std::nullopt),
                boost::asio::detached);
            return {};
        };
        page.deadline = relay_deadline;
        co_return co_await relay_tool_call(*state, page, std::move(session), std::move(tool), std::move(arguments));
    };
    ChildAgentSessionOptions options;
    options.session_id = "thread-1";
    options.max_concurrent = 1;
    options.project_path = project.path().string();
    options.provider = "claude";
    auto launch = run_task(register_session(state, services, options));
    ASSERT_TRUE(launch) << launch.error();

    const std::string proposal = R"({"reason":"A reviewer helps","targets":[{"id":"reviewer","provider":"claude","model":"","label":"Reviewer","reasoningMode":"inherit"}]})";
    // Passes the registration's arguments on untouched, as an agent would be started. Ids 3 and 4
    // are calls that should be turned down.
    auto run = run_bridge(dir, launch->args,
        "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-11-25\"}}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n"
        "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"propose_agent_settings\",\"arguments\":"
            + proposal
            + "}}\n"
              "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"propose_agent_settings\",\"arguments\":{\"reason\":\"\"}}}\n"
              "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/call\",\"params\":{\"name\":\"spawn_tavrin_agent\",\"arguments\":{}}}\n",
        true);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.error, "");
    std::map<json, json> by_id;
    for (auto& answer : run.answers)
        by_id[answer["id"]] = answer;
    ASSERT_EQ(by_id.size(), 5u) << run.output;
    // The first argument is the flag and the second the session file, which the bridge read its
    // instructions from.
    auto file = parse_bridge_session_file(tavrin_test::read_file(launch->args[1]));
    ASSERT_TRUE(file);
    EXPECT_EQ(by_id[0]["result"]["instructions"], file->instructions);
    EXPECT_NE(file->instructions.find("Use propose_agent_settings for requested crew changes"), std::string::npos);
    std::vector<std::string> listed;
    for (const auto& tool : by_id[1]["result"]["tools"])
        listed.push_back(tool["name"].get<std::string>());
    // Compares names and order: the agent is offered exactly the tools that the registration
    // announced.
    EXPECT_EQ(listed, launch->tool_names);
    EXPECT_EQ(by_id[2]["result"]["isError"], false) << by_id[2].dump();
    EXPECT_EQ(json::parse(by_id[2]["result"]["content"][0]["text"].get<std::string>()), (json { { "status", "awaiting_user" } }));
    auto error_of = [&](int id) { return json::parse(by_id[id]["result"]["content"][0]["text"].get<std::string>()); };
    EXPECT_EQ(by_id[3]["result"]["isError"], true);
    EXPECT_EQ(error_of(3), (json { { "error", "`reason` is required and limited to 400 bytes." } }));
    EXPECT_EQ(error_of(4), (json { { "error", "This tool is not available in this thread." } }));
    std::lock_guard lock(*told_mutex);
    // Only the valid proposal got as far as the page; the empty reason and the unavailable tool
    // were refused on the way.
    ASSERT_EQ(told->size(), 1u);
    EXPECT_EQ(told->front()["sessionId"], "thread-1");
    EXPECT_EQ(told->front()["registrationId"], launch->registration_id);
    EXPECT_EQ(told->front()["tool"], "propose_agent_settings");
    EXPECT_EQ(told->front()["arguments"], json::parse(proposal));
}
