// Cursor turns through the commands the page calls, against the fake agent: the start and
// its markers, the final message, the phases, Stop, and the answers to the agent's requests.

#include <algorithm>

#include "cursor_turn_fixture.hpp"
#include "runtimes/common/native_start_registry.hpp"
#include "runtimes/cursor/cursor_lookup.hpp"

namespace tavrin_vazi_lib::cursor {
namespace cursor_turn_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tavrin_test::run_task;

// Prefix of a start's error when the prompt was not sent. Not each refusal has it: an agent that
// cannot be started is reported without it.
constexpr const char* not_dispatched = "TAVRIN_NOT_DISPATCHED: ";

// Wraps a body as a JSON-RPC notification. It has no id, so the core owes the agent no answer.
json update(json body)
{
    return json { { "jsonrpc", "2.0" }, { "method", "session/update" }, { "params", { { "sessionId", "$session" }, { "update", std::move(body) } } } };
}

json text_chunk(const std::string& text)
{
    return update({ { "sessionUpdate", "agent_message_chunk" }, { "content", { { "type", "text" }, { "text", text } } } });
}

// The id is JSON so that a test can use a number or a string and check that it comes back
// unchanged. Reaches the page as a "permission_request" message.
json permission_request(json id, std::string command = "echo hi")
{
    return json { { "jsonrpc", "2.0" }, { "id", std::move(id) }, { "method", "session/request_permission" },
        { "params",
            { { "sessionId", "$session" },
                { "toolCall", { { "toolCallId", "call-1" }, { "title", "Run " + command }, { "kind", "execute" }, { "rawInput", { { "command", command } } } } },
                { "options",
                    json::array({ { { "optionId", "allow-once" }, { "name", "Allow once" }, { "kind", "allow_once" } },
                        { { "optionId", "reject-once" }, { "name", "Deny" }, { "kind", "reject_once" } } }) } } } };
}

// Unlike a permission, this reaches the page as a "cursor_request" message, and an interrupt
// leaves it open.
json question_request(json id)
{
    return json { { "jsonrpc", "2.0" }, { "id", std::move(id) }, { "method", "cursor/ask_question" },
        { "params",
            { { "questions",
                json::array({ { { "id", "colour" }, { "prompt", "Which colour?" },
                    { "options", json::array({ { { "label", "Red" }, { "description", "Warm" } }, { { "label", "Blue" }, { "description", "Cool" } } }) } } }) } } } };
}

// Adds nothing to the fixture; it gives the tests of the start a suite name of their own.
class CursorTurnStartTest : public tavrin_test::CursorTurnTest { };

TEST_F(CursorTurnStartTest, a_turn_sets_up_its_session_prompts_once_and_ends_with_its_result)
{
    // The two chunks go out before the prompt's answer, so they must reach the page ahead of the
    // result.
    scenario({ { { "on", "session/new" }, { "result", { { "sessionId", "session-7" } } } },
        { { "on", "session/prompt" }, { "before", json::array({ text_chunk("Hello"), text_chunk(" world") }) },
            { "result", { { "stopReason", "end_turn" }, { "usage", { { "inputTokens", 12 }, { "outputTokens", 3 } } } } } } });
    auto opts = options("Say hello");
    opts.start_request_id = "request-1";
    // The session offers no effort option, so the start goes ahead and reports the effort as
    // "unsupported" instead of failing.
    opts.effort = "high";
    auto started = start_turn(opts);
    ASSERT_TRUE(started) << started.error();
    // The turn id is new on each run, so the expected text is built around the one returned.
    // Comparing ordered text checks the order of the keys too.
    EXPECT_EQ(started->to_json().dump(),
        nlohmann::ordered_json::parse(R"({"turnId":")" + started->turn_id + R"(","cursorSessionId":"session-7","requestedEffort":"high","effortStatus":"unsupported"})").dump());
    EXPECT_EQ(started->turn_id.size(), 36u);

    auto final = final_message();
    ASSERT_TRUE(final);
    // With a single prompt the message has just `result`; `promptResults` appears from the second
    // prompt on.
    EXPECT_EQ(*final, (json { { "type", "result" }, { "result", { { "stopReason", "end_turn" }, { "usage", { { "inputTokens", 12 }, { "outputTokens", 3 } } } } } }));
    // The final message and the removal from the table are separate steps, so the test waits for
    // the second before it asks whether the thread is active.
    ASSERT_TRUE(wait_gone());
    EXPECT_FALSE(active());

    // The exact list also shows that neither the "auto" model nor the unsupported effort led to a
    // request.
    EXPECT_EQ(methods_written(), (std::vector<std::string> { "initialize", "session/new", "session/prompt" }));
    auto prompt = written()[2]["params"];
    EXPECT_EQ(prompt["sessionId"], "session-7");
    ASSERT_EQ(prompt["prompt"].size(), 1u);
    // The first prompt of a turn is wrapped together with the app's instructions, so the test
    // looks for their tag and does not compare the whole text.
    EXPECT_NE(prompt["prompt"][0]["text"].get<std::string>().find("<brenvolt_instructions>"), std::string::npos);

    // Session first, the streamed text, the result last; every payload stamped with the start's id.
    std::vector<std::string> order;
    // Streamed messages are listed by their text and the others by their type, which puts both in
    // one sequence. This works because the scenario streams nothing but text chunks.
    for (const auto& message : m_events.messages())
        order.push_back(message.value("type", "") == "notification" ? message["params"]["update"]["content"]["text"].get<std::string>()
                                                                      : message.value("type", ""));
    EXPECT_EQ(order, (std::vector<std::string> { "brenvolt_session", "Hello", " world", "result" }));
    // A "cursor-event" carries one message as an object, while the payload of the other events is
    // a list whose elements are stamped one by one.
    for (auto& [event, payload] : m_events.events()) {
        if (event == "cursor-event")
            EXPECT_EQ(payload["startRequestId"], "request-1");
        else
            for (auto& element : payload)
                EXPECT_EQ(element["startRequestId"], "request-1");
    }
    // The message is long past, but the wait looks through recorded ones too. The recorder's
    // messages come without the start's id, so the exact comparison has none.
    auto session = m_events.wait_for_type("brenvolt_session");
    EXPECT_EQ(*session, (json { { "type", "brenvolt_session" }, { "cursorSessionId", "session-7" }, { "requestedEffort", "high" }, { "effortStatus", "unsupported" } }));

    // The process has left the table by now, so this reads the record kept of the finished turn.
    auto record = state_of();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->to_json().dump(),
        nlohmann::ordered_json::parse(R"({"turnId":")" + started->turn_id
            + R"(","startRequestId":"request-1","cursorSessionId":"session-7","phase":"completed","requestedEffort":"high","effortStatus":"unsupported"})")
            .dump());
    record_fixture("text-only", "fake", started);
}

TEST_F(CursorTurnStartTest, a_resumed_turn_loads_its_session_and_drops_the_replayed_history)
{
    // The chunk sent before the answer to "session/load" plays the part of old history, which the
    // page must not get a second time. The answer names a different session on purpose: the id
    // asked for has to win.
    scenario({ { { "on", "session/load" }, { "before", json::array({ text_chunk("old answer") }) }, { "result", { { "sessionId", "another" } } } },
        { { "on", "session/prompt" }, { "before", json::array({ text_chunk("new answer") }) } } });
    auto opts = options();
    opts.resume_session_id = "session-kept";
    auto started = start_turn(opts);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->cursor_session_id, "session-kept");
    ASSERT_TRUE(final_message());
    // Index 0 is "initialize", so the load takes the place that "session/new" has in a fresh turn.
    EXPECT_EQ(written()[1]["method"], "session/load");
    EXPECT_EQ(written()[1]["params"]["sessionId"], "session-kept");
    std::vector<std::string> texts;
    // Other messages, such as the session's own, have no such text and would fail the lookup
    // below.
    for (const auto& message : m_events.messages())
        if (message.value("method", "") == "session/update")
            texts.push_back(message["params"]["update"]["content"]["text"]);
    EXPECT_EQ(texts, (std::vector<std::string> { "new answer" }));
}

TEST_F(CursorTurnStartTest, the_model_and_effort_go_out_as_the_session_offers_them)
{
    // The ids say nothing a start could know beforehand, so the options have to be found by what
    // else they declare. The effort "high" must match the name "High" and go out as its value
    // "hi".
    json offered { { "sessionId", "s-1" },
        { "configOptions",
            json::array({ { { "id", "model-choice" }, { "name", "Model" }, { "category", "model" } },
                { { "id", "reasoning" }, { "name", "Reasoning effort" }, { "category", "thought_level" },
                    { "options", json::array({ { { "value", "hi" }, { "name", "High" } } }) } } }) } };
    scenario({ { { "on", "session/new" }, { "result", offered } } });
    auto opts = options();
    // The spaces around the model must be gone when it is sent.
    opts.model = "  gpt-5 ";
    opts.effort = "high";
    auto started = start_turn(opts);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->effort_status, "applied");
    ASSERT_TRUE(final_message());
    auto lines = written();
    // Guards the fixed indexes below, which would otherwise read past the end of a shorter log.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[2]["method"], "session/set_config_option");
    // Model first, then effort, then the prompt: both settings must be in place before the prompt
    // they apply to.
    EXPECT_EQ(lines[2]["params"], (json { { "sessionId", "s-1" }, { "configId", "model-choice" }, { "value", "gpt-5" } }));
    EXPECT_EQ(lines[3]["params"], (json { { "sessionId", "s-1" }, { "configId", "reasoning" }, { "value", "hi" } }));
    EXPECT_EQ(lines[4]["method"], "session/prompt");

    // Without a model option the model goes out on its own; "Auto" sends nothing.
    wait_gone();
    // Without this the next `final_message` would return the first turn's result. The agent's log
    // is emptied for the same reason, as the checks use fixed positions in it.
    m_events.clear();
    tavrin_test::write_file(m_log, "");
    scenario({});
    // "Default" in the effort still answers "unsupported" when the session offers no effort
    // option; an empty effort, further down, answers "providerDefault".
    opts.effort = "Default";
    auto plain = start_turn(opts);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->effort_status, "unsupported");
    ASSERT_TRUE(final_message());
    // "session/set_model" is the way out when the session lists no model option.
    EXPECT_EQ(methods_written(), (std::vector<std::string> { "initialize", "session/new", "session/set_model", "session/prompt" }));
    EXPECT_EQ(written()[2]["params"], (json { { "sessionId", "fake-session" }, { "modelId", "gpt-5" } }));
    wait_gone();
    m_events.clear();
    tavrin_test::write_file(m_log, "");
    // Written with a capital, unlike the fixture's "auto", to show that the case does not matter.
    opts.model = "Auto";
    opts.effort = "";
    auto automatic = start_turn(opts);
    ASSERT_TRUE(automatic) << automatic.error();
    EXPECT_EQ(automatic->effort_status, "providerDefault");
    ASSERT_TRUE(final_message());
    EXPECT_EQ(methods_written(), (std::vector<std::string> { "initialize", "session/new", "session/prompt" }));
}

/// Each step's refusal, and whether it reaches the page marked as never dispatched.
struct StartRefusal {
    const char* name;
    // Runs just before the start, after the agent and the scenario were reset, so it can change
    // the options, the environment or the agent's script.
    std::function<void(CursorTurnOptions&)> arrange;
    std::string answer;
    /// The answer is only the start of the sentence (the system's own text follows).
    bool prefix = false;
};

TEST_F(CursorTurnStartTest, each_refusal_carries_the_marker_its_step_calls_for)
{
    auto file = m_root.path() / "a-file";
    tavrin_test::write_file(file, "x");
    auto not_executable = m_root.path() / "agent-not-executable";
    tavrin_test::write_file(not_executable, "#!/bin/sh\n");
    // The cases range from checks that need no agent to failures in the middle of the session's
    // set-up. Just the agent that cannot be started comes without the marker, and its text ends in
    // the system's own words, so it is compared by its beginning.
    std::vector<StartRefusal> cases {
        { "start request id of 129 bytes", [](CursorTurnOptions& o) { o.start_request_id = std::string(129, 'r'); },
            std::string(not_dispatched) + "Invalid Cursor start request identity." },
        { "empty start request id", [](CursorTurnOptions& o) { o.start_request_id = ""; }, std::string(not_dispatched) + "Invalid Cursor start request identity." },
        { "blank folder", [](CursorTurnOptions& o) { o.cwd = "   "; },
            std::string(not_dispatched) + "Choose a valid project folder before starting this Cursor thread." },
        { "folder that is a file", [&](CursorTurnOptions& o) { o.cwd = file.string(); },
            std::string(not_dispatched) + "Choose a valid project folder before starting this Cursor thread." },
        { "bridge without a live session", [](CursorTurnOptions& o) { o.child_agent_bridge = ChildAgentBridge { "tavrin_agents", "/bin/false", {} }; },
            std::string(not_dispatched) + "The sub-agent bridge configuration is no longer active." },
        { "agent that cannot be started", [&](CursorTurnOptions&) { m_env.set("TAVRIN_VAZI_CURSOR_PATH", not_executable.string()); },
            "Could not start Cursor Agent at `" + not_executable.string() + "`: ", true },
        { "set-up refused with a marker inside",
            [this](CursorTurnOptions&) {
                // The agent's own error text begins with something that looks like a marker. It
                // must come out reworded, so that the only marker in the answer is the one the
                // start itself put there.
                scenario({ { { "on", "session/new" }, { "error", { { "code", -32000 }, { "message", "TAVRIN_DELIVERY_UNCERTAIN: odd" } } } } });
            },
            std::string(not_dispatched) + "Provider reported delivery-uncertain: odd" },
        { "effort refused",
            [this](CursorTurnOptions& o) {
                // The session does offer an effort option but then refuses the value. The start
                // gives up here and does not send the prompt with an effort the user did not
                // choose.
                o.effort = "ultra";
                scenario({ { { "on", "session/new" },
                                    { "result", { { "sessionId", "s" }, { "configOptions", json::array({ { { "id", "effort" }, { "name", "Effort" }, { "category", "thought_level" } } }) } } } },
                    { { "on", "session/set_config_option" }, { "error", { { "code", -32602 }, { "message", "Invalid params" } } } } });
            },
            std::string(not_dispatched) + "Cursor refused the requested reasoning effort before prompt dispatch: Invalid params" },
        { "agent exits during set-up", [this](CursorTurnOptions&) { scenario({ { { "on", "session/new" }, { "exit", 1 } } }); },
            std::string(not_dispatched) + "Cursor Agent exited before completing the turn." },
        { "session answer without an id", [this](CursorTurnOptions&) { scenario({ { { "on", "session/new" }, { "result", json::object() } } }); },
            std::string(not_dispatched) + "Cursor Agent did not return a session ID" },
        { "HEIC image", [](CursorTurnOptions& o) { o.attachments = { { "/tmp/photo.HeIc", "image" } }; },
            std::string(not_dispatched) + "HEIC/HEIF images are not supported. Convert this image to PNG, JPEG, GIF, or WebP before attaching it." },
    };
    for (auto& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        m_events.clear();
        // An earlier case may have pointed the path at a file that cannot run, so each round
        // starts again from the fake agent.
        m_env.set("TAVRIN_VAZI_CURSOR_PATH", tavrin_test::fake_cursor_agent);
        // The executable found earlier is cached, so a change of the path might not be noticed
        // without this.
        auto forgetting = clear_cursor_executable_cache(m_state->executable_cache);
        run_task(std::move(forgetting));
        scenario({});
        auto opts = options();
        // Has to come after the resets above, which would undo what the case arranges.
        refusal.arrange(opts);
        auto started = start_turn(opts);
        // Asserted before the error is read, because `error()` is valid only when there is no
        // value.
        ASSERT_FALSE(started);
        if (refusal.prefix)
            EXPECT_TRUE(started.error().starts_with(refusal.answer)) << started.error();
        else
            EXPECT_EQ(started.error(), refusal.answer);
        // Nothing stays behind: no table entry, no start.
        EXPECT_FALSE(in_table());
        // The cases share one thread, so a start left behind in the registry would make the next
        // case fail with "still settling" instead of its own reason.
        EXPECT_FALSE(m_state->start_registry->identity("thread-1"));
    }
    // A start that died in its set-up told the page once.
    m_events.clear();
    m_env.set("TAVRIN_VAZI_CURSOR_PATH", tavrin_test::fake_cursor_agent);
    auto forgetting = clear_cursor_executable_cache(m_state->executable_cache);
    run_task(std::move(forgetting));
    scenario({ { { "on", "session/new" }, { "exit", 1 } } });
    auto died = start_turn(options());
    ASSERT_FALSE(died);
    auto exit = m_events.wait_for_type("brenvolt_exit");
    ASSERT_TRUE(exit);
    // The page gets the bare sentence; the marker is put only on the error the start returns.
    EXPECT_EQ((*exit)["message"], "Cursor Agent exited before completing the turn.");
    record_fixture("exit-during-setup", "fake", died);
}

TEST_F(CursorTurnStartTest, without_an_agent_the_start_says_what_is_missing_rather_than_asking_for_a_sign_in)
{
    // The sign-in is unchecked as well, so both problems are present and the test shows which one
    // is reported.
    m_state->auth.verified.store(false);
    // Closes the places an agent could be found in: no explicit path, a PATH and a home folder
    // without one, and a shell that just fails.
    m_env.unset("TAVRIN_VAZI_CURSOR_PATH");
    m_env.set("PATH", (m_root.path() / "empty-bin").string());
    m_env.set("HOME", (m_root.path() / "empty-home").string());
    m_env.set("SHELL", "/bin/false");
    auto started = start_turn(options());
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with(std::string(not_dispatched) + "Tavrin Zedi could not find Cursor Agent. Install it from "))
        << started.error();
    // Asking for a sign-in would mislead here, since there is no agent to sign in to.
    EXPECT_EQ(started.error().find("Sign in"), std::string::npos);
}

TEST_F(CursorTurnStartTest, a_signed_out_agent_is_asked_to_sign_in_and_a_checked_one_starts)
{
    // Undoes the fixture's default, so the start has to ask the agent about the sign-in.
    m_state->auth.verified.store(false);
    auto home = m_root.path() / "cursor-home";
    fs::create_directories(home);
    m_env.set("FAKE_CURSOR_HOME", home.string());
    m_env.unset("FAKE_CURSOR_STATUS");
    auto refused = start_turn(options());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::string(not_dispatched) + "Sign in to Cursor Agent before sending a message.");
    // The presence of this file is enough for the fake agent to report a signed-in user; its
    // content is empty.
    tavrin_test::write_file(home / "signed-in", "");
    auto started = start_turn(options());
    ASSERT_TRUE(started) << started.error();
    // A start that finds the user signed in stores that in the shared state.
    EXPECT_TRUE(m_state->auth.verified.load());
}

TEST_F(CursorTurnStartTest, a_busy_thread_or_a_pending_start_refuses_a_second_start_and_starts_nothing)
{
    // The agent takes the prompt and gives no answer, which keeps the turn running for the rest of
    // the test.
    scenario({ { { "on", "session/prompt" }, { "silent", true } } });
    auto first = start_turn(options());
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(active());
    auto second = start_turn(options("again"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), std::string(not_dispatched) + "Cursor is already working in this thread");
    // One logged command line means one launched agent: the second start was refused before it
    // reached that step.
    EXPECT_EQ(logged("argv").size(), 1u);

    // The registry entry lasts as long as this object, so it has to stay in scope during the third
    // start.
    auto pending = m_state->start_registry->begin("thread-2", "turn-x", std::nullopt);
    ASSERT_TRUE(pending);
    // Another thread, so that the pending start is what refuses it and not the turn running in
    // "thread-1".
    auto third = start_turn(options("other", "thread-2"));
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), std::string(not_dispatched) + "A provider start is still settling in this thread. Wait before starting another turn.");
}

TEST_F(CursorTurnStartTest, a_sign_in_during_the_start_cuts_the_unused_agent_off_before_the_prompt)
{
    // The delay holds the start between asking for the session and getting it, which leaves time
    // to change the sign-in.
    scenario({ { { "on", "session/new" }, { "delay_ms", 400 } } });
    auto later = start_later(options());
    // Two written lines are "initialize" and "session/new", so the agent is running and no prompt
    // has gone out yet.
    ASSERT_TRUE(wait_written(2));
    // The start checked the sign-in before it launched the agent, so it has to look again before
    // the prompt to notice this.
    invalidate_cursor_auth(m_state->auth);
    auto started = later.get();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
        std::string(not_dispatched) + "Cursor's sign-in changed before this message was sent. Check the connection, then send it again.");
    EXPECT_FALSE(in_table());
    // The marker in the error promises that nothing was sent; this checks that promise against the
    // agent's log.
    for (const auto& method : methods_written())
        EXPECT_NE(method, "session/prompt");
}

TEST_F(CursorTurnStartTest, the_final_message_lists_distinct_failures_and_keeps_results_worth_keeping)
{
    // Builders for the outcome of one prompt. The second member tells whether the prompt was an
    // added instruction, which changes the wording of its failure.
    auto ok = [](const char* reason) { return CursorPromptResult { json { { "stopReason", reason } }, false }; };
    auto failed = [](const char* text, bool steering) { return CursorPromptResult { std::unexpected(std::string(text)), steering }; };
    struct Case {
        const char* name;
        std::vector<CursorPromptResult> results;
        json message;
    };
    // A success alone gives `result`. From two prompts on, the results are listed under
    // `promptResults` too. One failure among them turns the message into a "brenvolt_error", which
    // keeps the results of the prompts that succeeded.
    std::vector<Case> cases;
    cases.push_back({ "one success", {}, json::parse(R"({"type":"result","result":{"stopReason":"end_turn"}})") });
    cases.back().results.push_back(ok("end_turn"));
    // A turn without a prompt still gets a final message, with a null result, so a page that waits
    // for the end is not left waiting.
    cases.push_back({ "no prompt at all", {}, json::parse(R"({"type":"result","result":null})") });
    // `result` is the last one taken, here "cancelled", while the list keeps both in their order.
    cases.push_back({ "primary and steer succeed", {},
        json::parse(R"({"type":"result","result":{"stopReason":"cancelled"},"promptResults":[{"stopReason":"end_turn"},{"stopReason":"cancelled"}]})") });
    cases.back().results.push_back(ok("end_turn"));
    cases.back().results.push_back(ok("cancelled"));
    cases.push_back({ "steer fails", {},
        json::parse(R"({"type":"brenvolt_error","message":"Cursor did not accept the added instructions: busy","promptResults":[{"stopReason":"end_turn"}]})") });
    cases.back().results.push_back(ok("end_turn"));
    cases.back().results.push_back(failed("busy", true));
    // A Stop fails all open prompts with the same sentence. It is reported once, without the
    // wording for added instructions, and with no result kept there is no `promptResults` key.
    cases.push_back({ "the same failure twice after a Stop", {}, json::parse(R"({"type":"brenvolt_error","message":"Cursor Agent stopped."})") });
    cases.back().results.push_back(failed("Cursor Agent stopped.", false));
    cases.back().results.push_back(failed("Cursor Agent stopped.", true));
    // Different failures are joined by a line break in their order, and just the added
    // instruction's failure gets its introduction.
    cases.push_back({ "two different failures", {}, json::parse(R"({"type":"brenvolt_error","message":"first\nCursor did not accept the added instructions: second"})") });
    cases.back().results.push_back(failed("first", false));
    cases.back().results.push_back(failed("second", true));
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(cursor_final_message(test.results), test.message);
    }
}

// The same fixture again, under a suite name for the commands that act on a turn after or during
// its start.
class CursorTurnCommandTest : public tavrin_test::CursorTurnTest { };

TEST_F(CursorTurnCommandTest, the_phases_follow_the_start_the_process_and_the_end)
{
    EXPECT_EQ(state_of("never-used"), std::nullopt);
    EXPECT_FALSE(active("never-used"));

    // A pending start without a process reads from the start.
    {
        // The block sets how long the start is pending: when `pending` goes out of scope, the
        // registry forgets it and the state below is empty.
        auto pending = m_state->start_registry->begin("thread-p", "turn-p", std::string("req-p"));
        ASSERT_TRUE(pending);
        auto record = state_of("thread-p");
        ASSERT_TRUE(record);
        // There is no process to ask yet, so the session is null and the effort is empty with the
        // status "providerDefault".
        EXPECT_EQ(record->to_json().dump(),
            R"({"turnId":"turn-p","startRequestId":"req-p","cursorSessionId":null,"phase":"starting","requestedEffort":"","effortStatus":"providerDefault"})");
        // A cancel marks the start and does not remove it, so the thread reads as "stopping" until
        // the start itself lets go.
        ASSERT_TRUE(m_state->start_registry->cancel("thread-p", std::string("turn-p"), std::nullopt));
        EXPECT_EQ(state_of("thread-p")->phase, "stopping");
    }
    EXPECT_EQ(state_of("thread-p"), std::nullopt);

    scenario({ { { "on", "session/prompt" }, { "silent", true } } });
    auto started = start_turn(options());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(state_of()->phase, "running");
    auto process = process_of();
    ASSERT_TRUE(process);
    // The flags are set by hand to look at each phase by itself, without racing a real Stop. A
    // turn being stopped still counts as active.
    process->stop_requested.store(true);
    EXPECT_EQ(state_of()->phase, "stopping");
    EXPECT_TRUE(active());
    process->stop_requested.store(false);
    // With the process marked as not running the phase is "completed", although it is still in the
    // table.
    process->running.store(false);
    EXPECT_EQ(state_of()->phase, "completed");
    EXPECT_FALSE(active());
    // Put back so that the `kill` below meets a running turn.
    process->running.store(true);

    ASSERT_TRUE(kill());
    // The process is gone, and the kept record still answers with the turn's id.
    EXPECT_EQ(state_of()->phase, "completed");
    EXPECT_EQ(state_of()->turn_id, started->turn_id);
    EXPECT_FALSE(active());
}

TEST_F(CursorTurnCommandTest, a_stop_for_an_older_turn_preserves_the_running_one_and_a_plain_stop_ends_it)
{
    // The child would live for a minute, far longer than the test waits, so its disappearance has
    // to come from the Stop.
    scenario({ { { "on", "session/prompt" }, { "before", json::array({ text_chunk("Working") }) }, { "spawn_child_ms", 60'000 }, { "silent", true } } });
    auto opts = options();
    opts.start_request_id = "request-now";
    auto started = start_turn(opts);
    ASSERT_TRUE(started) << started.error();
    // Waits until the agent is at work on the prompt, so that the Stops meet a turn in full run.
    ASSERT_TRUE(m_events.wait_for([](const json& m) { return m.value("method", "") == "session/update"; }));

    auto refused = kill(std::string("an-older-turn"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The Stop request belongs to an older Cursor turn; the current turn was preserved.");
    // The turn id is right and the request id is not. One mismatch is enough to refuse, so a late
    // Stop cannot hit a newer turn.
    refused = kill(started->turn_id, std::string("an-older-request"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The Stop request belongs to an older Cursor turn; the current turn was preserved.");
    EXPECT_TRUE(active());

    // Nothing the agent started outlives the Stop.
    for (int i = 0; i < 300 && logged("child").empty(); ++i)
        std::this_thread::sleep_for(10ms);
    // The loop above may also end by its limit of 300 x 10 ms, about 3 s, so this makes sure there
    // is an entry before index 0 is read.
    ASSERT_EQ(logged("child").size(), 1u);
    // Both ids are read before the Stop, while the two processes still run.
    int child = logged("child")[0].get<int>();
    int agent = logged("pid")[0].get<int>();
    auto stopped = kill(started->turn_id, std::string("request-now"));
    ASSERT_TRUE(stopped) << stopped.error();
    // Checked without a wait: when `kill` returns, the entry must already be gone.
    EXPECT_FALSE(in_table());
    EXPECT_FALSE(active());
    auto final = final_message();
    ASSERT_TRUE(final);
    // A stopped turn still ends with exactly one kind of final message, the error with the Stop's
    // sentence, so the page does not wait for a result.
    EXPECT_EQ(*final, (json { { "type", "brenvolt_error" }, { "message", "Cursor Agent stopped." } }));
    // The system may take a moment to end the processes, so they get up to about 3 s before the
    // checks below.
    for (int i = 0; i < 300 && (tavrin_test::process_alive(child) || tavrin_test::process_alive(agent)); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(tavrin_test::process_alive(child));
    EXPECT_FALSE(tavrin_test::process_alive(agent));
    record_fixture("stopped", "fake", started);

    // A thread with nothing running: nothing to do.
    EXPECT_TRUE(kill(std::nullopt, std::nullopt, "thread-idle"));
}

TEST_F(CursorTurnCommandTest, a_stop_during_a_slow_start_cancels_it_and_leaves_no_agent)
{
    // Five seconds for the first answer keep the start in its set-up while the test acts on it.
    scenario({ { { "on", "initialize" }, { "delay_ms", 5'000 } } });
    auto opts = options();
    opts.start_request_id = "slow-request";
    auto later = start_later(opts);
    // One written line means "initialize" went out: the agent runs and has no session yet.
    ASSERT_TRUE(wait_written(1));
    auto record = state_of();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->phase, "starting");
    EXPECT_EQ(record->start_request_id, "slow-request");
    int agent = logged("pid")[0].get<int>();

    // A request id that is not this start's must leave the start alone, which the next Stop then
    // proves by finding it.
    auto refused = kill(std::nullopt, std::string("another-request"));
    ASSERT_FALSE(refused);
    // Names the start by its request id, since the turn id is returned by a start that has not
    // come back yet.
    auto stopped = kill(std::nullopt, std::string("slow-request"));
    ASSERT_TRUE(stopped) << stopped.error();
    auto started = later.get();
    ASSERT_FALSE(started);
    // Only the marker is compared: what matters is that the page learns the prompt was not sent.
    EXPECT_TRUE(started.error().starts_with(not_dispatched)) << started.error();
    EXPECT_FALSE(in_table());
    // No polling here: the agent has to be dead by the time the cancelled start has returned.
    EXPECT_FALSE(tavrin_test::process_alive(agent));
    // A cancelled start leaves a finished record behind, so the thread does not look as if it were
    // still stopping.
    EXPECT_EQ(state_of()->phase, "completed");
}

TEST_F(CursorTurnCommandTest, a_permission_is_answered_once_by_its_id_as_the_json_value_it_came_as)
{
    // The turn ends a second after the answer, so the second answer meets a running turn.
    scenario({ { { "on", "session/prompt" }, { "before", json::array({ text_chunk("Let me run it."), permission_request(0) }) }, { "await_answers", 1 },
        { "delay_ms", 1'000 }, { "after", json::array() }, { "result", { { "stopReason", "end_turn" } } } } });
    auto started = start_turn(options("Please run the tool"));
    ASSERT_TRUE(started) << started.error();
    auto asked = m_events.wait_for_type("permission_request");
    ASSERT_TRUE(asked);
    // The number 0 is a valid id that is easily mistaken for an absent one, and it must reach the
    // page as a number.
    EXPECT_EQ((*asked)["requestId"], json(0));
    EXPECT_EQ((*asked)["params"]["toolCall"]["rawInput"]["command"], "echo hi");

    // The wrong id is refused and must leave the request open, or the correct answer that follows
    // would be refused as well.
    auto as_text = respond(json("0"), json::object());
    ASSERT_FALSE(as_text);
    EXPECT_EQ(as_text.error(), "Cursor is no longer waiting for that request");
    json allow { { "outcome", { { "outcome", "selected" }, { "optionId", "allow-once" } } } };
    ASSERT_TRUE(respond(json(0), allow));
    // The first answer used the request up. A second one must not reach the agent, which the count
    // of results in its log confirms.
    auto again = respond(json(0), allow);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Cursor is no longer waiting for that request");

    auto final = final_message();
    ASSERT_TRUE(final);
    EXPECT_EQ((*final)["type"], "result");
    auto lines = written();
    // Of the lines the core wrote, just answers have a `result`; its own requests have a `method`.
    auto answer = std::find_if(lines.begin(), lines.end(), [](const json& line) { return line.contains("result"); });
    ASSERT_NE(answer, lines.end());
    EXPECT_EQ(*answer, (json { { "jsonrpc", "2.0" }, { "id", 0 }, { "result", allow } }));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const json& line) { return line.contains("result"); }), 1);

    ASSERT_TRUE(wait_gone());
    // Once the process has left the table the error changes: there is no turn to answer, where
    // before there was a turn without that request.
    auto gone = respond(json(0), allow);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "Cursor is not currently running in this thread");
    record_fixture("permission", "fake", started);
}

TEST_F(CursorTurnCommandTest, an_interrupt_cancels_the_open_permissions_and_leaves_questions_to_the_page)
{
    auto early = interrupt();
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "Cursor is not currently running in this thread");

    // The agent ends the prompt after two answers, so the turn cannot finish until the permission
    // and the question are both settled.
    scenario({ { { "on", "session/prompt" }, { "before", json::array({ permission_request(5), question_request("q-1") }) }, { "await_answers", 2 },
        { "result", { { "stopReason", "cancelled" } } } } });
    auto started = start_turn(options());
    ASSERT_TRUE(started) << started.error();
    // The question is sent after the permission, so once it has arrived both are open and the
    // interrupt meets the two together.
    ASSERT_TRUE(m_events.wait_for_type("cursor_request"));
    ASSERT_TRUE(interrupt());

    // The interrupt has already answered the permission, so an answer from the page comes too
    // late.
    auto late = respond(json(5), json::object());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "Cursor is no longer waiting for that request");
    json answers { { "answers", json::array({ { { "questionId", "colour" }, { "selected", json::array({ "Blue" }) } } }) } };
    // The question is still open after the interrupt, and its answer goes through as usual.
    ASSERT_TRUE(respond(json("q-1"), answers));

    auto final = final_message();
    ASSERT_TRUE(final);
    // An interrupted turn ends as a normal result with the agent's own stop reason, while a Stop
    // ends it with an error.
    EXPECT_EQ(*final, (json { { "type", "result" }, { "result", { { "stopReason", "cancelled" } } } }));
    std::vector<json> sent;
    // Keeps the answers and the cancel notice and leaves out the set-up and prompt requests, whose
    // order is not in question here.
    for (const auto& line : written())
        if (!line.contains("method") || line["method"] == "session/cancel")
            sent.push_back(line);
    ASSERT_EQ(sent.size(), 3u);
    // The cancel notice goes first, then the open permission is answered as cancelled, then comes
    // the page's answer. The ids keep their types, the number 5 and the text "q-1".
    EXPECT_EQ(sent[0], (json { { "jsonrpc", "2.0" }, { "method", "session/cancel" }, { "params", { { "sessionId", "fake-session" } } } }));
    EXPECT_EQ(sent[1], (json { { "jsonrpc", "2.0" }, { "id", 5 }, { "result", { { "outcome", { { "outcome", "cancelled" } } } } } }));
    EXPECT_EQ(sent[2], (json { { "jsonrpc", "2.0" }, { "id", "q-1" }, { "result", answers } }));
}

TEST_F(CursorTurnCommandTest, an_interrupt_before_the_session_is_known_writes_nothing)
{
    // The delay keeps the turn without a session for long enough to try the interrupt.
    scenario({ { { "on", "initialize" }, { "delay_ms", 800 } } });
    auto later = start_later(options());
    ASSERT_TRUE(wait_written(1));
    // The agent can read "initialize" before its process is in the table. An interrupt in that gap
    // would be told that nothing is running, so the test waits, for at most about 1.5 s.
    for (int i = 0; i < 300 && !in_table(); ++i)
        std::this_thread::sleep_for(5ms);
    auto early = interrupt();
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "Cursor session is still starting");
    // The refused interrupt must not harm the start, which completes and runs its turn to the end.
    ASSERT_TRUE(later.get());
    ASSERT_TRUE(final_message());
    for (const auto& method : methods_written())
        EXPECT_NE(method, "session/cancel");
}

TEST_F(CursorTurnCommandTest, an_agent_exiting_mid_prompt_ends_the_turn_with_its_failure_and_no_exit_record)
{
    // The agent streams some text and then exits without answering the prompt.
    scenario({ { { "on", "session/prompt" }, { "before", json::array({ text_chunk("Starting") }) }, { "delay_ms", 100 }, { "exit", 3 } } });
    auto started = start_turn(options());
    ASSERT_TRUE(started) << started.error();
    auto final = final_message();
    ASSERT_TRUE(final);
    // The open prompt fails with the sentence about the exit, and that failure becomes the turn's
    // final message.
    EXPECT_EQ(*final, (json { { "type", "brenvolt_error" }, { "message", "Cursor Agent exited before completing the turn." } }));
    ASSERT_TRUE(wait_gone());
    // The final message has told the page already, so a separate exit record would report the same
    // end twice. During the set-up there is no final message, and there the record is sent.
    EXPECT_FALSE(m_events.wait_for_type("brenvolt_exit", 200ms));
    record_fixture("exit-mid-prompt", "fake", started);
}

/// Scenes the interface folds from fixtures: what real agents rarely or never send on demand.
TEST_F(CursorTurnCommandTest, recorded_scenes_of_the_fake_agent)
{
    // The later update carries the same `toolCallId`, which is what ties the tool's output to this
    // call.
    json tool_call = update({ { "sessionUpdate", "tool_call" }, { "toolCallId", "tool-1" }, { "title", "Run echo" }, { "kind", "execute" },
        { "status", "pending" }, { "rawInput", { { "command", "echo hi" } } } });
    json tool_done = update({ { "sessionUpdate", "tool_call_update" }, { "toolCallId", "tool-1" }, { "status", "completed" }, { "rawOutput", "hi\n" } });
    json thought = update({ { "sessionUpdate", "agent_thought_chunk" }, { "content", { { "type", "text" }, { "text", "Thinking it over." } } } });
    json plan = { { "jsonrpc", "2.0" }, { "id", "plan-1" }, { "method", "cursor/create_plan" },
        { "params", { { "name", "Tidy the project" }, { "overview", "Two steps" }, { "plan", "1. Look\n2. Tidy" } } } };
    // The two entries name their text differently, one as `content` and one as `title`, so the
    // fixture holds both forms.
    json todos = { { "jsonrpc", "2.0" }, { "method", "cursor/update_todos" },
        { "params", { { "todos", json::array({ { { "content", "Look" }, { "status", "completed" } }, { { "title", "Tidy" }, { "status", "completed" } } }) } } } };
    json plan_update = update({ { "sessionUpdate", "plan" },
        { "entries", json::array({ { { "content", "Look" }, { "status", "completed" }, { "priority", "high" } }, { { "content", "Tidy" }, { "status", "in_progress" }, { "priority", "medium" } } }) } });
    json usage = update({ { "sessionUpdate", "usage_update" }, { "used", 5300 }, { "size", 200000 }, { "cost", { { "amount", 0.01 }, { "currency", "USD" } } } });
    // The total is the sum of the parts: 5000 + 300 + 4000 + 0 = 9300.
    json result_usage { { "stopReason", "end_turn" },
        { "usage", { { "inputTokens", 5000 }, { "outputTokens", 300 }, { "cachedReadTokens", 4000 }, { "cachedWriteTokens", 0 }, { "totalTokens", 9300 } } } };

    // `rule` leaves out the method it applies to, which the loop adds. `answers` holds what the
    // test replies as the page, one for each question.
    struct Scene {
        const char* name;
        const char* prompt;
        json rule;
        std::vector<json> answers;
    };
    std::vector<Scene> scenes {
        { "text-tool-text", "TEXT_TOOL_TEXT",
            { { "before", json::array({ text_chunk("First I look."), tool_call, tool_done, text_chunk("It printed hi.") }) }, { "result", result_usage } }, {} },
        { "thoughts", "THOUGHTS", { { "before", json::array({ thought, text_chunk("Done thinking.") }) } }, {} },
        { "plan-then-todos", "PLAN", { { "before", json::array({ plan, plan_update, todos, text_chunk("Planned.") }) }, { "await_answers", 1 } }, {} },
        { "usage-then-result", "USAGE", { { "before", json::array({ text_chunk("Counted."), usage }) }, { "result", result_usage } }, {} },
        { "question", "QUESTION", { { "before", json::array({ question_request("q-1") }) }, { "await_answers", 1 }, { "after", json::array() } },
            { json { { "answers", json::array({ { { "questionId", "colour" }, { "selected", json::array({ "Blue" }) } } }) } } } },
    };
    for (auto& scene : scenes) {
        SCOPED_TRACE(scene.name);
        // The scenes share one thread and one recorder, so an older final message would end the
        // wait of the next scene at once. The agent's log is not cleared, because the check after
        // the loop looks through it.
        m_events.clear();
        auto rule = scene.rule;
        rule["on"] = "session/prompt";
        scenario({ rule });
        auto started = start_turn(options(scene.prompt));
        ASSERT_TRUE(started) << started.error();
        for (auto& answer : scene.answers) {
            // The wait returns the first matching message, which is enough as a scene with answers
            // asks one question.
            auto asked = m_events.wait_for_type("cursor_request");
            ASSERT_TRUE(asked);
            ASSERT_TRUE(respond((*asked)["requestId"], answer));
        }
        auto final = final_message();
        ASSERT_TRUE(final);
        EXPECT_EQ((*final)["type"], "result");
        // The next scene starts in the same thread and would be refused as busy while this process
        // is still in the table.
        ASSERT_TRUE(wait_gone());
        record_fixture(scene.name, "fake", started);
    }
    // The plan was accepted by the core itself.
    auto lines = written();
    // The test sent no reply in the plan's scene although its agent waited for one, so an answer
    // found here was written without the page. The null defaults let lines without an id or a
    // result pass by as no match.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const json& line) {
        return line.value("id", json()) == "plan-1" && line.value("result", json()) == json { { "accepted", true } };
    }));
}

}
}
