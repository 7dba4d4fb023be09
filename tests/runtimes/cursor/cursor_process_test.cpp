// The Cursor process, its transport and its readers against the fake agent.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "cursor_process_fixture.hpp"
#include "runtimes/cursor/cursor_launch.hpp"

namespace tavrin_vazi_lib::cursor {
namespace cursor_process_test {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tavrin_test::run_task;

// Runs the fake agent over real pipes and signals and checks what the process object writes, how
// it pairs answers with requests, which agent messages become events and how it ends. A test
// writes its scenario first, launches, marks the prompt as started or admitted where the case
// needs it, sends requests, and then reads the fake's log and the recorded events. request()
// blocks until the reply is there, while send() leaves the request running so the test can stop
// the agent or send something else meanwhile. Processes started through launch() are stopped in
// TearDown, also after a failed assertion.
class CursorProcessTest : public tavrin_test::CursorFakeTest {
protected:
    /// A request sent on the runtime; the future holds its reply.
    std::future<CursorReply> send(const std::shared_ptr<CursorProcess>& process, std::string method, json params = json::object())
    {
        // Spawning returns before the line is necessarily written. A test whose next step depends
        // on the agent having read it calls wait_written() first.
        return boost::asio::co_spawn(AsyncRuntime::shared().executor(), process->request(std::move(method), std::move(params)),
            boost::asio::use_future);
    }

    std::expected<void, std::string> stop(const std::shared_ptr<CursorProcess>& process)
    {
        auto stopping = process->stop();
        return run_task(std::move(stopping));
    }

    std::expected<void, std::string> cut_off(const std::shared_ptr<CursorProcess>& process)
    {
        auto cutting = process->cut_off();
        return run_task(std::move(cutting));
    }

    /// Waits (bounded) until the output reader saw the end of the output.
    bool wait_output_end(const std::shared_ptr<CursorProcess>& process, std::chrono::milliseconds limit = 10s)
    {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            // running is already false when a successful stop() returns, so it does not prove that
            // the reader is done. The closed prompt run is the second half of the condition.
            if (!process->running.load() && process->prompt_run.closed())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    static json text_of(const std::vector<json>& messages)
    {
        return json(messages);
    }
};

TEST_F(CursorProcessTest, the_agent_starts_as_acp_in_the_folder_with_the_applications_environment_and_no_color)
{
    // Set in the test's own environment before the launch, so the child can have it only by
    // inheritance.
    tavrin_test::ScopedEnv marker("CURSOR_TEST_MARKER", "kept");
    auto process = launch(turn_context());
    ASSERT_TRUE(process);
    // Launching writes nothing by itself: this request is the first line the agent reads, which is
    // why it carries id 1 below.
    auto answer = request(process, "initialize", cursor_initialize_params());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["protocolVersion"], 1);

    auto argv = logged("argv");
    ASSERT_EQ(argv.size(), 1u);
    EXPECT_EQ(argv[0], json::array({ tavrin_test::fake_cursor_agent, "acp" }));
    // A process reports its working directory with symbolic links resolved, so the expected path
    // is resolved too; the temporary folder may lie behind a link.
    EXPECT_EQ(logged("cwd").at(0), std::filesystem::canonical(m_project).string());
    auto env = logged("env").at(0);
    EXPECT_EQ(env["NO_COLOR"], "1");
    EXPECT_EQ(env["CURSOR_TEST_MARKER"], "kept");
    EXPECT_EQ(env["FAKE_CURSOR_ACP_LOG"], m_log.string());

    auto sent = written();
    ASSERT_EQ(sent.size(), 1u);
    // The whole object is compared, so an added, missing or renamed member in the handshake fails
    // here.
    EXPECT_EQ(sent[0],
        (json { { "jsonrpc", "2.0" }, { "id", 1 }, { "method", "initialize" },
            { "params",
                { { "protocolVersion", 1 },
                    { "clientCapabilities",
                        { { "fs", { { "readTextFile", false }, { "writeTextFile", false } } }, { "terminal", false },
                            { "_meta", { { "parameterizedModelPicker", true } } } } },
                    { "clientInfo", { { "name", "Tavrin Zedi" }, { "version", "1.31.5" } } } } } }));
    // An answered request must leave the table of pending ones.
    EXPECT_EQ(process->pending_request_count(), 0u);
}

TEST_F(CursorProcessTest, two_requests_at_once_get_ids_one_and_two_and_each_its_own_answer_in_any_order)
{
    // The 300 ms delay makes the answer to the second request arrive before the first one's, so
    // pairing answers by arrival order would swap the two results.
    scenario({ { { "on", "first" }, { "delay_ms", 300 }, { "result", { { "which", "first" } } } },
        { { "on", "second" }, { "result", { { "which", "second" } } } } });
    auto process = launch(turn_context());
    ASSERT_TRUE(process);
    auto first = send(process, "first");
    // Without this wait the two spawned requests could race for id 1, and the id checks at the end
    // would depend on the scheduler.
    ASSERT_TRUE(wait_written(1));
    auto second = send(process, "second");
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    // value() throws when the reply is an error, which fails the test. get() uses the future up,
    // so each is read once.
    EXPECT_EQ(first.get().value()["which"], "first");
    EXPECT_EQ(second.get().value()["which"], "second");
    auto sent = written();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["id"], 1);
    EXPECT_EQ(sent[1]["id"], 2);
}

TEST_F(CursorProcessTest, an_unanswered_request_times_out_naming_its_method_and_a_late_answer_is_ignored)
{
    // The fake keeps the answer to `slow` until `quick` comes, whatever the machine's pace; the
    // limit, which `quick` is held to as well, only has to pass once.
    m_state->timeouts.request_answer = 5s;
    scenario({ { { "on", "slow" }, { "hold", true } }, { { "on", "quick" }, { "release_held", true }, { "result", { { "ok", true } } } } });
    auto process = launch(turn_context());
    ASSERT_TRUE(process);
    auto slow = request(process, "slow", json::object());
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "Cursor Agent timed out during `slow`");
    // The late answer to request 1 arrives first and completes nothing.
    auto quick = request(process, "quick", json::object());
    // If the late answer were handed to whichever request is waiting, quick would get the wrong
    // result and the `ok` check would fail.
    ASSERT_TRUE(quick) << quick.error();
    EXPECT_EQ((*quick)["ok"], true);
    // A timeout gives up on one request; the agent itself is left running and usable.
    EXPECT_TRUE(process->running.load());
}

// The application puts TAVRIN_DELIVERY_UNCERTAIN in front of its own errors, as the test of a
// write to a gone agent shows. The same word coming from an agent must not pass for ours, so both
// markers are replaced by plain wording, also when they stand in one message.
TEST_F(CursorProcessTest, agent_errors_answer_their_message_with_our_markers_reworded)
{
    scenario({ { { "on", "marked" }, { "error", { { "code", -32603 }, { "message", "TAVRIN_NOT_DISPATCHED: TAVRIN_DELIVERY_UNCERTAIN: no" } } } },
        { { "on", "bare" }, { "error", { { "code", -32603 } } } },
        { { "on", "textual" }, { "error", "boom" } } });
    auto process = launch(turn_context());
    ASSERT_TRUE(process);
    EXPECT_EQ(request(process, "marked", json::object()).error(),
        "Provider reported not-dispatched: Provider reported delivery-uncertain: no");
    // An error without a message, and below it an error that is not an object at all, both fall
    // back to this fixed sentence.
    EXPECT_EQ(request(process, "bare", json::object()).error(), "Cursor Agent request failed");
    EXPECT_EQ(request(process, "textual", json::object()).error(), "Cursor Agent request failed");
}

TEST_F(CursorProcessTest, agent_requests_are_answered_refused_or_shown_to_the_page)
{
    // The lasting permission stands second, so choosing `always` shows a preference by kind and
    // not simply the first option.
    json permission_params = { { "sessionId", "s" },
        { "options", { { { "kind", "allow_once" }, { "optionId", "once" } }, { { "kind", "allow_always" }, { "optionId", "always" } } } } };
    // Five messages precede the prompt's answer. Three are answered without the page, which is the
    // number the fake waits for; the question waits for the user, and the last has no id and so
    // expects no answer. Ids are numbers and strings, 0 among them, and each answer must return
    // its id unchanged.
    scenario({ { { "on", "session/prompt" }, { "await_answers", 3 },
        { "before",
            { { { "jsonrpc", "2.0" }, { "id", 0 }, { "method", "session/request_permission" }, { "params", permission_params } },
                { { "jsonrpc", "2.0" }, { "id", "file-1" }, { "method", "fs/read_text_file" }, { "params", { { "path", "/etc/hosts" } } } },
                { { "jsonrpc", "2.0" }, { "id", 9 }, { "method", "cursor/create_plan" }, { "params", { { "plan", "p" } } } },
                { { "jsonrpc", "2.0" }, { "id", "q-1" }, { "method", "cursor/ask_question" }, { "params", { { "question", "Which?" } } } },
                { { "jsonrpc", "2.0" }, { "method", "cursor/custom_note" }, { "params", { { "n", 1 } } } } } } } });
    auto process = launch(turn_context("full", true));
    ASSERT_TRUE(process);
    process->prompt_started.store(true);
    auto prompt = request(process, "session/prompt", json { { "sessionId", "s" }, { "prompt", json::array() } });
    ASSERT_TRUE(prompt) << prompt.error();

    auto sent = written();
    // The prompt itself plus three answers. A fourth answer would mean that the question was
    // settled without the page.
    ASSERT_EQ(sent.size(), 4u) << json(sent).dump();
    EXPECT_EQ(sent[1], (json { { "jsonrpc", "2.0" }, { "id", 0 }, { "result", { { "outcome", { { "outcome", "selected" }, { "optionId", "always" } } } } } }));
    EXPECT_EQ(sent[2],
        (json { { "jsonrpc", "2.0" }, { "id", "file-1" },
            { "error", { { "code", -32601 }, { "message", "Tavrin Zedi does not support Cursor request `fs/read_text_file` yet" } } } }));
    EXPECT_EQ(sent[3], (json { { "jsonrpc", "2.0" }, { "id", 9 }, { "result", { { "accepted", true } } } }));

    auto messages = m_events.messages();
    std::vector<std::string> kinds;
    for (const auto& message : messages)
        kinds.push_back(message.value("type", "") + ":" + message.value("method", ""));
    // The plan is both accepted and shown. The permission and the file request were settled here
    // and leave no trace on the page.
    EXPECT_EQ(kinds, (std::vector<std::string> { "notification:cursor/create_plan", "cursor_request:cursor/ask_question", "notification:cursor/custom_note" }));
    EXPECT_EQ(messages[1]["requestId"], "q-1");
    EXPECT_EQ(messages[1]["params"]["question"], "Which?");
    // Only the question is recorded as waiting for the page. Request 0 was answered on the spot,
    // so there is nothing to take for it.
    EXPECT_TRUE(process->take_page_answer(json("q-1")));
    EXPECT_FALSE(process->take_page_answer(json(0)));
}

TEST_F(CursorProcessTest, an_unattended_turn_refuses_questions_and_shows_the_page_nothing)
{
    // Nobody is there to ask, so both requests need an answer from the application itself;
    // otherwise the prompt would stay open, since the fake waits for two answers.
    scenario({ { { "on", "session/prompt" }, { "await_answers", 2 },
        { "before",
            { { { "jsonrpc", "2.0" }, { "id", 4 }, { "method", "cursor/ask_question" }, { "params", { { "question", "Which?" } } } },
                { { "jsonrpc", "2.0" }, { "id", 5 }, { "method", "session/request_permission" },
                    { "params", { { "options", { { { "kind", "allow_once" }, { "optionId", "yes" } }, { { "kind", "reject_once" }, { "optionId", "no" } } } } } } } } } } });
    auto process = launch(turn_context("ask", false));
    ASSERT_TRUE(process);
    process->prompt_started.store(true);
    ASSERT_TRUE(request(process, "session/prompt", json::object()));
    auto sent = written();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1]["error"], (json { { "code", -32000 }, { "message", "This unattended workflow cannot answer user questions. Run it manually." } }));
    // Permission `ask` without a user picks the rejecting option, although the allowing one comes
    // first.
    EXPECT_EQ(sent[2]["result"]["outcome"]["optionId"], "no");
    EXPECT_TRUE(m_events.messages().empty()) << json(m_events.messages()).dump();
}

TEST_F(CursorProcessTest, an_ask_turn_shows_permission_requests_to_the_page_and_records_them)
{
    // The request comes without params, and the event below must still carry an empty object. The
    // prompt does not wait for answers here, because the application sends none until the page
    // decides.
    scenario({ { { "on", "session/prompt" },
        { "before", { { { "jsonrpc", "2.0" }, { "id", 12 }, { "method", "session/request_permission" } } } } } });
    auto process = launch(turn_context("ask", true));
    ASSERT_TRUE(process);
    ASSERT_TRUE(request(process, "session/prompt", json::object()));
    auto shown = m_events.wait_for_type("permission_request");
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, (json { { "type", "permission_request" }, { "requestId", 12 }, { "params", json::object() } }));
    // The id is recorded as a number, as the agent sent it, and is found again in that form.
    EXPECT_TRUE(process->take_page_answer(json(12)));
}

TEST_F(CursorProcessTest, notifications_go_out_in_batches_of_128_in_order_and_the_rest_on_time)
{
    // 300 updates need at least three batches: two full ones hold 256 and leave 44.
    scenario({ { { "on", "session/prompt" }, { "updates", 300 } } });
    auto process = launch(turn_context());
    ASSERT_TRUE(process);
    process->prompt_started.store(true);
    ASSERT_TRUE(request(process, "session/prompt", json { { "sessionId", "s-1" } }));
    std::vector<std::size_t> sizes;
    std::vector<json> updates;
    // The events are read without waiting. The answer has to flush the open batch before the
    // request returns, or the last updates would be missing here.
    for (auto& [event, payload] : m_events.events()) {
        ASSERT_EQ(event, "cursor-events");
        sizes.push_back(payload.size());
        for (auto& record : payload) {
            // Thread and turn stand on each record inside the batch, not on the batch as a whole.
            EXPECT_EQ(record["threadId"], "thread-1");
            EXPECT_EQ(record["turnId"], "turn-1");
            updates.push_back(record["message"]);
        }
    }
    // At most 128 to a batch (the usual run is 128, 128 and the 44 the answer flushed);
    // a slow read may close one early on its 25 ms deadline.
    EXPECT_GE(sizes.size(), 3u);
    for (auto size : sizes)
        EXPECT_LE(size, 128u);
    ASSERT_EQ(updates.size(), 300u);
    for (std::size_t i = 0; i < updates.size(); ++i) {
        EXPECT_EQ(updates[i]["type"], "notification");
        EXPECT_EQ(updates[i]["method"], "session/update");
        // The running number in the text shows that nothing was lost, repeated or reordered where
        // one batch ends and the next begins.
        EXPECT_EQ(updates[i]["params"]["update"]["content"]["text"], fmt::format("chunk {}", i));
    }
}

TEST_F(CursorProcessTest, a_lone_notification_goes_out_on_time_without_a_flush)
{
    // The request stays silent, so no answer can flush the batch. The update can reach the page
    // only through the batch's own deadline.
    scenario({ { { "on", "go" }, { "silent", true },
        { "before", { { { "jsonrpc", "2.0" }, { "method", "session/update" }, { "params", { { "n", 1 } } } } } } } });
    auto process = launch(turn_context());
    ASSERT_TRUE(process);
    process->prompt_started.store(true);
    auto pending = send(process, "go");
    auto update = m_events.wait_for_type("notification", 5s);
    ASSERT_TRUE(update);
    EXPECT_EQ((*update)["params"]["n"], 1);
    // The silent request is still pending; stopping the agent is what completes it.
    ASSERT_TRUE(stop(process));
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pending.get().error(), "Cursor Agent stopped.");
}

TEST_F(CursorProcessTest, session_updates_before_the_first_prompt_and_notifications_outside_a_turn_are_dropped)
{
    json update = { { "jsonrpc", "2.0" }, { "method", "session/update" }, { "params", { { "replayed", true } } } };
    json other = { { "jsonrpc", "2.0" }, { "method", "cursor/other" }, { "params", { { "n", 2 } } } };
    // The same update is sent twice, once during the load and once during the prompt, so the
    // difference in outcome comes from prompt_started alone.
    scenario({ { { "on", "session/load" }, { "before", { update, other } } }, { { "on", "session/prompt" }, { "before", { update } } } });
    auto process = launch(turn_context());
    ASSERT_TRUE(process);
    ASSERT_TRUE(request(process, "session/load", json::object()));
    process->prompt_started.store(true);
    ASSERT_TRUE(request(process, "session/prompt", json::object()));
    auto messages = m_events.messages();
    // Two messages remain: `cursor/other` from the load, since just session updates are held back
    // before the first prompt, and the update sent during the prompt.
    ASSERT_EQ(messages.size(), 2u) << json(messages).dump();
    EXPECT_EQ(messages[0]["method"], "cursor/other");
    EXPECT_EQ(messages[1]["params"]["replayed"], true);

    // Without a turn nothing reaches the page, but requests are still refused.
    scenario({ { { "on", "list" }, { "before", { update, other, { { "jsonrpc", "2.0" }, { "id", 3 }, { "method", "terminal/create" } } } } } });
    // Events of the first process must not count against the one without a turn.
    m_events.clear();
    auto listing = launch(std::nullopt);
    ASSERT_TRUE(listing);
    ASSERT_TRUE(request(listing, "list", json::object()));
    EXPECT_TRUE(m_events.events().empty());
    bool refused = false;
    // The refusal is a line of its own and may be logged after the list request was answered, so
    // the log is polled for up to 500 times 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && !refused; ++i) {
        // `contains` has to come first: these lines are const, and operator[] on a const object
        // without the key is undefined behaviour.
        for (const auto& line : written())
            refused = refused || (line.contains("error") && line["id"] == 3 && line["error"]["code"] == -32601);
        if (!refused)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused);
}

TEST_F(CursorProcessTest, garbage_is_shown_as_unparseable_output_and_stderr_lines_are_relayed)
{
    scenario({ { { "on", "go" }, { "raw", { "not json {", "[1,2" } }, { "stderr", { "agent noise" } } } });
    auto process = launch(turn_context());
    ASSERT_TRUE(process);
    ASSERT_TRUE(request(process, "go", json::object()));
    // Standard error is a separate pipe with no fixed order against the answer on standard output,
    // so this line has to be waited for.
    ASSERT_TRUE(m_events.wait_for([](const json& m) { return m.value("line", "") == "agent noise"; }));
    auto messages = m_events.messages();
    // The lines are searched for instead of indexed, because the relayed noise may land before,
    // between or after them.
    EXPECT_NE(std::find(messages.begin(), messages.end(), json { { "type", "stderr" }, { "line", "Unparseable Cursor Agent output: not json {" } }),
        messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), json { { "type", "stderr" }, { "line", "Unparseable Cursor Agent output: [1,2" } }),
        messages.end());
}

TEST_F(CursorProcessTest, invalid_utf8_ends_the_output_and_fails_what_waits)
{
    // No answer will come, so the end of the output is what completes the request.
    scenario({ { { "on", "go" }, { "raw_hex", "7b22ff227d0a" }, { "silent", true } } });
    auto process = launch(turn_context());
    ASSERT_TRUE(process);
    auto reply = request(process, "go", json::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Cursor Agent exited before completing the turn.");
    ASSERT_TRUE(wait_output_end(process));
    // No prompt had been admitted: the page learns of the exit once.
    auto exit = m_events.wait_for_type("brenvolt_exit");
    ASSERT_TRUE(exit);
    EXPECT_EQ((*exit)["message"], "Cursor Agent exited before completing the turn.");
}

TEST_F(CursorProcessTest, an_over_cap_line_first_goes_out_as_a_stderr_message_then_the_output_ends)
{
    // Set before the launch, like the other limits in these tests. The fake pads its output with
    // 10,000 bytes, well over this cap.
    m_state->output_line_cap = 4'096;
    scenario({ { { "on", "go" }, { "pad_bytes", 10'000 } } });
    auto process = launch(turn_context());
    ASSERT_TRUE(process);
    auto reply = request(process, "go", json::object());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Cursor Agent exited before completing the turn.");
    auto messages = m_events.messages();
    ASSERT_FALSE(messages.empty());
    // The sentence names the configured cap, 4096, not the length of the line. Being the first
    // message matters: it tells the reason before anything about the exit.
    EXPECT_EQ(messages[0],
        (json { { "type", "stderr" },
            { "line", "The runtime wrote more than 4096 bytes without a line break; Tavrin Zedi stopped reading its output." } }));
}

TEST_F(CursorProcessTest, an_exit_during_a_prompt_fails_it_without_an_exit_message)
{
    scenario({ { { "on", "session/prompt" }, { "exit", 7 } } });
    auto process = launch(turn_context());
    ASSERT_TRUE(process);
    // Marks a prompt as under way. The failure then reaches its caller through the reply, and a
    // separate exit message would report it twice; in the invalid UTF-8 test no prompt was
    // admitted and the message does go out.
    ASSERT_TRUE(process->prompt_run.admit_primary());
    auto reply = request(process, "session/prompt", json::object());
    EXPECT_EQ(reply.error(), "Cursor Agent exited before completing the turn.");
    ASSERT_TRUE(wait_output_end(process));
    // An absence can only be observed by waiting: this pause and the bounded wait below give a
    // stray message about 200 ms to appear.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(m_events.wait_for_type("brenvolt_exit", 100ms));
    // The agent left by itself, so no stop may be recorded as requested.
    EXPECT_FALSE(process->stop_requested.load());
}

TEST_F(CursorProcessTest, a_stop_fails_pending_requests_confirms_the_exit_and_later_writes_are_refused)
{
    scenario({ { { "on", "session/prompt" }, { "silent", true } } });
    auto process = launch(turn_context());
    ASSERT_TRUE(process);
    auto prompt = send(process, "session/prompt");
    // The request must have reached the agent, so that the stop meets one that is really pending.
    ASSERT_TRUE(wait_written(1));
    ASSERT_TRUE(stop(process));
    ASSERT_EQ(prompt.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(prompt.get().error(), "Cursor Agent stopped.");
    EXPECT_FALSE(process->running.load());
    // A confirmed exit takes the stop request back. It stays set when the exit cannot be
    // confirmed, as the tests with a misbehaving child show.
    EXPECT_FALSE(process->stop_requested.load());
    EXPECT_EQ(request(process, "later", json::object()).error(), "This Cursor turn is no longer running");
    // After a stop the end of output emits nothing.
    ASSERT_TRUE(wait_output_end(process));
    EXPECT_TRUE(m_events.messages().empty());
    // Stopping again finds the child reaped and succeeds.
    EXPECT_TRUE(cut_off(process));
}

TEST_F(CursorProcessTest, a_cutoff_kills_the_agents_children_too)
{
    // The child would live for 60 seconds, far longer than the wait below, so its end has to come
    // from the cutoff.
    scenario({ { { "on", "go" }, { "spawn_child_ms", 60'000 } } });
    auto process = launch(turn_context());
    ASSERT_TRUE(process);
    ASSERT_TRUE(request(process, "go", json::object()));
    auto children = logged("child");
    ASSERT_EQ(children.size(), 1u);
    int child = children[0].get<int>();
    EXPECT_TRUE(tavrin_test::process_alive(child));
    ASSERT_TRUE(stop(process));
    // This process is the agent's child and not ours, so it cannot be waited for with waitpid. Its
    // pid is polled for up to 2 seconds instead.
    for (int i = 0; i < 200 && tavrin_test::process_alive(child); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(tavrin_test::process_alive(child));
}

TEST_F(CursorProcessTest, an_agent_that_stops_reading_fails_the_write_and_is_aborted)
{
    // Keeps the blocked write short; the limit has to be in place before the agent is launched.
    m_state->timeouts.write = 300ms;
    scenario({ { { "on", "go" }, { "stop_reading", true } } });
    auto process = launch(turn_context());
    ASSERT_TRUE(process);
    auto waiting = send(process, "go");
    // The fake stops reading once it has taken this line, so the next write is the one that gets
    // stuck.
    ASSERT_TRUE(wait_written(1));
    // More than any pipe holds.
    auto big = request(process, "big", json { { "padding", std::string(4u << 20, 'x') } });
    ASSERT_FALSE(big);
    // The writer gets the bare reason, while the other pending request gets it behind `Cursor
    // Agent input failed: `.
    EXPECT_EQ(big.error(), "Cursor Agent stopped reading its input");
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get().error(), "Cursor Agent input failed: Cursor Agent stopped reading its input");
    // Part of the big line may already be in the pipe, and a following line would run into it, so
    // the process cannot be used any further.
    EXPECT_FALSE(process->running.load());
}

TEST_F(CursorProcessTest, a_write_to_a_gone_agent_answers_the_receipt_as_uncertain)
{
    auto process = launch(turn_context());
    ASSERT_TRUE(process);
    // Its input closes: the fake ends, and the pipe breaks for the next write.
    ::kill(static_cast<pid_t>(*process->pid), SIGKILL);
    std::this_thread::sleep_for(200ms);
    // The receipt tells about the writing of the request, separately from the reply. The setter
    // moves into the request and the test keeps the reading end.
    auto [receipt, setter] = process::SharedOutcome<std::expected<void, std::string>>::make();
    auto sending = process->send_request("session/prompt", json::object(), std::nullopt, std::move(setter));
    auto reply = run_task(std::move(sending));
    ASSERT_FALSE(reply);
    auto written_receipt = run_task(receipt.wait_for(1s));
    ASSERT_TRUE(written_receipt);
    ASSERT_FALSE(*written_receipt);
    // Which branch runs depends on who notices the death first, the output reader or the write.
    // Both are correct, and in both the receipt must be settled with an error instead of staying
    // open.
    if (reply.error() == "This Cursor turn is no longer running") {
        // The reader saw the exit first; nothing was written.
        EXPECT_EQ(written_receipt->error(), "This Cursor turn is no longer running");
    } else {
        // The rest of the sentence is the system's own error text, so just the beginning is
        // compared. SetUp ignores SIGPIPE; without that the broken pipe would end the test
        // program.
        EXPECT_TRUE(reply.error().starts_with("Could not write to Cursor Agent: ")) << reply.error();
        EXPECT_EQ(written_receipt->error(), "TAVRIN_DELIVERY_UNCERTAIN: Cursor input may have been written: " + reply.error());
    }
}

TEST_F(CursorProcessTest, a_grandchild_holding_the_output_does_not_keep_the_reader_going)
{
    // The grandchild inherits the output and keeps it open for 30 seconds after the agent is gone,
    // so end of file alone would come far too late.
    scenario({ { { "on", "go" }, { "grandchild_ms", 30'000 } } });
    auto process = launch(turn_context());
    ASSERT_TRUE(process);
    auto started = std::chrono::steady_clock::now();
    auto reply = request(process, "go", json::object());
    EXPECT_EQ(reply.error(), "Cursor Agent exited before completing the turn.");
    EXPECT_TRUE(wait_output_end(process));
    // Half of the grandchild's 30 seconds: a reader that waited for the pipe to close could not
    // pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
}

TEST_F(CursorProcessTest, a_child_that_never_exits_leaves_the_cutoff_unconfirmed_until_it_is_reaped)
{
    auto process = launch(turn_context());
    ASSERT_TRUE(process);
    // Simulates a child whose exit is not seen, so the cutoff runs into its deadline, which SetUp
    // shortens to one second.
    process->child->set_misbehaviour(SharedChild::Misbehaviour::NeverExits);
    auto first = cut_off(process);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "Cursor process did not exit within the cutoff deadline.");
    // An unconfirmed cutoff must stay on record, because the process may still be running.
    EXPECT_TRUE(process->stop_requested.load());
    // The group signal was delivered, so the child found reaped afterwards is the one stopped.
    process->child->set_misbehaviour(SharedChild::Misbehaviour::None);
    auto second = cut_off(process);
    EXPECT_TRUE(second) << second.error();
    EXPECT_FALSE(process->stop_requested.load());
    // The second attempt confirmed the exit, so both the request and the remembered failure are
    // cleared.
    EXPECT_FALSE(process->unconfirmed_cutoff());
}

TEST_F(CursorProcessTest, a_child_that_cannot_be_asked_keeps_the_stop_requested)
{
    auto process = launch(turn_context());
    ASSERT_TRUE(process);
    // Here asking after the child's state fails, which is different from a child that is merely
    // still running: nothing can be said about it, so the cutoff must not report success.
    process->child->set_misbehaviour(SharedChild::Misbehaviour::TryWaitFails);
    auto outcome = cut_off(process);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Could not inspect the Cursor process before stopping it: Operation not permitted (os error 1)");
    EXPECT_TRUE(process->stop_requested.load());
    // The sentence returned to the caller is also kept on the process, so the reason can be read
    // later.
    EXPECT_EQ(process->unconfirmed_cutoff(), outcome.error());
    // TearDown stops this process once more and needs the child to answer normally by then.
    process->child->set_misbehaviour(SharedChild::Misbehaviour::None);
}

TEST_F(CursorProcessTest, a_start_request_id_is_stamped_on_every_event_and_turn_messages_need_a_turn)
{
    // Updates go out in batches, while the noise on standard error is a single event, so both
    // shapes of payload are covered.
    scenario({ { { "on", "session/prompt" }, { "updates", 3 }, { "stderr", { "noise" } } } });
    auto process = launch(turn_context(), "start-7");
    ASSERT_TRUE(process);
    process->prompt_started.store(true);
    ASSERT_TRUE(request(process, "session/prompt", json::object()));
    process->emit_turn_message(json { { "type", "x" } });
    ASSERT_TRUE(m_events.wait_for([](const json& m) { return m.value("line", "") == "noise"; }));
    std::size_t records = 0;
    // A batch is an array and carries the id on each record; any other event is one object that
    // carries it directly.
    for (auto& [event, payload] : m_events.events()) {
        if (event == "cursor-events") {
            for (auto& record : payload) {
                EXPECT_EQ(record["startRequestId"], "start-7");
                ++records;
            }
        } else {
            EXPECT_EQ(payload["startRequestId"], "start-7") << payload.dump();
        }
    }
    // Counting guards against a loop that checked nothing, for instance if the updates had gone
    // out one by one.
    EXPECT_EQ(records, 3u);

    // The number in the array is not an object and cannot hold a member, so it is passed over and
    // the object beside it is still stamped.
    json untouched = json::array({ 1, json { { "a", 1 } } });
    stamp_start_request_id("cursor-events", untouched, "s");
    EXPECT_EQ(untouched, json::array({ 1, json { { "a", 1 }, { "startRequestId", "s" } } }));
    json other = json::object();
    // An event with another name is left alone, even though its payload is an object that could
    // take the id.
    stamp_start_request_id("claude-event", other, "s");
    EXPECT_TRUE(other.empty());

    m_events.clear();
    auto listing = launch(std::nullopt);
    ASSERT_TRUE(listing);
    // The event needs a thread and a turn to belong to. This process was launched with neither, so
    // the message is dropped.
    listing->emit_turn_message(json { { "type", "x" } });
    EXPECT_TRUE(m_events.events().empty());
}

TEST_F(CursorProcessTest, a_missing_agent_or_one_that_cannot_start_is_refused_with_its_sentence)
{
    // The path exists but is a folder, so checking for existence alone would not refuse it.
    m_env.set("TAVRIN_VAZI_CURSOR_PATH", m_root.path().string());
    CursorLaunchRequest request { turn_context(), m_events.sink(), m_project, std::nullopt };
    // The request is passed without a move because the second half of the test uses it again.
    auto refused = run_task(launch_cursor_agent(*m_state, request));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "TAVRIN_VAZI_CURSOR_PATH does not point to a Cursor Agent executable.");

    auto text = m_root.path() / "not-executable";
    tavrin_test::write_file(text, "plain text");
    // start_cursor_agent takes the path directly, which gets past the check that refused the
    // folder and lets the start itself fail.
    auto failed = run_task(start_cursor_agent(*m_state, text, request));
    ASSERT_FALSE(failed);
    // The path is fixed by the test; what follows the colon is the system's reason and is left
    // open.
    EXPECT_TRUE(failed.error().starts_with(fmt::format("Could not start Cursor Agent at `{}`: ", text.string()))) << failed.error();
}

}
}
