// Whole turns through the real Claude Zedi executable, offline: its traffic goes through a
// loopback CONNECT proxy that terminates TLS with a per-run test CA and answers as the
// streamed Messages API (tests/peers/stand_ins/messages_stand_in.mjs).

#include <unistd.h>

#include <algorithm>
#include <set>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process/child_lifetime.hpp"
#include "release_qa/uuid.hpp"
#include "runtimes/claude/claude_auth.hpp"
#include "runtimes/claude/claude_models.hpp"
#include "runtimes/claude/claude_turn.hpp"
#include "runtimes/claude/claude_turn_commands.hpp"
#include "runtimes/claude/claude_turn_start.hpp"
#include "runtimes/claude/shutdown.hpp"
#include "claude_account_fixture.hpp"

namespace tavrin_vazi_lib {
namespace claude_real_peer_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tavrin_test::run_task;

/// A program on the search path, if there is one.
std::optional<std::filesystem::path> find_program(const std::string& name)
{
    const char* search = std::getenv("PATH");
    std::istringstream folders(search ? search : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        auto candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

std::filesystem::path stand_in_script()
{
    return std::filesystem::path(TAVRIN_PEERS_BIN).parent_path().parent_path() / "stand_ins" / "messages_stand_in.mjs";
}

/// The events the turn sent to the page, in order.
class TurnEvents {
public:
    EventSink sink()
    {
        return [this](std::string_view event, json payload) {
            std::lock_guard lock(m_mutex);
            if (event == "claude-events") {
                for (auto& record : payload)
                    m_messages.push_back(record["message"]);
            } else if (event == "claude-event") {
                m_messages.push_back(payload["message"]);
            }
        };
    }

    std::vector<json> snapshot()
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_messages.clear();
    }

    /// Waits (bounded) for the first record of this type.
    std::optional<json> wait_for(std::string_view type, std::chrono::milliseconds limit = 90s)
    {
        return wait_until([type](const json& message) { return message.value("type", "") == type; }, limit);
    }

    /// Waits (bounded) for the first record that matches.
    std::optional<json> wait_until(const std::function<bool(const json&)>& matches, std::chrono::milliseconds limit = 90s)
    {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& message : snapshot()) {
                if (matches(message))
                    return message;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    /// Waits (bounded) for Claude Zedi's question whether it may use a tool.
    std::optional<json> wait_for_tool_question()
    {
        return wait_until([](const json& message) {
            return message.value("type", "") == "control_request" && message.contains("request")
                && message["request"].value("subtype", "") == "can_use_tool";
        });
    }

private:
    std::mutex m_mutex;
    std::vector<json> m_messages;
};

/// Child processes of this test other than `except` and the process layer's keeper, which
/// lives as long as the test.
std::vector<int> own_children(int except, const std::set<int>& earlier = {})
{
    std::vector<int> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        int pid = std::stoi(name);
        auto stat = tavrin_test::process_stat(pid);
        if (!stat)
            continue;
        const std::string& content = *stat;
        auto close = content.rfind(')');
        if (close == std::string::npos)
            continue;
        // After the name: state, then the parent's id.
        std::istringstream rest(content.substr(close + 1));
        std::string state;
        int parent = 0;
        rest >> state >> parent;
        if (parent == getpid() && pid != except && pid != process::keeper_process() && !earlier.contains(pid))
            children.push_back(pid);
    }
    return children;
}

/// The real Claude Zedi as the application's Claude, with the stand-ins reachable through
/// the environment the application hands down to it.
class ClaudeRealPeerTest : public tavrin_test::ClaudeAccountTest {
protected:
    void SetUp() override
    {
        ClaudeAccountTest::SetUp();
        // Children that earlier tests of this process left are not this test's.
        for (int pid : own_children(-1))
            m_earlier_children.insert(pid);
        std::signal(SIGPIPE, SIG_IGN);
        auto node = find_program("node");
        if (!std::filesystem::exists(tavrin_test::peer_claude()))
            GTEST_FAIL() << "The real Claude Zedi is not installed under tests/peers (run scripts/setup.sh).";
        if (!node)
            GTEST_FAIL() << "node is not on the search path; the stand-ins need it.";
        if (!find_program("openssl"))
            GTEST_FAIL() << "openssl is not on the search path; the stand-ins make their certificates with it.";

        m_stand_in.emplace(tavrin_test::ChildProcess::start(
            node->string(), { stand_in_script().string(), (m_root.path() / "stand-ins").string() },
            tavrin_test::ChildProcess::Group::OwnGroup));
        auto ready = json::parse(m_stand_in->read_line(), nullptr, false);
        ASSERT_TRUE(ready.is_object() && ready.contains("proxy")) << "The stand-ins did not start.";
        m_requests_log = ready["requestsLog"].get<std::string>();
        auto ca = ready["ca"].get<std::string>();
        m_env.set("HTTPS_PROXY", ready["proxy"].get<std::string>());
        m_env.set("NO_PROXY", "127.0.0.1,localhost");
        m_env.set("NODE_EXTRA_CA_CERTS", ca);
        m_env.set("SSL_CERT_FILE", ca);
        m_env.unset("HTTP_PROXY");
        m_env.unset("ALL_PROXY");
        // Full access refuses to run as root outside a sandbox.
        if (geteuid() == 0)
            m_env.set("IS_SANDBOX", "1");

        use_claude(tavrin_test::peer_claude());
        std::filesystem::create_directories(m_project);
        claude()->timeouts.initialize_exchange = 60s;
    }

    void TearDown() override
    {
        if (claude())
            run_task(shut_down_claude(claude()));
        ClaudeAccountTest::TearDown();
    }

    ClaudeTurnOptions options(const std::string& prompt)
    {
        ClaudeTurnOptions turn;
        turn.thread_id = release_qa::uuid_text(release_qa::random_uuid_v4().value());
        turn.cwd = m_project.string();
        turn.prompt = prompt;
        turn.model = "claude-sonnet-5-5";
        turn.effort = "medium";
        turn.permission = "full";
        return turn;
    }

    std::expected<json, std::string> start(ClaudeTurnOptions turn)
    {
        return run_task(claude_turn_start(m_app, std::move(turn), m_events.sink()));
    }

    bool registered(const std::string& thread) const { return registered_turn(thread) != nullptr; }

    /// Waits (bounded) until the turn let go of its thread and its process is gone.
    bool wait_turn_gone(const std::string& thread)
    {
        for (int i = 0; i < 3000; ++i) {
            bool exit_list_empty = false;
            {
                std::lock_guard lock(claude()->exit_processes.mutex);
                exit_list_empty = claude()->exit_processes.by_turn.empty();
            }
            if (!registered(thread) && exit_list_empty && new_children().empty())
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    bool awaiting_answer(const std::string& thread, const std::string& request_id)
    {
        return run_task([](ClaudeState& state, std::string thread_id, std::string id) -> asio::awaitable<bool> {
            std::shared_ptr<ClaudeTurn> turn;
            {
                auto turns = co_await state.turns.lock();
                auto found = turns->find(thread_id);
                if (found == turns->end())
                    co_return false;
                turn = found->second;
            }
            auto pending = co_await turn->pending_control_requests.lock();
            co_return pending->contains(id);
        }(*claude(), thread, request_id));
    }

    /// An "ask" turn under API-key billing whose tool use writes a file in the project.
    ClaudeTurnOptions asking_turn()
    {
        set_billing("\"apiKey\"");
        save_anthropic_key("sk-ant-api03-real-peer-key");
        invalidate_claude_auth(m_app);
        auto turn = options("Please RUN_TOOL now.");
        turn.permission = "ask";
        turn.interactive = true;
        return turn;
    }

    /// Whether any Messages request the stand-in answered carries this text.
    bool stand_in_saw(const std::string& text)
    {
        auto requests = message_requests();
        return std::any_of(requests.begin(), requests.end(),
            [&](const json& request) { return request["body"].dump().find(text) != std::string::npos; });
    }

    /// The Messages requests the stand-in answered.
    std::vector<json> message_requests()
    {
        std::vector<json> found;
        std::istringstream lines(tavrin_test::read_file(m_requests_log));
        for (std::string line; std::getline(lines, line);) {
            auto request = json::parse(line, nullptr, false);
            if (request.is_object() && request.value("method", "") == "POST"
                && request.value("url", "").starts_with("/v1/messages"))
                found.push_back(std::move(request));
        }
        return found;
    }

    static std::vector<std::string> types(const std::vector<json>& messages)
    {
        std::vector<std::string> names;
        for (const auto& message : messages)
            names.push_back(message.value("type", ""));
        return names;
    }

    /// The one final result, checked to be the last of the turn's records and free of
    /// anything the application would add to a result it synthesised. Results the turn held
    /// back while a steer was still to run are allowed only when `held_results` says so.
    json single_final_result(bool held_results = false)
    {
        auto messages = m_events.snapshot();
        auto names = types(messages);
        EXPECT_EQ(std::count(names.begin(), names.end(), "result"), 1);
        EXPECT_EQ(names.back(), "result");
        for (const auto& name : names)
            EXPECT_TRUE(!name.starts_with("brenvolt_") || (held_results && name == "brenvolt_intermediate_result")) << name;
        const auto& result = messages.back();
        EXPECT_FALSE(result.contains("brenvolt_terminal_assistant_id")) << result.dump();
        EXPECT_FALSE(result.contains("brenvolt_terminal_assistant_text")) << result.dump();
        EXPECT_FALSE(result.contains("brenvolt_recovered_from_assistant_end_turn")) << result.dump();
        return result;
    }

    std::optional<tavrin_test::ChildProcess> m_stand_in;
    std::set<int> m_earlier_children;

    /// Children of this process that this test started, other than the stand-in.
    std::vector<int> new_children() const { return own_children(m_stand_in->pid(), m_earlier_children); }
    std::filesystem::path m_requests_log;
    std::filesystem::path m_project = m_root.path() / "project";
    TurnEvents m_events;
};

TEST_F(ClaudeRealPeerTest, an_api_key_turn_answers_once_and_leaves_nothing_running)
{
    set_billing("\"apiKey\"");
    save_anthropic_key("sk-ant-api03-real-peer-key");
    invalidate_claude_auth(m_app);
    auto turn = options("Say hello.");
    auto started = start(turn);
    ASSERT_TRUE(started) << started.error();
    auto turn_id = (*started)["turnId"].get<std::string>();
    EXPECT_TRUE(release_qa::parse_uuid(turn_id)) << turn_id;
    EXPECT_EQ(started->size(), 1u);

    ASSERT_TRUE(m_events.wait_for("result")) << json(m_events.snapshot()).dump();
    EXPECT_TRUE(wait_turn_gone(turn.thread_id));
    auto result = single_final_result();
    EXPECT_EQ(result["subtype"], "success") << result.dump();
    EXPECT_EQ(result["is_error"], false) << result.dump();
    EXPECT_EQ(result["result"], "Hello from the stand-in.") << result.dump();

    // Claude Zedi's own order: its init, the streamed answer, the answer, the result.
    auto names = types(m_events.snapshot());
    auto init = std::find(names.begin(), names.end(), "system");
    auto streamed = std::find(names.begin(), names.end(), "stream_event");
    auto assistant = std::find(names.begin(), names.end(), "assistant");
    auto final = std::find(names.begin(), names.end(), "result");
    EXPECT_TRUE(init < streamed && streamed < assistant && assistant < final) << json(names).dump();

    auto receipt = claude()->receipts.get(turn.thread_id, turn_id);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(*receipt, result);
    EXPECT_FALSE(claude()->start_registry->holds_any());

    // Every model request carried the saved key and nothing else as its credential.
    auto requests = message_requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        EXPECT_EQ(request["headers"].value("x-api-key", ""), "sk-ant-api03-real-peer-key") << request["url"];
        EXPECT_FALSE(request["headers"].contains("authorization")) << request["url"];
    }
}

TEST_F(ClaudeRealPeerTest, a_rate_limited_request_reaches_the_page_as_retry_notices_before_the_answer)
{
    set_billing("\"apiKey\"");
    save_anthropic_key("sk-ant-api03-real-peer-key");
    invalidate_claude_auth(m_app);
    // The stand-in answers the first two requests 429.
    auto started = start(options("Say hello. RATE_LIMITED:2"));
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(m_events.wait_for("result")) << json(m_events.snapshot()).dump();
    auto result = single_final_result();
    EXPECT_EQ(result["result"], "Hello from the stand-in.") << result.dump();

    // The members the page reads of a retry notice, as Claude Zedi prints them.
    std::vector<json> retries;
    for (const auto& message : m_events.snapshot())
        if (message.value("type", "") == "system" && message.value("subtype", "") == "api_retry")
            retries.push_back(message);
    ASSERT_EQ(retries.size(), 2u) << json(m_events.snapshot()).dump();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(retries[i]["attempt"], i + 1) << retries[i].dump();
        EXPECT_EQ(retries[i]["error_status"], 429) << retries[i].dump();
        EXPECT_EQ(retries[i]["error"], "rate_limit") << retries[i].dump();
    }
}

TEST_F(ClaudeRealPeerTest, a_subscription_turn_runs_a_tool_with_full_access)
{
    set_billing("\"subscription\"");
    tavrin_test::write_subscription_login(m_home);
    invalidate_claude_auth(m_app);
    auto turn = options("Please RUN_TOOL now.");
    auto started = start(turn);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(m_events.wait_for("result")) << json(m_events.snapshot()).dump();
    EXPECT_TRUE(wait_turn_gone(turn.thread_id));

    auto result = single_final_result();
    EXPECT_EQ(result["subtype"], "success") << result.dump();
    EXPECT_EQ(result["result"], "The command printed: hello-from-tool") << result.dump();
    // The tool ran in the project, and the user was never asked.
    EXPECT_EQ(tavrin_test::read_file(m_project / "tool-output.txt"), "hello-from-tool");
    auto names = types(m_events.snapshot());
    EXPECT_EQ(std::count(names.begin(), names.end(), "control_request"), 0);

    auto requests = message_requests();
    ASSERT_GE(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request["headers"].value("authorization", ""), "Bearer sk-ant-oat01-test-access") << request["url"];
        EXPECT_FALSE(request["headers"].contains("x-api-key")) << request["url"];
    }
}

TEST_F(ClaudeRealPeerTest, the_model_catalogue_lists_what_claude_zedi_offers)
{
    set_billing("\"subscription\"");
    tavrin_test::write_subscription_login(m_home);
    auto listed = run_task(claude_models(m_app));
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_TRUE(listed->contains("models")) << listed->dump();
    const auto& models = (*listed)["models"];
    ASSERT_TRUE(models.is_array() && !models.empty()) << listed->dump();
    for (const auto& model : models) {
        EXPECT_TRUE(model.value("value", json()).is_string()) << model.dump();
        EXPECT_TRUE(model.value("displayName", json()).is_string()) << model.dump();
    }
    // The process is gone and billing may change again.
    EXPECT_TRUE(new_children().empty());
    EXPECT_TRUE(run_task(provider_auth::begin_change(*provider_state(), provider_auth::AuthProvider::anthropic)));

    // Under API-key billing without a key the catalogue is refused before anything starts.
    set_billing("\"apiKey\"");
    EXPECT_FALSE(run_task(claude_models(m_app)));
}


TEST_F(ClaudeRealPeerTest, an_allowed_tool_question_runs_the_tool_and_ends_the_turn_once)
{
    auto turn = asking_turn();
    auto started = start(turn);
    ASSERT_TRUE(started) << started.error();
    auto question = m_events.wait_for_tool_question();
    ASSERT_TRUE(question) << json(m_events.snapshot()).dump();
    auto request_id = (*question)["request_id"].get<std::string>();
    EXPECT_EQ((*question)["request"]["tool_name"], "Bash") << question->dump();
    EXPECT_TRUE(awaiting_answer(turn.thread_id, request_id));
    // Nothing runs before the answer.
    EXPECT_FALSE(std::filesystem::exists(m_project / "tool-output.txt"));

    json decision = { { "behavior", "allow" }, { "updatedInput", (*question)["request"]["input"] } };
    auto answered = run_task(claude_permission_respond(*claude(), turn.thread_id, request_id, decision));
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_FALSE(awaiting_answer(turn.thread_id, request_id));

    ASSERT_TRUE(m_events.wait_for("result")) << json(m_events.snapshot()).dump();
    EXPECT_TRUE(wait_turn_gone(turn.thread_id));
    auto result = single_final_result();
    EXPECT_EQ(result["subtype"], "success") << result.dump();
    EXPECT_EQ(result["result"], "The command printed: hello-from-tool") << result.dump();
    EXPECT_EQ(tavrin_test::read_file(m_project / "tool-output.txt"), "hello-from-tool");

    // A second answer to the same question is refused once the turn is over.
    auto late = run_task(claude_permission_respond(*claude(), turn.thread_id, request_id, decision));
    EXPECT_FALSE(late);
}

TEST_F(ClaudeRealPeerTest, a_refused_tool_question_runs_nothing_and_tells_the_model_why)
{
    struct Case {
        const char* name;
        std::function<std::expected<void, std::string>(const std::string& thread_id, const std::string& request_id)> answer;
        const char* reason;
    };
    const std::vector<Case> cases = {
        { "denied by the user",
            [this](const std::string& thread_id, const std::string& request_id) {
                json decision = { { "behavior", "deny" }, { "message", "Not now, deny-marker-3." } };
                return run_task(claude_permission_respond(*claude(), thread_id, request_id, decision));
            },
            "deny-marker-3" },
        { "answered with a control error",
            [this](const std::string& thread_id, const std::string& request_id) {
                return run_task(claude_control_error(*claude(), thread_id, request_id, "The question could not be shown, error-marker-5."));
            },
            "error-marker-5" },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        m_events.clear();
        auto turn = asking_turn();
        auto started = start(turn);
        ASSERT_TRUE(started) << started.error();
        auto question = m_events.wait_for_tool_question();
        ASSERT_TRUE(question) << json(m_events.snapshot()).dump();
        auto request_id = (*question)["request_id"].get<std::string>();

        auto answered = test.answer(turn.thread_id, request_id);
        ASSERT_TRUE(answered) << answered.error();
        EXPECT_FALSE(awaiting_answer(turn.thread_id, request_id));

        ASSERT_TRUE(m_events.wait_for("result")) << json(m_events.snapshot()).dump();
        EXPECT_TRUE(wait_turn_gone(turn.thread_id));
        auto result = single_final_result();
        EXPECT_EQ(result["subtype"], "success") << result.dump();
        // The model got the refusal as the tool's failed result, with the reason given.
        EXPECT_NE(result.value("result", "").find(test.reason), std::string::npos) << result.dump();
        EXPECT_FALSE(std::filesystem::exists(m_project / "tool-output.txt"));
    }
}

TEST_F(ClaudeRealPeerTest, a_steer_sent_while_the_tool_question_waits_lands_in_the_same_turn)
{
    auto turn = asking_turn();
    auto started = start(turn);
    ASSERT_TRUE(started) << started.error();
    auto turn_id = (*started)["turnId"].get<std::string>();
    auto question = m_events.wait_for_tool_question();
    ASSERT_TRUE(question) << json(m_events.snapshot()).dump();

    const std::string steer_text = "Also mention the steer-marker-7.";
    auto steered = run_task(claude_turn_steer(*claude(), { turn.thread_id, steer_text, {}, turn_id }));
    ASSERT_TRUE(steered) << steered.error();
    json decision = { { "behavior", "allow" }, { "updatedInput", (*question)["request"]["input"] } };
    auto answered = run_task(claude_permission_respond(*claude(), turn.thread_id, (*question)["request_id"].get<std::string>(), decision));
    ASSERT_TRUE(answered) << answered.error();

    ASSERT_TRUE(m_events.wait_for("result")) << json(m_events.snapshot()).dump();
    EXPECT_TRUE(wait_turn_gone(turn.thread_id));
    auto result = single_final_result();
    EXPECT_EQ(result["subtype"], "success") << result.dump();
    EXPECT_EQ(tavrin_test::read_file(m_project / "tool-output.txt"), "hello-from-tool");
    // The steer reached the model within this turn.
    EXPECT_TRUE(stand_in_saw(steer_text));
    // Claude Zedi counts both messages, the turn's own and the steer, towards this result.
    EXPECT_EQ(result["user_message_uuids"], json::array({ result["user_message_uuid"], *steered })) << result.dump();
}

TEST_F(ClaudeRealPeerTest, an_interrupt_while_the_tool_question_waits_ends_the_turn_once_and_frees_the_thread)
{
    claude()->timeouts.interrupt_watchdog = 60s;
    auto turn = asking_turn();
    auto started = start(turn);
    ASSERT_TRUE(started) << started.error();
    auto question = m_events.wait_for_tool_question();
    ASSERT_TRUE(question) << json(m_events.snapshot()).dump();

    auto interrupted = run_task(claude_turn_interrupt(claude(), turn.thread_id));
    ASSERT_TRUE(interrupted) << interrupted.error();
    ASSERT_TRUE(m_events.wait_for("result")) << json(m_events.snapshot()).dump();
    EXPECT_TRUE(wait_turn_gone(turn.thread_id));
    // Claude Zedi's own ending of a cut-short command, not one the watchdog made.
    auto result = single_final_result();
    EXPECT_EQ(result["subtype"], "error_during_execution") << result.dump();
    EXPECT_EQ(result["is_error"], true) << result.dump();
    EXPECT_FALSE(std::filesystem::exists(m_project / "tool-output.txt"));
    EXPECT_FALSE(run_task(claude_turn_active(*claude(), turn.thread_id)));
    // Claude Zedi withdrew its question from the page, and an answer to it is refused.
    auto records = m_events.snapshot();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const json& message) {
        return message.value("type", "") == "control_cancel_request" && message.value("request_id", "") == (*question)["request_id"].get<std::string>();
    })) << json(types(records)).dump();
    auto late = run_task(claude_permission_respond(*claude(), turn.thread_id, (*question)["request_id"].get<std::string>(),
        { { "behavior", "allow" }, { "updatedInput", (*question)["request"]["input"] } }));
    EXPECT_FALSE(late);

    // The thread takes its next turn, which continues the conversation.
    auto next = options("Say hello.");
    next.thread_id = turn.thread_id;
    next.resume = true;
    auto again = start(next);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(m_events.wait_until([](const json& message) {
        return message.value("type", "") == "result" && message.value("result", "") == "Hello from the stand-in.";
    })) << json(m_events.snapshot()).dump();
}

TEST_F(ClaudeRealPeerTest, send_now_while_the_tool_question_waits_runs_the_steer_and_ends_the_turn_once)
{
    claude()->timeouts.interrupt_watchdog = 60s;
    auto turn = asking_turn();
    auto started = start(turn);
    ASSERT_TRUE(started) << started.error();
    auto turn_id = (*started)["turnId"].get<std::string>();
    auto question = m_events.wait_for_tool_question();
    ASSERT_TRUE(question) << json(m_events.snapshot()).dump();

    const std::string steer_text = "Forget the command, steer-marker-9.";
    auto steered = run_task(claude_turn_steer(*claude(), { turn.thread_id, steer_text, {}, turn_id }));
    ASSERT_TRUE(steered) << steered.error();
    auto delivered = run_task(claude_turn_deliver_steer_now(*claude(), turn.thread_id, turn_id, *steered));
    ASSERT_TRUE(delivered) << delivered.error();

    ASSERT_TRUE(m_events.wait_for("result")) << json(m_events.snapshot()).dump();
    EXPECT_TRUE(wait_turn_gone(turn.thread_id));
    auto result = single_final_result(true);
    // The steer ran as a command of its own and its answer ends the turn; the first
    // command's cut-short result was held back, not shown as the end.
    EXPECT_EQ(result["subtype"], "success") << result.dump();
    EXPECT_EQ(result["user_message_uuids"], json::array({ *steered })) << result.dump();
    auto held = m_events.snapshot();
    EXPECT_TRUE(std::any_of(held.begin(), held.end(), [](const json& message) {
        return message.value("type", "") == "brenvolt_intermediate_result" && message.value("subtype", "") == "error_during_execution";
    })) << json(types(held)).dump();
    // The question the send-now cut short was withdrawn from the page.
    EXPECT_TRUE(std::any_of(held.begin(), held.end(), [&](const json& message) {
        return message.value("type", "") == "control_cancel_request" && message.value("request_id", "") == (*question)["request_id"].get<std::string>();
    }));
    EXPECT_TRUE(stand_in_saw(steer_text));
    EXPECT_FALSE(std::filesystem::exists(m_project / "tool-output.txt"));
}

}
}
