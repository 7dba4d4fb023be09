/*
 * Runs the turn reader against a fake Claude Zedi process that plays scripted steps, and checks
 * what the page receives, which record is stored and what remains of the turn. run_turn does the
 * common work: it starts the fake, registers its turn, wires both sinks into one ordered list,
 * awaits the reader to its end and copies the outcome into a plain snapshot. expect_ended_with
 * then checks the ending that ordinary turns share, while the tests add their own order and
 * content checks. Hooks in the setup let a test change the turn before the reader starts or in the
 * middle of an event.
 */
#include "runtimes/claude/claude_turn_reader.hpp"

#include <csignal>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "fake_claude_fixture.hpp"
#include "support/async_support.hpp"

namespace tavrin_vazi_lib::claude_turn_reader_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tavrin_test::run_task;

// One sink call. For "claude-event" the payload is an object with the record under "message"; for
// "claude-events" it is an array of such objects, so code that indexes "message" directly must
// look at the event name first.
struct Sent {
    std::string event;
    json payload;
};

/// How a test turn is set up besides its scenario.
struct TurnSetup {
    // Besides being passed on, these flags choose the permission string in run_turn, where
    // full_access wins over read_only.
    bool full_access = false;
    bool interactive = true;
    bool read_only = false;
    // Lines handed over as already taken off the pipe; the reader must relay them before anything
    // it reads itself.
    std::vector<RuntimeLine> pre_read;
    /// Applied to the turn before its reader starts.
    std::function<void(ClaudeTurn&)> prepare;
    /// Called with every event the page gets, on the reader's task.
    std::function<void(ClaudeTurn&, const Sent&)> on_sent;
    /// Kill and reap the process behind the handle's back before the reader starts.
    bool reap_behind_the_handle = false;
    ClaudeTimeouts timeouts = short_timeouts();
    /// The output line cap (the application's is 64 MiB).
    std::size_t max_line_bytes = 65'536;

    // Shortens just the waits that these tests sit through; the members not set, such as cutoff,
    // keep their own defaults. The 200 ms idle check lets an exit be noticed quickly when the
    // output pipe stays open.
    static ClaudeTimeouts short_timeouts()
    {
        ClaudeTimeouts timeouts;
        timeouts.output_idle_check = 200ms;
        timeouts.exit_wait = 2000ms;
        timeouts.exit_wait_after_result = 2000ms;
        return timeouts;
    }
};

// A snapshot taken after the reader has returned, so tests can check it without locks. running
// starts as true and the receipt as empty, so a value that was never filled in fails
// expect_ended_with.
struct TurnRun {
    std::vector<Sent> sent;
    /// Every message the page got, batched or single, in order.
    std::vector<json> messages;
    std::optional<json> receipt;
    bool still_registered = false;
    bool running = true;
    bool cutoff_unconfirmed = false;
    std::optional<std::string> cutoff_error;
    std::set<std::string> pending_control_requests;
    std::vector<json> stdin_lines;

    /// The messages the page got as single events.
    std::vector<json> singles() const
    {
        std::vector<json> found;
        for (const auto& sent : sent)
            if (sent.event == "claude-event")
                found.push_back(sent.payload["message"]);
        return found;
    }
    // Needs at least one event, the last of them a single one: back() on an empty list is
    // undefined, and a batch is an array that can't be indexed by "message". Check sent before
    // calling it.
    const json& final_record() const { return sent.back().payload["message"]; }
};

json stream_delta(int n)
{
    return { { "type", "stream_event" }, { "event", { { "type", "content_block_delta" }, { "n", n } } } };
}

// stop_reason decides what the message is worth at the end: "end_turn" makes it a final answer
// that can stand in for a lost result, "tool_use" does not.
json assistant(const std::string& id, const std::string& text, const std::string& stop_reason)
{
    json content = json::array({ { { "type", "text" }, { "text", text } } });
    return { { "type", "assistant" }, { "message", { { "id", id }, { "content", content }, { "stop_reason", stop_reason } } } };
}

// Carries the members the reader asks of a result; without session_id, for instance, it is
// dropped. It has no uuid, so a test that compares a held result must set one or take over the
// generated one.
json result(const std::string& text)
{
    return { { "type", "result" }, { "subtype", "success" }, { "is_error", false }, { "num_turns", 2 }, { "result", text },
        { "session_id", "5f0c3b7e-2a41-4c51-9d0e-7b1f2a9c3d10" } };
}

json print(json message)
{
    return { { "print", std::move(message) } };
}

json lifecycle(const std::string& uuid, const std::string& state)
{
    return { { "type", "command_lifecycle" }, { "command_uuid", uuid }, { "state", state } };
}

// The input is fixed because an allowing answer has to send it back unchanged as updatedInput.
json tool_request(const std::string& id, const std::string& tool)
{
    return { { "type", "control_request" }, { "request_id", id },
        { "request", { { "subtype", "can_use_tool" }, { "tool_name", tool }, { "input", { { "file_path", "/tmp/x" } } } } } };
}

// Registers an outstanding steer under the id that the lifecycle lines name. While it is
// unsettled, the reader holds a result back instead of ending the turn with it.
void track_one_steer(ClaudeTurn& turn)
{
    std::lock_guard lock(turn.progress.mutex);
    turn.progress.steering_commands["steer-1"] = false;
}

// Plays one scenario from start to end and returns the snapshot. The steps after the reader's
// return have an order: the state is copied first, the fake is cut off next, and its input log is
// read last.
TurnRun run_turn(const std::vector<json>& scenario, TurnSetup setup = {})
{
    tavrin_test::TempDir folder;
    // A lambda coroutine finds its captures in the closure object, not in its own frame. This
    // works because the temporary closure lives until run_task has returned the result; storing
    // the awaitable for later would leave the references dangling.
    return run_task([&]() -> asio::awaitable<TurnRun> {
        auto fake = co_await tavrin_test::start_fake_claude(folder.path(), scenario, setup.timeouts.cutoff, setup.max_line_bytes);
        if (setup.prepare)
            setup.prepare(*fake.turn);
        // Collecting the exit status here leaves none for the turn's own wait, which is how a test
        // gets an exit that can't be confirmed.
        if (setup.reap_behind_the_handle) {
            ::kill(static_cast<pid_t>(*fake.turn->pid), SIGKILL);
            int status = 0;
            ::waitpid(static_cast<pid_t>(*fake.turn->pid), &status, 0);
        }
        auto state = std::make_shared<ClaudeState>();
        state->timeouts = setup.timeouts;
        {
            // The block ends the registry lock before the reader runs, since the reader has to
            // take the entry out again when the turn ends.
            auto turns = co_await state->turns.lock();
            (*turns)["thread"] = fake.turn;
        }
        TurnRun run;
        std::mutex sent_mutex;
        auto turn = fake.turn;
        ClaudeTurnReaderInput input;
        // The sinks refer to locals of this coroutine, so the reader must be awaited to its end
        // before those go away.
        input.sink = [&run, &sent_mutex, &setup, turn](std::string_view event, json payload) {
            Sent sent { std::string(event), std::move(payload) };
            // The hook runs before the event is recorded and outside sent_mutex, while the reader
            // is still inside its sink call. A state change made here is therefore in place before
            // the reader goes on.
            if (setup.on_sent)
                setup.on_sent(*turn, sent);
            std::lock_guard lock(sent_mutex);
            run.sent.push_back(std::move(sent));
        };
        // As the application wires it: batches arrive as text, which must be JSON.
        input.text_sink = [&run, &sent_mutex](std::string_view event, std::string payload) {
            // parse throws on text that isn't JSON. Text batches don't pass through on_sent, so
            // hooks see only what arrives through the other sink.
            Sent sent { std::string(event), json::parse(payload) };
            std::lock_guard lock(sent_mutex);
            run.sent.push_back(std::move(sent));
        };
        input.reader = std::move(fake.reader);
        input.pre_read = setup.pre_read;
        input.thread_id = "thread";
        input.turn_id = fake.turn->turn_id;
        input.boundary.command_id = "prompt-uuid";
        // The prompt counts as already started, so the scenarios need no lifecycle line for it.
        input.boundary.started = true;
        input.permission = setup.full_access ? "full" : setup.read_only ? "read-only" : "ask";
        input.turn = fake.turn;
        input.stderr_tail = make_claude_stderr_tail();
        // Standard error is drained by its own task while the reader follows the output; the tail
        // it gathers can become the message of the exit record.
        input.stderr_reader = SpawnedTask::spawn(
            co_await asio::this_coro::executor, claude_stderr_reader(std::move(*fake.standard_error), input.stderr_tail));
        input.state = state;
        input.full_access = setup.full_access;
        input.interactive = setup.interactive;
        input.read_only = setup.read_only;
        co_await run_claude_turn_reader(std::move(input));

        // Flattens single events and batches into one list in arrival order, so tests can check
        // the order without knowing where batches were cut.
        for (const auto& sent : run.sent) {
            if (sent.event == "claude-event")
                run.messages.push_back(sent.payload["message"]);
            else
                for (const auto& record : sent.payload)
                    run.messages.push_back(record["message"]);
        }
        run.receipt = state->receipts.get("thread", fake.turn->turn_id);
        {
            auto turns = co_await state->turns.lock();
            run.still_registered = turns->contains("thread");
        }
        run.running = fake.turn->running->load();
        run.cutoff_unconfirmed = fake.turn->cutoff_unconfirmed.load();
        run.cutoff_error = fake.turn->cutoff_error();
        {
            auto pending = co_await fake.turn->pending_control_requests.lock();
            run.pending_control_requests = *pending;
        }
        // Clean-up for a fake that may still be running. It comes after the copies above, so it
        // can't alter what the tests see, and it is left out where the exit could not be
        // confirmed.
        if (!run.cutoff_unconfirmed)
            (void)co_await fake.turn->cut_off();
        for (auto& line : fake.logged("stdin"))
            run.stdin_lines.push_back(json::parse(line.get<std::string>()));
        co_return run;
    }());
}

/// The turn ended with `final` as its one final record: emitted last, stored, registry freed.
void expect_ended_with(const TurnRun& run, const json& final)
{
    // An ASSERT in a helper leaves only the helper, not the calling test. Tests that go on to
    // index the messages therefore assert the count themselves.
    ASSERT_FALSE(run.sent.empty());
    EXPECT_EQ(run.sent.back().event, "claude-event");
    EXPECT_EQ(run.final_record(), final);
    EXPECT_EQ(run.receipt, final);
    EXPECT_FALSE(run.still_registered);
    EXPECT_FALSE(run.running);
    EXPECT_FALSE(run.cutoff_unconfirmed);
    // Counts the three kinds of record that can end a turn. A held result goes out as
    // "brenvolt_intermediate_result" and so doesn't count as a second ending.
    int finals = 0;
    for (const auto& message : run.singles()) {
        auto type = message.value("type", "");
        finals += type == "result" || type == "brenvolt_exit" || type == "brenvolt_cutoff_uncertain";
    }
    EXPECT_EQ(finals, 1);
}

TEST(ClaudeTurnReader, a_normal_turn_relays_in_order_and_ends_with_its_result)
{
    json init = { { "type", "system" }, { "subtype", "init" } };
    // 130 deltas are two more than a batch may hold, so they can't all arrive in one.
    json burst = { { "burst", { { "count", 130 }, { "line", stream_delta(0) } } } };
    json answer = assistant("m1", "Done.", "end_turn");
    // The blank result text matters: it makes the reader add the last answer's text beside its id.
    // With a text such as "done", a later test expects the id alone.
    json final = result("  ");
    TurnSetup setup;
    setup.pre_read = { RuntimeLine { RuntimeLine::Kind::Line, init.dump() } };
    auto run = run_turn({ burst, print(answer), print(final) }, setup);

    json expected_final = final;
    expected_final["brenvolt_terminal_assistant_id"] = "m1";
    expected_final["brenvolt_terminal_assistant_text"] = "Done.";
    expect_ended_with(run, expected_final);
    // The line read ahead first, then every delta (in batches of at most 128) before the
    // assistant message, then the result.
    ASSERT_EQ(run.messages.size(), 133u);
    // The 133 messages are the init line at 0, the deltas at 1 to 130, the answer at 131 and the
    // result at 132.
    EXPECT_EQ(run.messages.front(), init);
    for (std::size_t i = 1; i <= 130; ++i)
        EXPECT_EQ(run.messages[i], stream_delta(0));
    EXPECT_EQ(run.messages[131], answer);
    for (const auto& sent : run.sent) {
        if (sent.event == "claude-events") {
            EXPECT_LE(sent.payload.size(), 128u);
        }
    }
    EXPECT_EQ(run.sent.front().payload["threadId"], "thread");
    // Claude Zedi got nothing to answer; its input was closed at the result, so it exited.
    EXPECT_TRUE(run.stdin_lines.empty());
}

TEST(ClaudeTurnReader, a_result_waits_for_the_steer_then_the_next_result_ends_the_turn)
{
    TurnSetup setup;
    setup.prepare = track_one_steer;
    json first = result("first");
    first["uuid"] = "result-1";
    json second = result("second");
    // The first result arrives while steer-1 is outstanding, so it is held and shown as
    // intermediate. "started" means more work follows, which gives up the held result, and once
    // the steer has completed the second result ends the turn.
    auto run = run_turn({ print(first), print(lifecycle("steer-1", "started")), print(lifecycle("steer-1", "completed")),
                            print(second) },
        setup);

    expect_ended_with(run, second);
    ASSERT_EQ(run.singles().size(), 4u);
    // Only the type changes on the way to the page; the uuid that was already there is kept.
    json intermediate = first;
    intermediate["type"] = "brenvolt_intermediate_result";
    EXPECT_EQ(run.singles()[0], intermediate);
}

TEST(ClaudeTurnReader, a_held_result_is_released_five_quiet_seconds_after_the_steer_settled)
{
    TurnSetup setup;
    setup.prepare = track_one_steer;
    // "completed" settles the steer without resuming work: the held result stays held
    // until its quiet time has passed, then Claude Zedi's input is closed. It counts only
    // when Claude Zedi then exits cleanly.
    std::vector<json> settled = { print(result("all done")), print(lifecycle("steer-1", "completed")), { { "await", "eof" } } };
    // The same scenario with both exit codes: after 0 the held result becomes the final record,
    // after 3 an exit record takes its place.
    for (int exit_code : { 0, 3 }) {
        SCOPED_TRACE(exit_code);
        auto scenario = settled;
        scenario.push_back({ { "exit", exit_code } });
        auto run = run_turn(scenario, setup);

        ASSERT_EQ(run.singles().size(), 3u);
        auto intermediate = run.singles()[0];
        // A held result without a uuid is given one, 36 characters long in the usual text form.
        // The final record must carry the same one, which ties it to the intermediate record
        // already sent.
        EXPECT_EQ(intermediate["type"], "brenvolt_intermediate_result");
        ASSERT_TRUE(intermediate["uuid"].is_string());
        EXPECT_EQ(intermediate["uuid"].get<std::string>().size(), 36u);
        json expected = result("all done");
        expected["uuid"] = intermediate["uuid"];
        if (exit_code != 0)
            expected = { { "type", "brenvolt_exit" }, { "message", "Claude Zedi exited before completing the turn." }, { "vazi", exit_code } };
        expect_ended_with(run, expected);
    }
}

TEST(ClaudeTurnReader, a_result_still_held_at_a_clean_exit_counts_only_when_nothing_is_pending)
{
    TurnSetup setup;
    setup.prepare = track_one_steer;
    json held = result("all done");
    held["uuid"] = "result-1";
    // Claude Zedi exits by itself here, without waiting for its input to close. The steer has
    // settled and the code is 0, so the held result counts unchanged.
    auto settled = run_turn({ print(held), print(lifecycle("steer-1", "completed")), { { "exit", 0 } } }, setup);
    expect_ended_with(settled, held);

    // Without the "completed" line the steer is still pending, so even exit code 0 doesn't make
    // the held result count.
    auto pending = run_turn({ print(held), { { "exit", 0 } } }, setup);
    json expected = { { "type", "brenvolt_exit" }, { "message", "Claude Zedi exited before completing the turn." }, { "vazi", 0 } };
    expect_ended_with(pending, expected);
}

TEST(ClaudeTurnReader, an_interrupt_while_a_result_is_held_ends_with_the_stopped_sentence)
{
    TurnSetup setup;
    setup.prepare = track_one_steer;
    // The intermediate record is the sign that the result is being held, so the interrupt lands
    // exactly in that state. The hook locks progress.mutex, which means the reader must not hold
    // that mutex while it calls the sink.
    setup.on_sent = [](ClaudeTurn& turn, const Sent& sent) {
        if (sent.payload["message"].value("type", "") == "brenvolt_intermediate_result") {
            std::lock_guard lock(turn.progress.mutex);
            turn.progress.interrupt_requested = true;
        }
    };
    auto run = run_turn({ print(result("partial")) }, setup);

    // The exit code is 0, yet the held result is given up: the interrupt came while the steer was
    // pending, and the message says so instead of using the general exit sentence.
    json expected = { { "type", "brenvolt_exit" }, { "message", "Claude was stopped before its pending work completed." }, { "vazi", 0 } };
    expect_ended_with(run, expected);
}

TEST(ClaudeTurnReader, an_interrupt_answered_while_its_request_is_still_being_written_keeps_the_result)
{
    // The interrupt command holds the input lock while it writes; Claude Zedi may answer
    // before the write has let go. The result is held only until the writer is done, then
    // ends the turn as it would have without the writer.
    TurnSetup setup;
    // Holds the input lock across two hooks: prepare takes it and on_sent lets it go. The shared
    // pointer gives both lambdas the same optional, and resetting that optional is what releases
    // the lock.
    auto writer = std::make_shared<std::optional<process::AsyncLocked<std::optional<ClaudeTurn::Pipe>>::Access>>();
    setup.prepare = [writer](ClaudeTurn& turn) {
        {
            std::lock_guard lock(turn.progress.mutex);
            turn.progress.interrupt_requested = true;
        }
        *writer = turn.input.try_lock();
        ASSERT_TRUE(writer->has_value());
    };
    // Released only once the intermediate record shows that the reader has held the result; an
    // earlier release would miss the overlap under test.
    setup.on_sent = [writer](ClaudeTurn&, const Sent& sent) {
        if (sent.payload["message"].value("type", "") == "brenvolt_intermediate_result")
            writer->reset();
    };
    json stopped = { { "type", "result" }, { "subtype", "error_during_execution" }, { "is_error", true }, { "num_turns", 1 },
        { "session_id", "5f0c3b7e-2a41-4c51-9d0e-7b1f2a9c3d10" } };
    // The fake waits for its input to close, so the turn gets to its end only if the reader closes
    // the input after the writer has let go.
    auto run = run_turn({ print(stopped), { { "await", "eof" } } }, setup);

    ASSERT_FALSE(run.singles().empty());
    ASSERT_EQ(run.singles()[0]["type"], "brenvolt_intermediate_result");
    stopped["uuid"] = run.singles()[0]["uuid"];
    expect_ended_with(run, stopped);
}

TEST(ClaudeTurnReader, an_end_turn_answer_and_a_clean_exit_without_result_give_a_synthesised_result)
{
    // Two final answers and no result: the later one, m2, supplies the id and text. The result
    // member itself stays empty, and the recovered flag marks the record as made by the reader.
    auto run = run_turn({ print(assistant("m1", "Half", "end_turn")), print(assistant("m2", "All of it.", "end_turn")), { { "exit", 0 } } });
    json expected = { { "type", "result" }, { "subtype", "success" }, { "is_error", false }, { "num_turns", 1 }, { "result", "" },
        { "brenvolt_recovered_from_assistant_end_turn", true }, { "brenvolt_terminal_assistant_id", "m2" },
        { "brenvolt_terminal_assistant_text", "All of it." } };
    expect_ended_with(run, expected);
}

TEST(ClaudeTurnReader, only_a_new_message_stream_after_the_answer_takes_the_answer_back)
{
    json synthesised = { { "type", "result" }, { "subtype", "success" }, { "is_error", false }, { "num_turns", 1 }, { "result", "" },
        { "brenvolt_recovered_from_assistant_end_turn", true }, { "brenvolt_terminal_assistant_id", "m1" },
        { "brenvolt_terminal_assistant_text", "Done." } };
    json no_answer = { { "type", "brenvolt_exit" }, { "message", "Claude Zedi exited before completing the turn." }, { "vazi", 0 } };
    // The line is kept as raw text because a JSON object can't hold the same key twice, which two
    // of the cases need.
    struct Case {
        const char* name;
        std::string line;
        json expected;
    };
    const std::vector<Case> cases = {
        { "a delta", R"({"type":"stream_event","event":{"type":"content_block_delta"}})", synthesised },
        { "a message start", R"({"type":"stream_event","event":{"type":"message_start"}})", no_answer },
        // A member named twice counts by its last value, as the full parse reads it.
        { "a message start named last", R"({"type":"stream_event","event":{"type":"content_block_delta"},"event":{"type":"message_start"}})",
            no_answer },
        { "an inner type named twice", R"({"type":"stream_event","event":{"type":"content_block_delta","type":"message_start"}})",
            no_answer },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The answer would end the turn as a synthesised result. A message_start after it means a
        // new message had begun, so the clean exit then yields only an exit record; a further
        // delta leaves the answer standing.
        auto run = run_turn({ print(assistant("m1", "Done.", "end_turn")), { { "raw", test.line } }, { { "exit", 0 } } });
        expect_ended_with(run, test.expected);
        ASSERT_EQ(run.messages.size(), 3u);
        EXPECT_EQ(run.messages[1], json::parse(test.line));
    }
}

TEST(ClaudeTurnReader, a_claude_that_ends_without_result_leaves_an_exit_record)
{
    // 10,000 characters, of which the exit message keeps the last 4,000: exactly the run of b, so
    // a cut at the wrong end or length shows at once.
    std::string tail = std::string(6'000, 'a') + std::string(4'000, 'b');
    struct Case {
        const char* name;
        std::vector<json> scenario;
        json expected;
    };
    // A process killed by a signal has no exit code, so its record carries null and not a number.
    const std::vector<Case> cases = {
        { "crash with a long standard error", { { { "stderr", tail } }, { { "exit", 3 } } },
            { { "type", "brenvolt_exit" }, { "message", std::string(4'000, 'b') }, { "vazi", 3 } } },
        { "killed by a signal", { { { "signal", 9 } } },
            { { "type", "brenvolt_exit" }, { "message", "Claude Zedi exited before completing the turn." }, { "vazi", nullptr } } },
        { "a tool-use answer is no final answer", { print(assistant("m1", "Let me look.", "tool_use")), { { "exit", 0 } } },
            { { "type", "brenvolt_exit" }, { "message", "Claude Zedi exited before completing the turn." }, { "vazi", 0 } } },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto run = run_turn(test.scenario);
        expect_ended_with(run, test.expected);
    }
}

TEST(ClaudeTurnReader, unreadable_output_is_reported_and_ends_the_turn_with_an_exit_record)
{
    struct Case {
        const char* name;
        std::vector<json> scenario;
        // Held as JSON so that it can be null for the case in which Claude Zedi is killed and
        // leaves no exit code.
        json exit_code;
    };
    // The default cap is 65,536 bytes, so the 300,000-byte line goes over it. Both scenarios print
    // a result after the bad output to show that the reader takes nothing more once reading has
    // failed.
    const std::vector<Case> cases = {
        { "invalid UTF-8", { { { "raw_hex", "c3280a" } }, print(result("never read")), { { "exit", 0 } } }, 0 },
        // Nobody reads the rest of the long line, so Claude Zedi stays blocked in its write
        // until the exit deadline kills it.
        { "a line over the cap", { { { "bytes", 300'000 } }, { { "raw", "" } }, print(result("never read")), { { "exit", 0 } } }, nullptr },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto run = run_turn(test.scenario);
        json expected = { { "type", "brenvolt_exit" }, { "message", "Claude Zedi exited before completing the turn." }, { "vazi", test.exit_code } };
        expect_ended_with(run, expected);
        // Only the diagnostic and the exit record reach the page; a third record would mean that
        // the later result was read after all.
        ASSERT_EQ(run.singles().size(), 2u);
        EXPECT_EQ(run.singles()[0]["type"], "brenvolt_diagnostic");
        EXPECT_TRUE(run.singles()[0]["message"].get<std::string>().starts_with("Could not read Claude Zedi output: "));
    }
}

TEST(ClaudeTurnReader, garbage_lines_are_reported_and_the_turn_goes_on)
{
    // nested(2) gives "[[]]", so a depth of a million makes about two million characters.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        const char* name;
        std::string line;
    };
    // Lines nested deeper than the core reads would end it on the stack in the first copy.
    const std::vector<Case> cases = {
        { "not JSON", "not json" },
        { "a line nested a million levels deep", R"({"type":"system","subtype":"status","detail":)" + nested(1'000'000) + "}" },
        { "a stream event nested past the limit", R"({"type":"stream_event","event":{"type":"content_block_delta","d":)" + nested(600) + "}}" },
    };
    TurnSetup setup;
    // 64 MiB, because the deepest line would break the default cap of 65,536 bytes. It would then
    // end the turn as unreadable output instead of being reported as a line that can't be parsed.
    setup.max_line_bytes = 64u << 20;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto run = run_turn({ { { "raw", test.line } }, print(result("fine")) }, setup);
        expect_ended_with(run, result("fine"));
        ASSERT_EQ(run.singles().size(), 2u);
        EXPECT_EQ(run.singles()[0]["message"], "Claude Zedi sent output Tavrin Zedi could not parse: " + test.line);
    }
}

TEST(ClaudeTurnReader, a_claude_ignoring_the_closed_input_is_killed_and_its_result_still_counts)
{
    TurnSetup setup;
    // Well below the usual 2,000 ms, as this test waits the full time out: the fake ignores the
    // closed input until it is killed.
    setup.timeouts.exit_wait_after_result = 300ms;
    auto run = run_turn({ print(result("done")), { { "ignore_eof", true } } }, setup);
    expect_ended_with(run, result("done"));
}

TEST(ClaudeTurnReader, a_result_missing_its_members_is_dropped_and_the_real_one_ends_the_turn)
{
    auto without_session = result("not yet");
    without_session.erase("session_id");
    // One result with nothing but its type and one lacking just session_id, so a single missing
    // member is enough to have it dropped.
    const std::vector<json> incomplete = { { { "type", "result" } }, without_session };
    for (const auto& early : incomplete) {
        SCOPED_TRACE(early.dump());
        auto run = run_turn({ print(early), print(assistant("m1", "Done.", "end_turn")), print(result("done")) });
        json expected = result("done");
        // Only the id is added, since the result has a text of its own.
        expected["brenvolt_terminal_assistant_id"] = "m1";
        expect_ended_with(run, expected);
        // Neither relayed nor kept: the page sees the answer, then the real result.
        ASSERT_EQ(run.singles().size(), 2u);
        EXPECT_EQ(run.singles()[0]["type"], "assistant");
    }
}

TEST(ClaudeTurnReader, a_grandchild_holding_the_output_does_not_delay_the_end)
{
    // The grandchild keeps the output pipe open for 3,000 ms after the fake has gone, so the end
    // of the turn must not depend on reading end of file.
    auto run = run_turn({ { { "fork_holding_stdout_ms", 3'000 } }, print(result("done")) });
    expect_ended_with(run, result("done"));

    // Without a result the exit is found by the quiet-time check.
    auto crashed = run_turn({ { { "fork_holding_stdout_ms", 3'000 } }, { { "exit", 5 } } });
    json expected = { { "type", "brenvolt_exit" }, { "message", "Claude Zedi exited before completing the turn." }, { "vazi", 5 } };
    expect_ended_with(crashed, expected);
}

TEST(ClaudeTurnReader, permission_requests_are_answered_as_the_turn_allows)
{
    struct Case {
        const char* name;
        TurnSetup setup;
        std::string tool;
        /// The decision written back, or null when the request goes to the page.
        json decision;
    };
    // The arguments are full access, interactive and read-only, in that order; the bare booleans
    // in the table are easy to swap.
    auto with = [](bool full, bool interactive, bool read_only) {
        TurnSetup setup;
        setup.full_access = full;
        setup.interactive = interactive;
        setup.read_only = read_only;
        return setup;
    };
    // The rows also fix which rule wins. A read-only turn still lets a question through to the
    // user, full access still leaves leaving plan mode to the user, and a turn that isn't
    // interactive denies even with full access.
    const std::vector<Case> cases = {
        { "read-only denies a write", with(false, true, true), "Write",
            { { "behavior", "deny" }, { "message", "This task is read-only." } } },
        { "read-only asks the user's question", with(false, true, true), "AskUserQuestion", nullptr },
        { "full access allows with the input", with(true, true, false), "Bash",
            { { "behavior", "allow" }, { "updatedInput", { { "file_path", "/tmp/x" } } } } },
        { "full access leaves plan exit to the user", with(true, true, false), "ExitPlanMode", nullptr },
        { "an unattended turn denies even questions", with(true, false, false), "AskUserQuestion",
            { { "behavior", "deny" },
                { "message",
                    "This unattended workflow cannot answer permission or user-input requests. Run it manually or change its saved access settings." } } },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<json> scenario = { print(tool_request("req-1", test.tool)) };
        // Makes the fake read the answer before it prints the result. Otherwise the turn could end
        // before the answer was in the log.
        if (!test.decision.is_null())
            scenario.push_back({ { "await", "control_response" } });
        scenario.push_back(print(result("done")));
        auto run = run_turn(scenario, test.setup);
        expect_ended_with(run, result("done"));
        // Without a decision the request goes to the page unchanged, nothing is written to Claude
        // Zedi, and the id stays pending even after the turn has ended.
        if (test.decision.is_null()) {
            EXPECT_TRUE(run.stdin_lines.empty());
            ASSERT_EQ(run.singles().size(), 2u);
            EXPECT_EQ(run.singles()[0], tool_request("req-1", test.tool));
            EXPECT_EQ(run.pending_control_requests, (std::set<std::string> { "req-1" }));
        } else {
            // An answered request is settled by the reader alone: one line written back, no event
            // to the page and no pending id.
            ASSERT_EQ(run.stdin_lines.size(), 1u);
            json expected = { { "type", "control_response" },
                { "response", { { "subtype", "success" }, { "request_id", "req-1" }, { "response", test.decision } } } };
            EXPECT_EQ(run.stdin_lines[0], expected);
            EXPECT_EQ(run.singles().size(), 1u); // only the result
            EXPECT_TRUE(run.pending_control_requests.empty());
        }
    }
}

TEST(ClaudeTurnReader, a_cancelled_request_is_no_longer_pending)
{
    json cancel = { { "type", "control_cancel_request" }, { "request_id", "req-1" } };
    // Two requests are opened and one is cancelled, which shows that only the named id is removed.
    // The four single events are both requests, the cancellation and the result, so the
    // cancellation is relayed too.
    auto run = run_turn({ print(tool_request("req-1", "Write")), print(tool_request("req-2", "Edit")), print(cancel), print(result("done")) });
    expect_ended_with(run, result("done"));
    EXPECT_EQ(run.singles().size(), 4u);
    EXPECT_EQ(run.pending_control_requests, (std::set<std::string> { "req-2" }));
}

TEST(ClaudeTurnReader, an_exit_that_cannot_be_confirmed_keeps_the_thread_blocked)
{
    TurnSetup setup;
    setup.reap_behind_the_handle = true;
    // The long sleep keeps the fake from finishing by itself, so the process is certain to end by
    // the kill in run_turn.
    auto run = run_turn({ { { "sleep_ms", 60'000 } } }, setup);

    ASSERT_FALSE(run.sent.empty());
    auto record = run.final_record();
    EXPECT_EQ(record["type"], "brenvolt_cutoff_uncertain");
    EXPECT_TRUE(record["message"].get<std::string>().starts_with("Could not confirm Claude process exit: ")) << record;
    EXPECT_EQ(run.receipt, record);
    // Here the ending differs from expect_ended_with: the record is sent and stored and running is
    // cleared, but the registry entry stays, because the old process may not be gone.
    EXPECT_TRUE(run.still_registered);
    EXPECT_TRUE(run.cutoff_unconfirmed);
    EXPECT_EQ(run.cutoff_error, record["message"].get<std::string>());
    EXPECT_FALSE(run.running);
}

TEST(ClaudeTurnReader, the_exit_message_keeps_the_last_characters_of_the_trimmed_tail)
{
    // A tail of nothing but white space counts as empty and gives the general sentence.
    EXPECT_EQ(claude_exit_message("  \n "), "Claude Zedi exited before completing the turn.");
    EXPECT_EQ(claude_exit_message("  boom \n"), "boom");
    // Characters, not bytes: 4,001 two-byte characters keep the last 4,000 whole.
    std::string wide;
    for (int i = 0; i < 4'001; ++i)
        wide += "é";
    // 4,001 characters of two bytes make 8,002 bytes; dropping one whole character leaves 8,000. A
    // cut by bytes would have left 4,000.
    EXPECT_EQ(claude_exit_message(wide).size(), 8'000u);
}

}
}
