// The Cursor process against two real agents of the same protocol, offline:
// claude-agent-acp behind the Messages stand-in (tests/peers/stand_ins/messages_stand_in.mjs)
// and codex-acp against the loopback Responses stand-in.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "../../fakes/responses_standin.hpp"
#include "cursor_turn_fixture.hpp"
#include "release_qa/uuid.hpp"
#include "runtimes/cursor/cursor_models.hpp"

namespace tavrin_vazi_lib::cursor {
namespace cursor_real_peer_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tavrin_test::run_task;

enum class Peer { Claude, Codex };

std::string peer_name(const testing::TestParamInfo<Peer>& info)
{
    return info.param == Peer::Claude ? "claude_agent_acp" : "codex_acp";
}

std::optional<fs::path> program_on_path(const std::string& name)
{
    const char* search = std::getenv("PATH");
    std::istringstream folders(search ? search : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        auto candidate = fs::path(folder.empty() ? "." : folder) / name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

/// The process ids below `root` in the process table.
std::set<int> descendants(int root)
{
    std::map<int, int> parents;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        auto stat = tavrin_test::process_stat(std::stoi(name));
        if (!stat)
            continue;
        auto close = stat->rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat->substr(close + 1));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        parents[std::stoi(name)] = parent;
    }
    std::set<int> found { root };
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parents)
            if (found.contains(parent) && found.insert(pid).second)
                grew = true;
    }
    found.erase(root);
    return found;
}

class CursorRealPeerTest : public tavrin_test::CursorTurnTest, public testing::WithParamInterface<Peer> {
protected:
    void SetUp() override
    {
        CursorTurnTest::SetUp();
        m_project = fs::canonical(m_project);
        auto real = fs::path(TAVRIN_PEERS_BIN) / (GetParam() == Peer::Claude ? "claude-agent-acp" : "codex-acp");
        if (!fs::exists(real))
            GTEST_FAIL() << real << " is not installed under tests/peers (run scripts/setup.sh).";
        if (GetParam() == Peer::Claude)
            start_messages_stand_in();
        else
            start_responses_stand_in();
        // Logs what the core writes on its way to the agent, which then runs as the wrapper's child.
        m_wrapper = m_root.path() / "agent";
        tavrin_test::write_file(m_wrapper, "#!/bin/sh\ntee -a \"$ACP_INPUT_LOG\" | \"$ACP_REAL\"\n");
        fs::permissions(m_wrapper, fs::perms::owner_all);
        m_env.set("ACP_INPUT_LOG", m_input_log.string());
        m_env.set("ACP_REAL", fs::canonical(real).string());
    }

    void TearDown() override
    {
        CursorTurnTest::TearDown();
        m_stand_in.reset();
        m_responses.reset();
        if (!m_codex_home.empty()) {
            std::error_code ignored;
            fs::remove_all(m_codex_home, ignored);
        }
    }

    void start_messages_stand_in()
    {
        auto node = program_on_path("node");
        if (!node)
            GTEST_FAIL() << "node is not on the search path; the agent and the stand-ins need it.";
        if (!program_on_path("openssl"))
            GTEST_FAIL() << "openssl is not on the search path; the stand-ins make their certificates with it.";
        auto script = fs::path(TAVRIN_PEERS_BIN).parent_path().parent_path() / "stand_ins" / "messages_stand_in.mjs";
        m_stand_in.emplace(tavrin_test::ChildProcess::start(
            node->string(), { script.string(), (m_root.path() / "stand-ins").string() }, tavrin_test::ChildProcess::Group::OwnGroup));
        auto ready = json::parse(m_stand_in->read_line(), nullptr, false);
        ASSERT_TRUE(ready.is_object() && ready.contains("proxy")) << "The stand-ins did not start.";
        m_env.set("HOME", (m_root.path() / "home").string());
        fs::create_directories(m_root.path() / "home");
        m_requests_log = ready.value("requestsLog", "");
        m_env.set("HTTPS_PROXY", ready["proxy"].get<std::string>());
        m_env.set("NO_PROXY", "127.0.0.1,localhost");
        m_env.set("NODE_EXTRA_CA_CERTS", ready["ca"].get<std::string>());
        m_env.set("SSL_CERT_FILE", ready["ca"].get<std::string>());
        m_env.unset("HTTP_PROXY");
        m_env.unset("ALL_PROXY");
        m_env.set("ANTHROPIC_API_KEY", "sk-ant-api03-real-peer-key");
        m_env.set("ENABLE_TOOL_SEARCH", "false");
        m_env.unset("CLAUDE_CONFIG_DIR");
        if (geteuid() == 0)
            m_env.set("IS_SANDBOX", "1");
    }

    void start_responses_stand_in(std::string command = "printf hello-from-tool > tool-output.txt && cat tool-output.txt")
    {
        m_responses = std::make_unique<tavrin_test::ResponsesStandIn>(std::move(command));
        // Codex refuses a home inside the temporary folder.
        auto id = release_qa::uuid_text(release_qa::random_uuid_v4().value());
        m_codex_home = fs::path(TAVRIN_FAKES_DIR).parent_path() / "peer-homes" / id;
        fs::create_directories(m_codex_home);
        tavrin_test::write_file(m_codex_home / "auth.json", R"({"OPENAI_API_KEY":"sk-real-peer-key"})");
        fs::permissions(m_codex_home / "auth.json", fs::perms::owner_read | fs::perms::owner_write);
        tavrin_test::write_file(m_codex_home / "config.toml",
            "openai_base_url = \"" + m_responses->v1_url() + "\"\napproval_policy = \"untrusted\"\nsandbox_mode = \"workspace-write\"\n"
            // The sandbox mounts over ".git" in each writable root and leaves that empty folder
            // behind when a tool is stopped mid-run: the shared temporary folder must not be one,
            // or every later test below it finds a stray ".git" above its folders.
            "[sandbox_workspace_write]\nexclude_slash_tmp = true\nexclude_tmpdir_env_var = true\n");
        m_env.set("CODEX_HOME", m_codex_home.string());
        m_env.set("TMPDIR", "/tmp");
        m_env.unset("OPENAI_API_KEY");
        m_env.unset("HTTPS_PROXY");
    }

    std::shared_ptr<CursorProcess> start(std::string permission = "full")
    {
        CursorLaunchRequest request { CursorTurnContext { "thread-1", "turn-1", std::move(permission), true }, m_events.sink(), m_project,
            std::nullopt };
        auto starting = start_cursor_agent(*m_state, m_wrapper, std::move(request));
        auto started = run_task(std::move(starting));
        if (!started) {
            ADD_FAILURE() << started.error();
            return nullptr;
        }
        m_started.push_back(*started);
        return *started;
    }

    /// Initialize and a new session; the session id.
    std::string open_session(const std::shared_ptr<CursorProcess>& process)
    {
        auto initialized = request(process, "initialize", cursor_initialize_params());
        EXPECT_TRUE(initialized) << initialized.error();
        if (!initialized)
            return {};
        EXPECT_EQ((*initialized)["protocolVersion"], 1) << initialized->dump();
        auto session = request(process, "session/new", json { { "cwd", m_project.string() }, { "mcpServers", json::array() } });
        EXPECT_TRUE(session) << session.error();
        if (!session || !(*session)["sessionId"].is_string())
            return {};
        return (*session)["sessionId"].get<std::string>();
    }

    /// The lines the core wrote to the agent, parsed.
    std::vector<json> input_lines()
    {
        std::vector<json> lines;
        if (!fs::exists(m_input_log))
            return lines;
        std::istringstream text(tavrin_test::read_file(m_input_log));
        for (std::string line; std::getline(text, line);)
            lines.push_back(json::parse(line));
        return lines;
    }

    /// For each model request the agent made, in order, its user texts joined.
    std::vector<std::string> model_requests()
    {
        std::vector<std::string> requests;
        if (m_requests_log.empty() || !fs::exists(m_requests_log))
            return requests;
        std::istringstream text(tavrin_test::read_file(m_requests_log));
        for (std::string line; std::getline(text, line);) {
            auto entry = json::parse(line, nullptr, false);
            if (!entry.is_object() || entry.value("method", "") != "POST" || entry.value("url", "").find("/v1/messages") == std::string::npos)
                continue;
            requests.push_back(entry.contains("body") ? entry["body"].dump() : std::string());
        }
        return requests;
    }

    fs::path m_requests_log;
    fs::path m_wrapper;
    fs::path m_input_log = m_root.path() / "input.jsonl";
    fs::path m_codex_home;
    std::optional<tavrin_test::ChildProcess> m_stand_in;
    std::unique_ptr<tavrin_test::ResponsesStandIn> m_responses;
};

TEST_P(CursorRealPeerTest, a_prompt_streams_its_updates_in_order_and_full_access_allows_the_tool_itself)
{
    auto process = start("full");
    ASSERT_TRUE(process);
    auto session = open_session(process);
    ASSERT_FALSE(session.empty());
    process->prompt_started.store(true);
    auto prompt = request(process, "session/prompt",
        json { { "sessionId", session }, { "prompt", json::array({ { { "type", "text" }, { "text", "Please RUN_TOOL now." } } }) } });
    ASSERT_TRUE(prompt) << prompt.error();
    EXPECT_EQ((*prompt)["stopReason"], "end_turn") << prompt->dump();
    EXPECT_EQ(tavrin_test::read_file(m_project / "tool-output.txt"), "hello-from-tool");

    // Our answer to the agent's permission request, chosen without the page.
    std::string expected_option = GetParam() == Peer::Claude ? "allow_always" : "approved-execpolicy-amendment";
    auto lines = input_lines();
    auto answered = std::find_if(lines.begin(), lines.end(), [](const json& line) { return line.contains("result"); });
    ASSERT_NE(answered, lines.end()) << json(lines).dump();
    EXPECT_EQ((*answered)["result"]["outcome"], (json { { "outcome", "selected" }, { "optionId", expected_option } }));

    // Every update reached the page, batched, in the agent's order, before the answer.
    std::string text;
    bool tool_call_seen = false;
    for (const auto& message : m_events.messages()) {
        EXPECT_NE(message.value("type", ""), "permission_request");
        if (message.value("method", "") != "session/update")
            continue;
        EXPECT_EQ(message["params"]["sessionId"], session);
        const auto& update = message["params"]["update"];
        if (update.value("sessionUpdate", "") == "tool_call")
            tool_call_seen = true;
        if (update.value("sessionUpdate", "") == "agent_message_chunk" && tool_call_seen)
            text += update["content"].value("text", "");
    }
    EXPECT_TRUE(tool_call_seen);
    // codex-acp's stand-in answers the turn after the tool with a short text of its own.
    if (GetParam() == Peer::Claude)
        EXPECT_NE(text.find("The command printed: hello-from-tool"), std::string::npos) << text;
    else
        EXPECT_FALSE(text.empty());
    for (const auto& [event, payload] : m_events.events()) {
        if (event == "cursor-events") {
            EXPECT_TRUE(payload.is_array() && !payload.empty());
        }
    }
}

TEST_P(CursorRealPeerTest, an_unknown_cursor_method_fails_with_the_agents_own_text)
{
    auto process = start();
    ASSERT_TRUE(process);
    ASSERT_TRUE(request(process, "initialize", cursor_initialize_params()));
    auto models = request(process, "cursor/list_available_models", json::object());
    ASSERT_FALSE(models);
    // The agent's own message, as it wrote it.
    EXPECT_EQ(models.error(), GetParam() == Peer::Claude ? "\"Method not found\": cursor/list_available_models" : "Method not found");
    EXPECT_TRUE(process->running.load());
}

TEST_P(CursorRealPeerTest, a_cutoff_ends_a_live_agent_with_everything_it_started)
{
    auto process = start();
    ASSERT_TRUE(process);
    ASSERT_FALSE(open_session(process).empty());
    auto below = descendants(static_cast<int>(*process->pid));
    EXPECT_FALSE(below.empty());
    auto stopping = process->stop();
    auto stopped = run_task(std::move(stopping));
    ASSERT_TRUE(stopped) << stopped.error();
    for (int pid : below) {
        for (int i = 0; i < 300 && tavrin_test::process_alive(pid); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(tavrin_test::process_alive(pid)) << pid;
    }
    EXPECT_EQ(process->unconfirmed_cutoff(), std::nullopt);
}

TEST_P(CursorRealPeerTest, the_end_of_its_output_fails_what_waits_and_tells_the_page_once)
{
    auto process = start();
    ASSERT_TRUE(process);
    ASSERT_TRUE(request(process, "initialize", cursor_initialize_params()));
    ASSERT_EQ(::kill(-static_cast<pid_t>(*process->pid), SIGKILL), 0);
    auto exit = m_events.wait_for_type("brenvolt_exit");
    ASSERT_TRUE(exit);
    EXPECT_EQ((*exit)["message"], "Cursor Agent exited before completing the turn.");
    EXPECT_FALSE(process->running.load());
    EXPECT_EQ(request(process, "session/new", json::object()).error(), "This Cursor turn is no longer running");
    for (int i = 0; i < 300 && process->stop_requested.load(); ++i)
        std::this_thread::sleep_for(10ms);
    auto messages = m_events.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](const json& m) { return m.value("type", "") == "brenvolt_exit"; }), 1);
}

/// The source name fixtures carry.
std::string peer_source(Peer peer)
{
    return peer == Peer::Claude ? "claude-agent-acp 0.23.1" : "codex-acp 0.16.0";
}

TEST_P(CursorRealPeerTest, a_turn_start_reports_how_the_requested_effort_was_taken)
{
    m_env.set("TAVRIN_VAZI_CURSOR_PATH", m_wrapper.string());
    auto opts = options("Say hello.");
    opts.effort = "high";
    auto started = start_turn(opts);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->requested_effort, "high");
    // claude-agent-acp offers no effort option; codex-acp offers one whose items include "high".
    EXPECT_EQ(started->effort_status, GetParam() == Peer::Claude ? "unsupported" : "applied");
    auto final = final_message(60s);
    ASSERT_TRUE(final);
    EXPECT_EQ((*final)["type"], "result") << final->dump();
    ASSERT_TRUE(wait_gone());
    auto lines = input_lines();
    auto set_effort = std::find_if(lines.begin(), lines.end(), [](const json& line) { return line.value("method", "") == "session/set_config_option"; });
    if (GetParam() == Peer::Claude) {
        EXPECT_EQ(set_effort, lines.end());
        record_fixture("real-claude-effort-unsupported", peer_source(GetParam()), started);
    } else {
        ASSERT_NE(set_effort, lines.end());
        EXPECT_EQ((*set_effort)["params"]["value"], "high") << set_effort->dump();
        record_fixture("real-codex-effort-applied", peer_source(GetParam()), started);
    }

    if (GetParam() == Peer::Codex) {
        // An effort the agent does not know is refused before the prompt, and its process stopped.
        m_events.clear();
        opts.effort = "ultra";
        auto refused = start_turn(opts);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "TAVRIN_NOT_DISPATCHED: Cursor refused the requested reasoning effort before prompt dispatch: Invalid params");
        EXPECT_FALSE(in_table());
    }
}

TEST_P(CursorRealPeerTest, an_ask_permission_is_answered_once_through_the_page_by_its_own_id)
{
    m_env.set("TAVRIN_VAZI_CURSOR_PATH", m_wrapper.string());
    auto opts = options("Please RUN_TOOL now.");
    opts.permission = "ask";
    // codex-acp refuses an effort its option does not list ("default" among them).
    opts.effort = "high";
    auto started = start_turn(opts);
    ASSERT_TRUE(started) << started.error();
    auto asked = m_events.wait_for_type("permission_request", 60s);
    ASSERT_TRUE(asked);
    auto id = (*asked)["requestId"];
    if (GetParam() == Peer::Claude) {
        EXPECT_EQ(id, json(0)) << asked->dump();
    }
    // The same id in another JSON type is another request.
    auto other = id.is_number() ? json(id.dump()) : json(1);
    auto wrong = respond(other, json::object());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "Cursor is no longer waiting for that request");

    std::string allow_once;
    for (const auto& option : (*asked)["params"]["options"])
        if (option.value("kind", "") == "allow_once")
            allow_once = option["optionId"];
    ASSERT_FALSE(allow_once.empty()) << asked->dump();
    json allow { { "outcome", { { "outcome", "selected" }, { "optionId", allow_once } } } };
    auto answered = respond(id, allow);
    ASSERT_TRUE(answered) << answered.error();
    auto again = respond(id, allow);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Cursor is no longer waiting for that request");

    auto final = final_message(60s);
    ASSERT_TRUE(final);
    EXPECT_EQ((*final)["type"], "result") << final->dump();
    EXPECT_EQ(tavrin_test::read_file(m_project / "tool-output.txt"), "hello-from-tool");
    ASSERT_TRUE(wait_gone());
    record_fixture(GetParam() == Peer::Claude ? "real-claude-permission" : "real-codex-permission", peer_source(GetParam()), started);

    // A follow-up resumes the agent's conversation; what the agent replays of it never reaches the page.
    auto first_events = m_events.messages().size();
    auto resumed_options = options("Thanks, that is all.");
    resumed_options.effort = "high";
    resumed_options.resume_session_id = started->cursor_session_id;
    auto resumed = start_turn(resumed_options);
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(resumed->cursor_session_id, started->cursor_session_id);
    auto turn_ends = [&] {
        auto all = m_events.messages();
        return std::count_if(all.begin(), all.end(), [](const json& m) {
            auto type = m.value("type", "");
            return type == "result" || type == "brenvolt_error";
        });
    };
    for (int i = 0; i < 6000 && turn_ends() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(turn_ends(), 2);
    auto messages = m_events.messages();
    bool prompt_seen = false;
    for (std::size_t at = first_events; at < messages.size(); ++at) {
        const auto& message = messages[at];
        if (message.value("type", "") == "brenvolt_session")
            prompt_seen = true;
        if (message.value("method", "") == "session/update") {
            EXPECT_TRUE(prompt_seen) << "a replayed update reached the page: " << message.dump();
            auto kind = message["params"]["update"].value("sessionUpdate", "");
            EXPECT_NE(kind, "user_message_chunk") << message.dump();
        }
    }
    auto lines = input_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const json& line) {
        return line.value("method", "") == "session/load" && line["params"]["sessionId"] == started->cursor_session_id;
    }));
}

TEST_P(CursorRealPeerTest, a_stop_in_the_middle_of_a_tool_leaves_nothing_running)
{
    if (GetParam() == Peer::Codex) {
        m_responses.reset();
        start_responses_stand_in("sleep 60; echo slept");
    }
    m_env.set("TAVRIN_VAZI_CURSOR_PATH", m_wrapper.string());
    auto opts = options(GetParam() == Peer::Claude ? "Please RUN_TOOL:sleep 60; echo slept" : "Please RUN_TOOL now.");
    opts.permission = "full";
    opts.effort = "high";
    auto started = start_turn(opts);
    ASSERT_TRUE(started) << started.error();
    auto process = process_of();
    ASSERT_TRUE(process);
    // The tool's shell runs below the agent.
    int agent = static_cast<int>(*process->pid);
    std::set<int> below;
    for (int i = 0; i < 3000; ++i) {
        below = descendants(agent);
        bool sleeping = std::any_of(below.begin(), below.end(), [](int pid) {
            auto stat = tavrin_test::process_stat(pid);
            return stat && stat->find("(sleep)") != std::string::npos;
        });
        if (sleeping)
            break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(std::any_of(below.begin(), below.end(), [](int pid) {
        auto stat = tavrin_test::process_stat(pid);
        return stat && stat->find("(sleep)") != std::string::npos;
    })) << "the tool never started";

    auto stopped = kill(started->turn_id);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_FALSE(in_table());
    EXPECT_FALSE(active());
    below.insert(agent);
    for (int pid : below) {
        for (int i = 0; i < 300 && tavrin_test::process_alive(pid); ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(tavrin_test::process_alive(pid)) << pid;
    }
    auto final = final_message();
    ASSERT_TRUE(final);
    EXPECT_EQ(*final, (json { { "type", "brenvolt_error" }, { "message", "Cursor Agent stopped." } }));
}

TEST_P(CursorRealPeerTest, steers_sent_while_a_permission_waits_reach_the_agent_in_order)
{
    m_env.set("TAVRIN_VAZI_CURSOR_PATH", m_wrapper.string());
    auto opts = options("Please RUN_TOOL now.");
    opts.permission = "ask";
    opts.effort = "high";
    auto started = start_turn(opts);
    ASSERT_TRUE(started) << started.error();
    auto asked = m_events.wait_for_type("permission_request", 60s);
    ASSERT_TRUE(asked);

    for (const char* text : { "Also say hello.", "And then goodbye." }) {
        auto steering = cursor_turn_steer(*m_state, "thread-1", text, {}, started->turn_id);
        auto steered = run_task(std::move(steering));
        ASSERT_TRUE(steered) << steered.error();
    }
    // The wrapper's log follows what the agent was given a moment later.
    std::vector<std::string> prompts;
    for (int i = 0; i < 500 && prompts.size() < 3; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(10ms);
        prompts.clear();
        for (const auto& line : input_lines())
            if (line.value("method", "") == "session/prompt")
                prompts.push_back(line["params"]["prompt"][0]["text"]);
    }
    ASSERT_EQ(prompts.size(), 3u);
    EXPECT_EQ(prompts[1], "Also say hello.");
    EXPECT_EQ(prompts[2], "And then goodbye.");

    std::string allow_once;
    for (const auto& option : (*asked)["params"]["options"])
        if (option.value("kind", "") == "allow_once")
            allow_once = option["optionId"];
    ASSERT_TRUE(respond((*asked)["requestId"], json { { "outcome", { { "outcome", "selected" }, { "optionId", allow_once } } } }));

    if (GetParam() == Peer::Codex) {
        // codex-acp folds a later prompt's text into the running turn and never answers the
        // prompt itself: the turn stays open until Stop, which ends it.
        std::this_thread::sleep_for(2s);
        EXPECT_TRUE(in_table());
        ASSERT_TRUE(kill(started->turn_id));
        auto final = final_message();
        ASSERT_TRUE(final);
        // Whether or not the first prompt was answered before the Stop, the turn ends stopped.
        EXPECT_EQ((*final)["type"], "brenvolt_error") << final->dump();
        EXPECT_NE((*final)["message"].get<std::string>().find("Cursor Agent stopped."), std::string::npos) << final->dump();
        return;
    }
    // claude-agent-acp queues the prompts: it ends the first one early and gives the rest of
    // the work to the later ones; the turn ends once all three were answered.
    auto final = final_message(90s);
    ASSERT_TRUE(final);
    EXPECT_EQ((*final)["type"], "result") << final->dump();
    ASSERT_TRUE(final->contains("promptResults")) << final->dump();
    EXPECT_EQ((*final)["promptResults"].size(), 3u) << final->dump();
    ASSERT_TRUE(wait_gone());
    auto requests = model_requests();
    auto first_with = [&](const std::string& text) {
        auto found = std::find_if(requests.begin(), requests.end(), [&](const std::string& body) { return body.find(text) != std::string::npos; });
        return found - requests.begin();
    };
    auto hello = first_with("Also say hello.");
    auto goodbye = first_with("And then goodbye.");
    ASSERT_LT(goodbye, static_cast<std::ptrdiff_t>(requests.size())) << "the second steer never reached the model";
    EXPECT_LE(hello, goodbye);
}

TEST_P(CursorRealPeerTest, the_model_list_answers_the_agents_refusal_and_stops_its_agent)
{
    m_env.set("TAVRIN_VAZI_CURSOR_PATH", m_wrapper.string());
    auto listing = list_cursor_models(*m_state, m_project);
    auto listed = run_task(std::move(listing));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), GetParam() == Peer::Claude ? "\"Method not found\": cursor/list_available_models" : "Method not found");
    std::lock_guard lock(m_state->exit_processes->mutex);
    EXPECT_TRUE(m_state->exit_processes->by_pid.empty());
}

INSTANTIATE_TEST_SUITE_P(Peers, CursorRealPeerTest, testing::Values(Peer::Claude, Peer::Codex), peer_name);

}
}
