/*
 * Runs the model catalogue and whole turns against a scripted Claude process, then reads back the
 * log of what that process received. A test sets the scenario with play, starts a run, and
 * compares the answer with the logged input. The context tests follow a summary from live to
 * cached to kept after the turn, and the stop tests check that the provider use lock is held until
 * the process has exited. Two groups need no scripted process: the StubbornChild tests and the one
 * on the report store's bounds.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/child_agent_state.hpp"
#include "provider_auth/provider_locks.hpp"
#include "runtimes/claude/claude_context_usage.hpp"
#include "runtimes/claude/claude_models.hpp"
#include "runtimes/claude/claude_start_refusal.hpp"
#include "runtimes/claude/claude_turn_start.hpp"
#include "runtimes/claude/shutdown.hpp"
#include "claude_turn_fixture.hpp"

namespace tavrin_vazi_lib::catalogue_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tavrin_test::run_task;

// The default account is a subscription sign-in, which lets a run continue past its billing check.
// The mismatch test passes an account with an API key source instead.
json answer_initialize(json account = { { "subscriptionType", "max" }, { "tokenSource", "claude.ai" } })
{
    return tavrin_test::initialize_answer_step(std::move(account));
}

json print_line(json value)
{
    return tavrin_test::print_step(std::move(value));
}

// "$request_id" stands for the id of the request being answered, which a scenario written
// beforehand cannot know. Steps that should be ignored spell out a foreign id instead.
json control_answer(json response)
{
    response["request_id"] = "$request_id";
    return print_line({ { "type", "control_response" }, { "response", std::move(response) } });
}

// Has an array of categories and a numeric total, the shape that a context summary needs to be
// accepted.
const json summary = { { "categories", json::array({ { { "name", "Messages" }, { "tokens", 1200 } } }) }, { "totalTokens", 1200 },
    { "maxTokens", 200000 } };

/// Whole turns and catalogue runs of the fake Claude Zedi.
class ClaudeCatalogueTest : public tavrin_test::ClaudeTurnTest {
protected:
    void TearDown() override
    {
        // The limits are set through a free function and outlive the fixture object, so a test
        // that shortened them must not leave them short for the next one.
        set_claude_model_catalog_limits({});
        ClaudeTurnTest::TearDown();
    }

    /// The scenario the next run plays; its log starts afresh.
    void play(const std::vector<json>& steps)
    {
        ClaudeTurnTest::play(steps);
        // Counts such as context_requests and lookups such as "argv" at index 0 refer to the
        // latest scenario because of this. On the first run there is no file, and remove then
        // simply returns false.
        std::filesystem::remove(m_root.path() / "log.jsonl");
    }

    std::expected<json, std::string> models() { return run_task(claude_models(m_app)); }

    // Returns once the turn has started, not when it ends. The events go to m_events, and the
    // returned turn id is what later usage calls need.
    std::string start_turn(std::optional<std::string> bridge_config = std::nullopt)
    {
        auto turn = options();
        turn.child_agent_bridge_config = std::move(bridge_config);
        auto started = run_task(claude_turn_start(m_app, std::move(turn), m_events.sink()));
        // Throws because the fatal ASSERT macros can be used only in functions that return void.
        if (!started)
            throw std::runtime_error(started.error());
        return (*started)["turnId"].get<std::string>();
    }

    ClaudeContextReport usage(const std::string& turn_id, const std::string& thread_id = "thread-1")
    {
        return run_task(claude_thread_context_usage(*claude(), thread_id, turn_id));
    }

    // Turns false when the turn has been taken off the register, which the tests use as the sign
    // that its process is finished.
    bool registered() const { return registered_turn("thread-1") != nullptr; }

    /// Asks until the turn's init event has been read (bounded): the first answer past the
    /// version check.
    ClaudeContextReport usage_once_initialized(const std::string& turn_id)
    {
        const std::string version_reason = "Context summaries require the running Claude process to report version 2.1.257 or newer.";
        // At most 1,000 rounds with a 10 ms pause, so about ten seconds of waiting. Asking early
        // is harmless to the scenario: before the version is known nothing is sent, and no
        // scripted "get_context_usage" step is used up.
        for (int i = 0; i < 1000; ++i) {
            auto report = usage(turn_id);
            if (report.reason != version_reason)
                return report;
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("the turn never reported its version");
    }

    // Counts what the process received, not what callers asked for, so it can show that an answer
    // came from the cache. Lines without a "request" object fall back to defaults and add zero.
    std::size_t context_requests()
    {
        std::size_t count = 0;
        for (const auto& line : input_lines())
            count += line.value("request", json::object()).value("subtype", "") == "get_context_usage";
        return count;
    }

    std::vector<json> relayed_requests() const { return m_events.of_type("control_request"); }

    tavrin_test::ClaudePageRecords m_events;
};

// Puts the steps under one "catalogue" key, whereas the turn tests pass their steps at the top
// level.
std::vector<json> catalogue(std::vector<json> steps)
{
    return { { { "catalogue", std::move(steps) } } };
}

TEST_F(ClaudeCatalogueTest, the_catalogue_answers_claude_zedis_model_list_unchanged)
{
    // The uneven members, such as effort levels on one model and "isDisabled" on the other, would
    // reveal filtering or reshaping of the list.
    json listed = { { "models",
        json::array({ { { "value", "default" }, { "displayName", "Default" }, { "description", "Recommended" },
                          { "supportedEffortLevels", json::array({ "low", "high" }) } },
            { { "value", "opus" }, { "displayName", "Opus" }, { "isDisabled", true } } }) } };
    // Noise comes before both real answers: a line that is not JSON and successes with foreign
    // ids. If ids were not matched, the one for "another" would end the run with an empty object.
    play(catalogue({ { { "await", "initialize" } }, { { "raw", "not json" } },
        print_line({ { "type", "control_response" }, { "response", { { "subtype", "success" }, { "request_id", "other" } } } }),
        answer_initialize(), { { "await", "list_models" } },
        print_line({ { "type", "control_response" },
            { "response", { { "subtype", "success" }, { "request_id", "another" }, { "response", json::object() } } } }),
        control_answer({ { "subtype", "success" }, { "response", listed } }) }));
    auto answered = models();
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(*answered, listed);

    // Compared as a whole list, so an added, dropped or reordered argument fails the test.
    EXPECT_EQ(logged("argv").at(0),
        json::array({ "--setting-sources", "", "--strict-mcp-config", "--mcp-config", R"({"mcpServers":{}})", "-p", "--output-format",
            "stream-json", "--input-format", "stream-json", "--verbose", "--no-session-persistence", "--model", "default" }));
    EXPECT_EQ(logged("cwd").at(0), m_home.string());
    auto environment = logged("env").at(0);
    EXPECT_EQ(environment["CLAUDE_CODE_ENTRYPOINT"], "sdk-ts");
    EXPECT_EQ(environment["ENABLE_CLAUDEAI_MCP_SERVERS"], "false");
    EXPECT_FALSE(environment.contains("ANTHROPIC_API_KEY"));
    auto input = input_lines();
    // Two lines in all: the initialize request and the list request. The second is compared as raw
    // text, which also fixes its request id and its key order.
    ASSERT_EQ(input.size(), 2u);
    EXPECT_EQ(input[0]["request"]["subtype"], "initialize");
    EXPECT_EQ(logged("stdin").at(1), R"({"request":{"subtype":"list_models"},"request_id":"tavrin-list-models","type":"control_request"})");
    EXPECT_TRUE(use_lock_free());
}

TEST_F(ClaudeCatalogueTest, every_other_answer_is_one_sentence)
{
    struct Case {
        const char* name;
        std::vector<json> after_list;
        std::expected<json, std::string> expected;
    };
    // An error's own text is passed on, but an error that is not a string, here 42, gives a fixed
    // sentence. An empty "models" array is a valid answer and is returned as it is, while a
    // success with no response at all is an error.
    const std::vector<Case> cases = {
        { "error with its text", { control_answer({ { "subtype", "error" }, { "error", "Not signed in" } }) },
            std::unexpected(std::string("Not signed in")) },
        { "error without text", { control_answer({ { "subtype", "error" }, { "error", 42 } }) },
            std::unexpected(std::string("Claude Zedi could not list its models")) },
        { "success without a catalogue", { control_answer({ { "subtype", "success" } }) },
            std::unexpected(std::string("Claude Zedi returned an empty model catalog")) },
        { "an empty catalogue", { control_answer({ { "subtype", "success" }, { "response", { { "models", json::array() } } } }) },
            json { { "models", json::array() } } },
        { "exit before the answer", { { { "exit", 0 } } }, std::unexpected(std::string("Claude Zedi closed before returning its models")) },
    };
    for (const auto& test : cases) {
        // Each case shares this opening, so the difference appears after the list has been asked
        // for and not during the initialize exchange.
        std::vector<json> steps = { { { "await", "initialize" } }, answer_initialize(), { { "await", "list_models" } } };
        steps.insert(steps.end(), test.after_list.begin(), test.after_list.end());
        play(catalogue(steps));
        EXPECT_EQ(models(), test.expected) << test.name;
    }
    EXPECT_TRUE(use_lock_free());
}

TEST_F(ClaudeCatalogueTest, a_billing_mismatch_refuses_before_the_list_is_asked_for)
{
    // The scenario has no "list_models" step because the run must stop at the account answer. The
    // single input line checked below confirms that the second request was not written.
    play(catalogue({ { { "await", "initialize" } }, answer_initialize({ { "apiKeySource", "ANTHROPIC_API_KEY" } }) }));
    auto answered = models();
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), (ClaudeStartRefusal { ClaudeStartRefusal::Case::CredentialMismatch, false }.message("")));
    auto input = input_lines();
    ASSERT_EQ(input.size(), 1u);
    EXPECT_EQ(input[0]["request"]["subtype"], "initialize");
    EXPECT_TRUE(use_lock_free());
}

TEST_F(ClaudeCatalogueTest, silence_ends_at_the_limit_and_the_process_is_stopped)
{
    // The run is cut to 300 ms to keep the test short, while the exit wait stays at two seconds so
    // the killed process has time to go. Ignoring end of input means that closing stdin is not
    // enough to end it.
    set_claude_model_catalog_limits({ .run = 300ms, .exit_wait = 2000ms, .reap_interval = 1000ms });
    play(catalogue({ { { "await", "initialize" } }, answer_initialize(), { { "await", "list_models" } }, { { "ignore_eof", true } } }));
    EXPECT_EQ(models(), std::unexpected(std::string("Claude Zedi took too long to list its models")));
    EXPECT_TRUE(use_lock_free());

    // Silent from the start: the initialize exchange is inside the same limit.
    play(catalogue({ { { "ignore_eof", true } } }));
    EXPECT_EQ(models(), std::unexpected(std::string("Claude Zedi took too long to list its models")));
    EXPECT_TRUE(use_lock_free());
}

/// A process that ignores SIGKILL until the test lets it exit.
class StubbornChild final : public ClaudeModelCatalogChild {
public:
    // Shared because the child is moved into the function under test, and the test still needs to
    // read the kill count and allow the exit afterwards. Atomic because the stopping work may run
    // on another thread.
    std::shared_ptr<std::atomic<bool>> exited = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> kills = std::make_shared<std::atomic<int>>(0);

    // Reports success although nothing ends, like a signal that was sent but had no effect.
    std::expected<void, std::string> start_kill() override
    {
        ++*kills;
        return {};
    }
    // An empty optional means the process is still running, which is different from an error. Once
    // released, it reports an end by signal 9.
    std::expected<std::optional<process::ExitStatus>, std::string> try_wait() override
    {
        if (*exited)
            return process::ExitStatus { process::ExitStatus::Kind::Signaled, 9 };
        return std::nullopt;
    }
    // Polls every 5 ms, since a plain atomic flag cannot wake a coroutine. While the flag is false
    // it does not complete, so a caller's exit wait runs out.
    asio::awaitable<std::expected<process::ExitStatus, std::string>> wait() override
    {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer pause(executor);
        while (!*exited) {
            pause.expires_after(5ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        co_return process::ExitStatus { process::ExitStatus::Kind::Signaled, 9 };
    }
};

TEST_F(ClaudeCatalogueTest, billing_changes_stay_refused_until_the_reaper_sees_the_exit)
{
    provider_state()->change_wait = 100ms;
    auto child = std::make_unique<StubbornChild>();
    auto exited = child->exited;
    auto kills = child->kills;
    // This use is what blocks a billing change. It is moved in together with the child, so the
    // lock's lifetime follows the process and not the caller.
    auto use = provider_auth::begin_use(*provider_state(), provider_auth::AuthProvider::anthropic);
    ASSERT_TRUE(use);
    bool confirmed = run_task(
        stop_claude_model_catalog(std::move(child), std::move(*use), { .run = 1000ms, .exit_wait = 100ms, .reap_interval = 50ms }));
    // The 100 ms exit wait passed without an exit, so the call reports that it could not confirm
    // one. The lock stays taken although the call has returned.
    EXPECT_FALSE(confirmed);
    EXPECT_FALSE(use_lock_free());
    // The reaper signals again each round rather than trusting one lost signal.
    for (int i = 0; i < 500 && *kills < 3; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(*kills, 3);
    EXPECT_FALSE(use_lock_free());

    *exited = true;
    bool released = false;
    // The release follows the next time the reaper notices the exit, up to one 50 ms interval
    // later, so a single check here could come too early.
    for (int i = 0; i < 200 && !released; ++i)
        released = use_lock_free();
    EXPECT_TRUE(released);
}

TEST_F(ClaudeCatalogueTest, a_process_that_exits_on_the_signal_releases_the_lock_at_once)
{
    // The exit flag is set before stopping begins, so the first wait completes. The call then
    // returns true and the lock is free on the very next line, with no reaper round to wait for.
    auto child = std::make_unique<StubbornChild>();
    *child->exited = true;
    auto use = provider_auth::begin_use(*provider_state(), provider_auth::AuthProvider::anthropic);
    ASSERT_TRUE(use);
    EXPECT_TRUE(run_task(stop_claude_model_catalog(std::move(child), std::move(*use), {})));
    EXPECT_TRUE(use_lock_free());
}

TEST_F(ClaudeCatalogueTest, context_usage_is_live_then_cached_then_the_finished_turns)
{
    // The second "get_context_usage" step keeps the turn open: the final message and result are
    // not printed until the test has asked again, after its pause.
    play({ { { "await", "initialize" } }, answer_initialize(), { { "await", "user" } },
        print_line({ { "type", "system" }, { "subtype", "init" }, { "claude_code_version", "2.1.328" } }),
        { { "await", "get_context_usage" } }, control_answer({ { "subtype", "success" }, { "response", summary } }),
        { { "await", "get_context_usage" } }, control_answer({ { "subtype", "error" }, { "error", "Unknown request" } }),
        print_line({ { "type", "assistant" },
            { "message", { { "id", "msg-1" }, { "stop_reason", "end_turn" }, { "content", json::array({ { { "type", "text" }, { "text", "Done." } } }) } } } }),
        print_line({ { "type", "result" }, { "subtype", "success" }, { "is_error", false }, { "num_turns", 1 }, { "result", "Done." },
            { "session_id", "5f0c3b7e-2a41-4c51-9d0e-7b1f2a9c3d10" } }) });
    auto turn_id = start_turn();

    auto live = usage_once_initialized(turn_id);
    EXPECT_EQ(live.status, "live");
    EXPECT_EQ(live.turn_id, turn_id);
    EXPECT_EQ(live.report, summary);
    EXPECT_FALSE(live.reason);
    ASSERT_TRUE(live.sampled_at);
    std::vector<std::string> keys;
    auto serialised = live.to_json();
    // The order is part of the check: the serialised report keeps its members in the order they
    // were added, not sorted by name.
    for (const auto& [key, value] : serialised.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "status", "threadId", "turnId", "sampledAt", "reason", "report" }));

    auto cached = usage(turn_id);
    EXPECT_EQ(cached.status, "cached");
    EXPECT_EQ(cached.reason, "The latest captured summary is less than two seconds old.");
    EXPECT_EQ(cached.sampled_at, live.sampled_at);
    EXPECT_EQ(cached.report, summary);
    // The second read came straight after the first and was served from the stored report, so the
    // process still saw one request.
    EXPECT_EQ(context_requests(), 1u);

    // Past the 1.5 s the process is asked again; this time it answers with an error.
    std::this_thread::sleep_for(1600ms);
    // A failed refresh does not discard the earlier summary. It is returned with its original
    // sample time and a reason, so the reader can tell how old it is.
    auto refused = usage(turn_id);
    EXPECT_EQ(refused.status, "cached");
    EXPECT_EQ(refused.reason, "This Claude Zedi version could not provide a context summary.");
    EXPECT_EQ(refused.sampled_at, live.sampled_at);
    EXPECT_EQ(context_requests(), 2u);

    // Waits up to about fifteen seconds for the turn to end by itself. The next read must happen
    // after that, because it tests the path with no process left to ask.
    for (int i = 0; i < 1500 && registered(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(registered());
    auto finished = usage(turn_id);
    EXPECT_EQ(finished.status, "cached");
    EXPECT_EQ(finished.reason, "The Claude process has finished; this is the last captured summary, when available.");
    EXPECT_EQ(finished.report, summary);
    EXPECT_EQ(finished.sampled_at, live.sampled_at);

    // A turn without a stored report gets the same reason, but is "unavailable". Its empty members
    // are written as null rather than left out.
    auto never_read = usage("another-turn");
    EXPECT_EQ(never_read.to_json(),
        (nlohmann::ordered_json { { "status", "unavailable" }, { "threadId", "thread-1" }, { "turnId", "another-turn" },
            { "sampledAt", nullptr }, { "reason", "The Claude process has finished; this is the last captured summary, when available." },
            { "report", nullptr } }));
    for (const auto& line : logged("stdin"))
        EXPECT_LE(line.get<std::string>().size() + 1, 512u);
}

TEST_F(ClaudeCatalogueTest, invalid_late_and_concurrent_context_requests_give_reasons)
{
    // The first answer has a string where the categories array belongs. The second is held back
    // for 2,600 ms so that it misses the reader's deadline, and the last step keeps the turn alive
    // during that time.
    play({ { { "await", "initialize" } }, answer_initialize(), { { "await", "user" } },
        print_line({ { "type", "system" }, { "subtype", "init" }, { "claude_code_version", "2.1.328" } }),
        { { "await", "get_context_usage" } },
        control_answer({ { "subtype", "success" }, { "response", { { "categories", "none" }, { "totalTokens", 5 } } } }),
        { { "await", "get_context_usage" } }, { { "sleep_ms", 2600 } }, control_answer({ { "subtype", "success" }, { "response", summary } }),
        { { "await", "eof" } } });
    auto turn_id = start_turn();

    auto invalid = usage_once_initialized(turn_id);
    EXPECT_EQ(invalid.status, "unavailable");
    EXPECT_EQ(invalid.reason, "Claude Zedi returned an unavailable context summary.");

    // The slow read needs its own thread, because usage blocks until it has an answer.
    auto waiting = std::async(std::launch::async, [&] { return usage(turn_id); });
    // Waits until the process has logged the second request. Without this the next call might get
    // in first and become the slow read itself.
    for (int i = 0; i < 500 && context_requests() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(context_requests(), 2u);
    // Refused at once instead of queued. It sends nothing, so the scenario needs no step for it.
    auto second = usage(turn_id);
    EXPECT_EQ(second.status, "unavailable");
    EXPECT_EQ(second.reason, "A context summary is already being read.");

    auto late = waiting.get();
    EXPECT_EQ(late.status, "unavailable");
    EXPECT_EQ(late.reason, "Claude did not provide a context summary in time.");
    // Neither the malformed answer nor the timed-out one was stored, so there is nothing to offer
    // as cached.
    EXPECT_FALSE(claude()->context_reports.get("thread-1", turn_id));
}

TEST_F(ClaudeCatalogueTest, an_old_claude_zedi_is_never_asked_for_a_context_summary)
{
    // 2.1.200 is below the required 2.1.257. The later status line gives the process something
    // more to say after its version, and the turn then stays open until its input ends.
    play({ { { "await", "initialize" } }, answer_initialize(), { { "await", "user" } },
        print_line({ { "type", "system" }, { "subtype", "init" }, { "claude_code_version", "2.1.200" } }),
        print_line({ { "type", "system" }, { "subtype", "status" }, { "status", "requesting" } }), { { "await", "eof" } } });
    auto turn_id = start_turn();
    // The reason is the same while the version is unknown and once it is known to be too old.
    // About a second and a half of asking covers both, so the zero count below is not just the
    // result of asking early.
    for (int i = 0; i < 300; ++i) {
        auto report = usage(turn_id);
        EXPECT_EQ(report.reason, "Context summaries require the running Claude process to report version 2.1.257 or newer.");
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(context_requests(), 0u);
}

json bridge_request(json id, json extra = json::object())
{
    json request = { { "type", "control_request" }, { "request_id", std::move(id) },
        { "request",
            { { "subtype", "can_use_tool" }, { "tool_name", "mcp__tavrin_agents__message_parent" },
                { "input", { { "message", "Finished the parser." } } } } } };
    // The extra members are merged beside "request", not inside it, which is where the sub-agent
    // marker is placed for this test.
    request.update(extra);
    return print_line(std::move(request));
}

TEST_F(ClaudeCatalogueTest, a_turn_of_a_live_bridge_registration_answers_its_parent_messaging_itself)
{
    auto folder = m_root.path() / "child-agents" / "registration";
    std::filesystem::create_directories(folder);
    const std::string token(64, 'f');
    const std::string url = "http://127.0.0.1:40000/" + std::string(64, 'e');
    // No project folder or text is set, so the registration agrees with whatever folder the turn
    // runs in.
    auto session = std::make_shared<agents::ChildAgentSession>();
    session->session_id = "thread-1";
    session->session_token = token;
    session->permission = "ask";
    session->provider = "claude";
    session->folder = folder;
    session->launch.command = "/opt/tavrin/tavrin-zedi";
    session->launch.args = { "--brenvolt-agent-bridge", (folder / "session.json").string() };
    session->child_thread = true;
    session->parent_messaging = true;
    tavrin_test::write_file(folder / "mcp.json",
        json { { "mcpServers", { { "tavrin_agents", { { "type", "stdio" }, { "command", session->launch.command }, { "args", session->launch.args } } } } } }
            .dump());
    tavrin_test::write_file(folder / "session.json",
        json { { "url", url }, { "sessionToken", token }, { "sessionId", "thread-1" }, { "instructions", "Use the tools." } }.dump());
    auto bridge = m_app.try_get<agents::ChildAgentState>();
    ASSERT_TRUE(bridge);
    (**bridge->sessions->try_lock())["thread-1"] = session;
    **bridge->server.try_lock() = agents::BridgeServer { url };

    // The first request must be answered before the script goes on. The other three each break one
    // condition, namely a numeric id, an id one byte over 4,096 and a sub-agent's call, and have
    // to reach the page.
    play({ { { "await", "initialize" } }, answer_initialize(), { { "await", "user" } }, bridge_request("bridge-1"),
        { { "await", "control_response" } }, bridge_request(7), bridge_request(std::string(4097, 'r')),
        bridge_request("bridge-sub", { { "parent_tool_use_id", "toolu_1" } }),
        print_line({ { "type", "result" }, { "subtype", "success" }, { "is_error", false }, { "num_turns", 1 }, { "result", "Done." },
            { "session_id", "5f0c3b7e-2a41-4c51-9d0e-7b1f2a9c3d10" } }) });
    // The path has to be that of the registration's own configuration file, as this is how the
    // turn is linked to it.
    start_turn((folder / "mcp.json").string());
    for (int i = 0; i < 1500 && relayed_requests().size() < 3; ++i)
        std::this_thread::sleep_for(10ms);

    std::vector<json> answers;
    for (const auto& line : input_lines())
        if (line.value("type", "") == "control_response")
            answers.push_back(line);
    // Exactly one reply was written to the process, so the three other requests were not also
    // answered on the way to the page.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["response"],
        (json { { "subtype", "success" }, { "request_id", "bridge-1" },
            { "response", { { "behavior", "allow" }, { "updatedInput", { { "message", "Finished the parser." } } } } } }));
    // The token never reaches Claude Zedi or the page.
    for (const auto& line : logged("stdin"))
        EXPECT_EQ(line.get<std::string>().find(token), std::string::npos);
    auto relayed = relayed_requests();
    ASSERT_EQ(relayed.size(), 3u);
    // The relayed ids keep their type and length: the number is still a number and the long id is
    // not cut.
    EXPECT_EQ(relayed[0]["request_id"], 7);
    EXPECT_EQ(relayed[1]["request_id"].get<std::string>().size(), 4097u);
    EXPECT_EQ(relayed[2]["request_id"], "bridge-sub");
}

TEST(ClaudeContextReports, one_report_per_turn_within_the_count_and_byte_bounds)
{
    // The thread and sample time are the same for each report, so the turn id alone tells them
    // apart.
    auto report = [](std::string turn, json value) {
        return ClaudeContextReport { "live", "thread", std::move(turn), 1, std::nullopt, std::move(value) };
    };
    ClaudeContextReports reports;
    reports.record(report("a", { { "totalTokens", 1 } }));
    reports.record(report("a", { { "totalTokens", 2 } }));
    // Recording the same turn again replaces its report, and the byte total follows: 17 for the
    // second value, not 34 for both.
    EXPECT_EQ(reports.count(), 1u);
    EXPECT_EQ(reports.get("thread", "a")->report, (json { { "totalTokens", 2 } }));
    EXPECT_EQ(reports.total_bytes(), std::string(R"({"totalTokens":2})").size());

    for (int turn = 0; turn < 32; ++turn)
        reports.record(report(std::to_string(turn), json(turn)));
    // Thirty-two further turns make 33 in all, one more than is kept. The oldest, "a", is dropped
    // and "0" survives.
    EXPECT_EQ(reports.count(), 32u);
    EXPECT_FALSE(reports.get("thread", "a"));
    EXPECT_TRUE(reports.get("thread", "0"));

    // Three reports of a MiB each: the oldest goes to stay within 2 MiB.
    for (const char* turn : { "x", "y", "z" })
        reports.record(report(turn, json(std::string(1'048'000, 'b'))));
    // With its two quotes each string takes 1,048,002 bytes. Two make 2,096,004, which is under
    // the 2,097,152 of 2 MiB, but a third does not fit, so older reports go until "x" is gone too.
    EXPECT_FALSE(reports.get("thread", "x"));
    EXPECT_TRUE(reports.get("thread", "y"));
    EXPECT_TRUE(reports.get("thread", "z"));
    EXPECT_LE(reports.total_bytes(), ClaudeContextReports::max_bytes);
}

}
}
