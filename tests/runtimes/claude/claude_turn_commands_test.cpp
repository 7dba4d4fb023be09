/*
 * Runs the commands that act on a Claude turn: steering, sending a queued message at once,
 * interrupting, killing, and answering control requests. In the larger tests a scripted fake plays
 * Claude Zedi: the test loads a scenario, starts a turn, waits for records as the page would get
 * them, and then reads back what the fake received. Await steps in the scenario hold the fake
 * until an input arrives, which keeps both sides in step. The refusal tests place a turn in a bare
 * registry and set its flags directly. The last test covers the arguments of the commands.
 */
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/attachments/image_attachments.hpp"
#include "release_qa/uuid.hpp"
#include "runtimes/claude/claude_auth.hpp"
#include "runtimes/claude/claude_turn_commands.hpp"
#include "runtimes/claude/claude_turn_start.hpp"
#include "runtimes/claude/shutdown.hpp"
#include "support/services_support.hpp"
#include "claude_turn_fixture.hpp"

namespace tavrin_vazi_lib::turn_commands_tests {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tavrin_test::run_task;

json step(const char* kind, json value)
{
    return tavrin_test::scenario_step(kind, std::move(value));
}

json print(json value)
{
    return tavrin_test::print_step(std::move(value));
}

json init_answer()
{
    return tavrin_test::initialize_answer_step();
}

// The capability listed here is what lets a turn accept Send now. A test that uses it must wait
// for this system event first, or the turn does not know of the support yet.
json init_event(bool send_now = true)
{
    json capabilities = send_now ? json::array({ "interrupt_send_now_v1" }) : json::array();
    return print({ { "type", "system" }, { "subtype", "init" }, { "claude_code_version", "2.1.328" }, { "capabilities", capabilities } });
}

json assistant(const std::string& text)
{
    return print({ { "type", "assistant" },
        { "message",
            { { "id", "msg-" + text }, { "stop_reason", "end_turn" }, { "content", json::array({ { { "type", "text" }, { "text", text } } }) } } } });
}

// Has the members a result needs to end a turn, and a turn count of 1, so it does not depend on a
// reported start of the turn's command.
json result(const std::string& text)
{
    return print({ { "type", "result" }, { "subtype", "success" }, { "is_error", false }, { "num_turns", 1 }, { "result", text },
        { "session_id", "5f0c3b7e-2a41-4c51-9d0e-7b1f2a9c3d10" } });
}

/// Claude Zedi up to the point where it has read the turn's message.
std::vector<json> opened(bool send_now = true)
{
    return { step("await", "initialize"), init_answer(), step("await", "user"), init_event(send_now) };
}

std::vector<json> answered(const std::string& text)
{
    auto steps = opened();
    steps.push_back(assistant(text));
    steps.push_back(result(text));
    return steps;
}

// Takes the steps by value, so a scenario built earlier can be extended without changing the
// original.
std::vector<json> then(std::vector<json> steps, std::initializer_list<json> more)
{
    steps.insert(steps.end(), more);
    return steps;
}

/// Whether the process is gone (or only a zombie waiting to be reaped).
bool process_gone(std::int64_t pid)
{
    // Reads the Linux process table. A missing or unreadable entry counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return true;
    // The process name stands in parentheses and may itself contain spaces or a closing one, so
    // the last one is searched. The state letter follows two characters later: in "12 (a b) Z" the
    // parenthesis is at index 7 and the Z at index 9.
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The condition is tried before the clock is looked at, so it runs at least once even with a limit
// of zero. It is called again every 10 ms and must bear being repeated.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s)
{
    auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

/// Whole turns of the fake Claude Zedi, started through the turn start as the page does.
class ClaudeTurnCommandsTest : public tavrin_test::ClaudeTurnTest {
protected:
    /// Starts a turn and answers its id.
    std::string start(ClaudeTurnOptions turn)
    {
        // A failed start throws, because the fatal assertions of GoogleTest cannot be used in a
        // function that returns a value. Tests that expect the start to fail call the turn start
        // themselves.
        auto started = run_task(claude_turn_start(m_app, std::move(turn), m_records.sink()));
        if (!started)
            throw std::runtime_error(started.error());
        return (*started)["turnId"].get<std::string>();
    }

    // Without a turn id the steer goes to whatever turn runs in the thread; with one it is refused
    // if another turn has taken its place.
    std::expected<std::string, std::string> steer(const std::string& prompt, std::optional<std::string> turn_id = std::nullopt,
        const std::string& thread = "thread-1")
    {
        return run_task(claude_turn_steer(*claude(), { thread, prompt, {}, std::move(turn_id) }));
    }

    std::expected<void, std::string> send_now(const std::string& turn_id, const std::string& steer_id)
    {
        return run_task(claude_turn_deliver_steer_now(*claude(), "thread-1", turn_id, steer_id));
    }

    // Both ids are optional expectations about the turn to be stopped. With neither, the current
    // turn of the thread is stopped whichever it is.
    std::expected<void, std::string> kill(std::optional<std::string> turn_id = std::nullopt,
        std::optional<std::string> start_request_id = std::nullopt, const std::string& thread = "thread-1")
    {
        return run_task(claude_turn_kill(*claude(), thread, std::move(turn_id), std::move(start_request_id)));
    }

    bool active(const std::string& thread = "thread-1") { return run_task(claude_turn_active(*claude(), thread)); }

    std::shared_ptr<ClaudeTurn> registered(const std::string& thread = "thread-1") const { return registered_turn(thread); }

    // The result reaches the page before the turn has left the registry, so a test that goes on
    // with the same thread has to wait here and not just for the result.
    bool wait_unregistered(const std::string& thread = "thread-1")
    {
        return eventually([&] { return registered(thread) == nullptr; });
    }

    // Filters the lines the fake read on its input, keeping their order, so tests can index the
    // first, second or third match.
    std::vector<json> input_of(const std::function<bool(const json&)>& matches)
    {
        std::vector<json> found;
        for (const auto& line : input_lines())
            if (matches(line))
                found.push_back(line);
        return found;
    }

    // The lookup throws if the turn has no process entry, so the pid must be taken while the turn
    // is still running and kept for later checks.
    std::uint32_t turn_pid(const std::string& turn_id)
    {
        std::lock_guard lock(claude()->exit_processes.mutex);
        return claude()->exit_processes.by_turn.at(turn_id).pid;
    }

    // Shared by the turns of a test, so counts run on: after one finished turn, the next result is
    // waited for as the second. Clearing it starts the count again.
    tavrin_test::ClaudePageRecords m_records;
};

json can_use_tool(const std::string& request_id, const std::string& tool)
{
    return print({ { "type", "control_request" }, { "request_id", request_id },
        { "request", { { "subtype", "can_use_tool" }, { "tool_name", tool }, { "input", { { "questions", json::array() } } } } } });
}

TEST_F(ClaudeTurnCommandsTest, a_relayed_question_is_answered_once_and_an_error_answer_reaches_claude_zedi)
{
    // Both requests go out before the first response is awaited, so they are pending together. The
    // await for a user message after them keeps the turn alive until the test has tried its wrong
    // answers.
    play(then(opened(), {
                            can_use_tool("ask-1", "AskUserQuestion"),
                            can_use_tool("plan-1", "ExitPlanMode"),
                            step("await", "control_response"),
                            step("await", "control_response"),
                            step("await", "user"),
                            { { "lifecycle", "completed" } },
                            assistant("Thanks."),
                            result("Thanks."),
                        }));
    auto turn_id = start(options());
    ASSERT_TRUE(m_records.wait_for("control_request", 2));

    // The page's decision goes through as it stands, members the core does not know included.
    json decision = { { "behavior", "allow" }, { "updatedInput", { { "answers", { { "Which?", "Blue" } } } } }, { "pageOnly", 7 } };
    auto answered = run_task(claude_permission_respond(*claude(), "thread-1", "ask-1", decision));
    ASSERT_TRUE(answered) << answered.error();
    // An answer uses up the pending request. Another decision for the same id is therefore refused
    // with the same words as an id that was never relayed, and neither may reach the fake.
    auto again = run_task(claude_permission_respond(*claude(), "thread-1", "ask-1", { { "behavior", "deny" } }));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "This Claude turn is no longer waiting for that request");
    auto never_relayed = run_task(claude_control_error(*claude(), "thread-1", "made-up", "No."));
    ASSERT_FALSE(never_relayed);
    EXPECT_EQ(never_relayed.error(), "This Claude turn is no longer waiting for that request");
    auto refused = run_task(claude_control_error(*claude(), "thread-1", "plan-1", "The user left plan mode."));
    ASSERT_TRUE(refused) << refused.error();

    // The steer is what the fake waits for next; it lets the scenario run on to its result.
    ASSERT_TRUE(steer("go on", turn_id));
    ASSERT_TRUE(m_records.wait_for("result"));
    auto responses = input_of([](const json& line) { return line.value("type", "") == "control_response"; });
    // Four answers were tried and two arrived: the refused ones left no line behind. The first
    // carries the decision unchanged, pageOnly included.
    ASSERT_EQ(responses.size(), 2u);
    EXPECT_EQ(responses[0],
        json({ { "type", "control_response" }, { "response", { { "subtype", "success" }, { "request_id", "ask-1" }, { "response", decision } } } }));
    EXPECT_EQ(responses[1],
        json({ { "type", "control_response" },
            { "response", { { "subtype", "error" }, { "request_id", "plan-1" }, { "error", "The user left plan mode." } } } }));

    // Once the turn has left the registry.
    ASSERT_TRUE(wait_unregistered());
    // With no turn registered the lookup of the thread fails before that of the request, which
    // gives other messages, and the two commands word theirs differently.
    auto late = run_task(claude_permission_respond(*claude(), "thread-1", "ask-1", decision));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "This Claude turn is no longer waiting for approval");
    auto late_error = run_task(claude_control_error(*claude(), "thread-1", "plan-1", "No."));
    ASSERT_FALSE(late_error);
    EXPECT_EQ(late_error.error(), "This Claude turn is no longer running");
}

// The suggested rule covers the command as a prefix, while the input adds an option to it: for
// "make check" the rule is "make check:*" and the input runs "make check --all".
json bash_request(const std::string& request_id, const std::string& command)
{
    json suggestions = json::array({ { { "type", "addRules" }, { "behavior", "allow" }, { "destination", "session" },
        { "rules", json::array({ { { "toolName", "Bash" }, { "ruleContent", command + ":*" } } }) } } });
    return { { "type", "control_request" }, { "request_id", request_id },
        { "request",
            { { "subtype", "can_use_tool" }, { "tool_name", "Bash" }, { "input", { { "command", command + " --all" } } },
                { "permission_suggestions", suggestions } } } };
}

// Each turn is a Claude Zedi process of its own, which forgets what it was allowed when it
// exits: an allowance for the session must outlast the turn it was given in.
TEST_F(ClaudeTurnCommandsTest, an_allowance_for_the_session_answers_the_same_request_in_later_turns_of_the_thread)
{
    play(then(opened(), { print(bash_request("perm-1", "make check")), step("await", "control_response"), assistant("Checked."),
                            result("Checked.") }));
    start(options());
    ASSERT_TRUE(m_records.wait_for("control_request"));
    json request = bash_request("perm-1", "make check")["request"];
    // The allowance lasts for the session because the request's own suggestions are handed back as
    // updatedPermissions, with the session as their destination.
    json for_session = { { "behavior", "allow" }, { "updatedInput", request["input"] },
        { "updatedPermissions", request["permission_suggestions"] } };
    ASSERT_TRUE(run_task(claude_permission_respond(*claude(), "thread-1", "perm-1", for_session)));
    ASSERT_TRUE(m_records.wait_for("result"));
    ASSERT_TRUE(wait_unregistered());

    struct Case {
        const char* what;
        std::string thread;
        json request;
        bool answered_by_the_core;
    };
    // One request matches what was allowed; the others differ from it in one respect, the command
    // or the thread. Those two must still be put to the page.
    const std::vector<Case> cases = {
        { "the same request in the next turn", "thread-1", bash_request("perm-2", "make check"), true },
        { "another command in the next turn", "thread-1", bash_request("perm-3", "rm -rf build"), false },
        { "the same request in another conversation", "thread-2", bash_request("perm-4", "make check"), false },
    };
    // Both counts start at 1 for the first turn's records. The result count rises in each round,
    // the relayed count only where the page is asked: the first case leaves it at 1, so the second
    // waits for request 2 and the third for request 3.
    std::size_t relayed = 1;
    std::size_t results = 1;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        std::string id = test.request["request_id"];
        play(then(opened(), { print(test.request), step("await", "control_response"), assistant("Done."), result("Done.") }));
        start(options(test.thread));
        // The scenario waits for a response in either case. Here the page has to give it;
        // otherwise the turn reaches its result without the test answering anything.
        if (!test.answered_by_the_core) {
            ASSERT_TRUE(m_records.wait_for("control_request", ++relayed));
            ASSERT_TRUE(run_task(claude_permission_respond(*claude(), test.thread, id, { { "behavior", "deny" } })));
        }
        ASSERT_TRUE(m_records.wait_for("result", ++results));
        ASSERT_TRUE(wait_unregistered(test.thread));
        // Lines without a response, such as the prompt, give the empty default and drop out.
        // Exactly one line may remain, so a request is not answered both by the core and by the
        // page.
        auto responses = input_of([&](const json& line) { return line.value("/response/request_id"_json_pointer, std::string()) == id; });
        ASSERT_EQ(responses.size(), 1u);
        // The automatic answer has to look like the page's own: the input of the new request and
        // its suggestions, not those remembered from the first turn's request id.
        json expected = test.request["request"];
        json allowed = { { "behavior", "allow" }, { "updatedInput", expected["input"] },
            { "updatedPermissions", expected["permission_suggestions"] } };
        json denied = { { "behavior", "deny" } };
        EXPECT_EQ(responses[0]["response"]["response"], test.answered_by_the_core ? allowed : denied);
    }
}

TEST_F(ClaudeTurnCommandsTest, a_steer_while_a_result_is_held_keeps_the_turn_open_until_the_next_result)
{
    // The first result arrives while the first steer is queued, so it is held; a second steer
    // lands during the hold; the result after both steers ends the turn.
    play(then(opened(), {
                            assistant("First."),
                            step("await", "user"),
                            result("First."),
                            step("await", "user"),
                            { { "lifecycle", "started" }, { "uuid", "$uuid_2" } },
                            { { "lifecycle", "completed" }, { "uuid", "$uuid_2" } },
                            { { "lifecycle", "started" }, { "uuid", "$uuid_3" } },
                            { { "lifecycle", "completed" }, { "uuid", "$uuid_3" } },
                            assistant("Second."),
                            result("Second."),
                        }));
    auto turn_id = start(options());
    // The assistant message shows that the fake has read the prompt, so the steer is not refused
    // as coming too early.
    ASSERT_TRUE(m_records.wait_for("assistant"));
    auto first = steer("and also this", turn_id);
    ASSERT_TRUE(first) << first.error();
    // A held result is shown to the page under this other type. The turn is still active and no
    // record of type result exists yet.
    ASSERT_TRUE(m_records.wait_for("brenvolt_intermediate_result"));
    EXPECT_TRUE(active());
    EXPECT_TRUE(m_records.of_type("result").empty());
    // Sent during the hold and without an expected turn. If the held result had ended the turn,
    // this steer would find nothing running and be refused.
    auto second = steer("one more thing");
    ASSERT_TRUE(second) << second.error();

    auto final = m_records.wait_for("result");
    ASSERT_TRUE(final);
    EXPECT_EQ((*final)["result"], "Second.");
    ASSERT_TRUE(wait_unregistered());
    EXPECT_EQ(m_records.of_type("result").size(), 1u);

    // Both steers reached Claude Zedi as user messages of this thread, under their ids.
    auto users = input_of([](const json& line) { return line.value("type", "") == "user"; });
    // The prompt is the first user message and the steers are the second and third, which is why
    // the scenario names them $uuid_2 and $uuid_3.
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users[1]["uuid"], *first);
    EXPECT_EQ(users[1]["session_id"], "thread-1");
    EXPECT_EQ(users[1]["message"]["content"][0]["text"], "and also this");
    EXPECT_EQ(users[2]["uuid"], *second);
}

TEST_F(ClaudeTurnCommandsTest, send_now_is_requested_once_before_the_steer_starts_and_refused_after)
{
    // The awaits let the test set the pace. The first steer is only queued, the interrupt must
    // come next, the second steer makes the fake report the first as started, and the third lets
    // all of them complete.
    play(then(opened(), {
                            step("await", "user"),
                            step("await", "interrupt"),
                            step("await", "user"),
                            { { "lifecycle", "started" }, { "uuid", "$uuid_2" } },
                            step("await", "user"),
                            { { "lifecycle", "completed" }, { "uuid", "$uuid_2" } },
                            { { "lifecycle", "completed" }, { "uuid", "$uuid_3" } },
                            { { "lifecycle", "completed" }, { "uuid", "$uuid_4" } },
                            assistant("Done."),
                            result("Done."),
                        }));
    auto turn_id = start(options());
    // The system event carries the Send now capability, so the request below must not come before
    // it.
    ASSERT_TRUE(m_records.wait_for("system"));
    auto queued = steer("now please", turn_id);
    ASSERT_TRUE(queued) << queued.error();

    auto requested = send_now(turn_id, *queued);
    ASSERT_TRUE(requested) << requested.error();
    auto twice = send_now(turn_id, *queued);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "Delivery has already been requested for this message.");
    // The id of the steer is right but the turn id is not. The turn is checked first, so the
    // answer speaks of the turn and not of the repeated request.
    auto other_turn = run_task(claude_turn_deliver_steer_now(*claude(), "thread-1", "an-earlier-turn", *queued));
    ASSERT_FALSE(other_turn);
    EXPECT_EQ(other_turn.error(), "Claude has already moved on to a different turn.");

    // The fake reports the steer started once it read the next one, and completed after the third.
    auto next = steer("after that");
    ASSERT_TRUE(next) << next.error();
    auto turn = registered();
    ASSERT_TRUE(turn);
    // The map holds true for a steer once its start has been reported. The record is read under
    // the mutex because the turn updates it while the test polls.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(turn->progress.mutex);
        auto found = turn->progress.steering_commands.find(*queued);
        return found != turn->progress.steering_commands.end() && found->second;
    }));
    auto after = send_now(turn_id, *queued);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), "Claude has already read this message, or it is no longer queued.");

    ASSERT_TRUE(steer("finish"));
    ASSERT_TRUE(m_records.wait_for("result"));
    auto deliveries = input_of([](const json& line) { return line.value("type", "") == "control_request"; });
    // Of the four calls above, one got through. The refused ones wrote nothing, neither the
    // repeat, nor the stale turn, nor the one after the start.
    ASSERT_EQ(deliveries.size(), 2u); // the initialize request and the one delivery
    EXPECT_EQ(deliveries[1]["request"], json({ { "subtype", "interrupt" }, { "send_now", true }, { "message_uuid", *queued } }));
    EXPECT_TRUE(release_qa::parse_uuid(deliveries[1]["request_id"].get<std::string>()));
}

TEST_F(ClaudeTurnCommandsTest, an_honoured_interrupt_ends_the_turn_and_frees_the_thread)
{
    // Far longer than the test should take, so the turn ends through the fake's own result and not
    // because the watchdog cut it off.
    claude()->timeouts.interrupt_watchdog = 60s;
    play(then(opened(), {
                            step("await", "interrupt"),
                            print({ { "type", "control_response" }, { "response", { { "subtype", "success" }, { "request_id", "$request_id" } } } }),
                            print({ { "type", "result" }, { "subtype", "error_during_execution" }, { "is_error", true }, { "num_turns", 1 },
                                { "session_id", "5f0c3b7e-2a41-4c51-9d0e-7b1f2a9c3d10" } }),
                        }));
    start(options());
    ASSERT_TRUE(m_records.wait_for("system"));
    auto interrupted = run_task(claude_turn_interrupt(claude(), "thread-1"));
    ASSERT_TRUE(interrupted) << interrupted.error();
    ASSERT_TRUE(m_records.wait_for("result"));
    ASSERT_TRUE(wait_unregistered());
    EXPECT_FALSE(active());
    // The initialize request has the same type, so the subtype must be compared too.
    auto interrupts = input_of([](const json& line) {
        return line.value("type", "") == "control_request" && line["request"]["subtype"] == "interrupt";
    });
    ASSERT_EQ(interrupts.size(), 1u);
    // A plain interrupt has the subtype alone; the send_now and message_uuid members belong to
    // delivering a steer.
    EXPECT_EQ(interrupts[0]["request"], json({ { "subtype", "interrupt" } }));

    play(answered("Again."));
    start(options());
    auto next = m_records.wait_for("result", 2);
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)["result"], "Again.");
}

TEST_F(ClaudeTurnCommandsTest, an_ignored_interrupt_is_followed_by_the_cut_off_of_the_whole_process_group)
{
    // Short, because this fake reads the interrupt and then does nothing, so the test has to sit
    // out the whole wait.
    claude()->timeouts.interrupt_watchdog = 300ms;
    // Ignoring the end of input means that closing the pipe is not enough to end the fake, and the
    // grandchild shows whether the cut-off reaches beyond the direct child.
    play(then(opened(), { step("grandchild", true), step("ignore_eof", true), step("await", "interrupt"), step("sleep_ms", 60000) }));
    auto turn_id = start(options());
    ASSERT_TRUE(eventually([&] { return !logged("grandchild").empty(); }));
    auto grandchild = logged("grandchild").at(0).get<std::int64_t>();
    // Taken before the interrupt, while the turn still has its process entry.
    auto pid = turn_pid(turn_id);

    // Succeeds although the fake never answers: the command reports that the interrupt was
    // written, and the watchdog deals with what follows.
    auto interrupted = run_task(claude_turn_interrupt(claude(), "thread-1"));
    ASSERT_TRUE(interrupted) << interrupted.error();
    // From now on the turn takes no further input of the page.
    auto refused = steer("more");
    // Which refusal appears depends on how far the stop has got: still stopping, being cut off, or
    // already out of the registry.
    ASSERT_FALSE(refused.has_value());
    // (Finishing once the watchdog has begun the cut-off, on a very slow machine.)
    EXPECT_TRUE(refused.error() == "TAVRIN_NOT_DISPATCHED: This Claude turn is stopping."
        || refused.error() == "TAVRIN_NOT_DISPATCHED: This Claude turn is finishing."
        || refused.error() == "Claude is not currently running in this thread")
        << refused.error();

    ASSERT_TRUE(wait_unregistered());
    // Leaving the registry does not prove that both processes have ended, so they are polled
    // separately. The grandchild's pid comes from the fake's log.
    EXPECT_TRUE(eventually([&] { return process_gone(pid) && process_gone(grandchild); }, 10s));
    EXPECT_FALSE(active());
    play(answered("Next."));
    EXPECT_NO_THROW(start(options()));
}

TEST_F(ClaudeTurnCommandsTest, a_turn_stopped_at_any_point_frees_its_thread_for_the_next_message)
{
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<json> scenario;
        /// The turn has reached the point where it is stopped.
        std::function<bool()> reached;
    };
    const std::vector<Case> cases = {
        { "starting",
            [this] {
                // Clearing the flag makes the start check the sign-in again, and the file delays
                // that check. The start then stays in the start registry, with no turn registered
                // yet, long enough to be stopped there.
                claude()->auth.verified.store(false);
                tavrin_test::write_file(m_account.string() + ".auth-status-sleep", "2");
            },
            answered("Never."), [this] { return claude()->start_registry->identity("thread-1").has_value(); } },
        { "initializing", [] {}, { step("await", "initialize"), step("sleep_ms", 30000) },
            [this] { return registered() != nullptr; } },
        { "running", [] {}, then(opened(), { step("ignore_eof", true), step("sleep_ms", 30000) }),
            [this] { return !m_records.of_type("system").empty(); } },
        { "holding a result", [] {}, then(opened(), { step("await", "user"), result("Held."), step("sleep_ms", 30000) }),
            [this, steered = false]() mutable {
                // Polled many times, so the captured flag makes sure the steer is sent once. It is
                // set only when the steer was accepted; a refused one is tried again at the next
                // poll. The result that follows is held because of this steer.
                if (m_records.of_type("system").empty())
                    return false;
                if (!steered)
                    steered = steer("keep going").has_value();
                return !m_records.of_type("brenvolt_intermediate_result").empty();
            } },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Old records or log lines would satisfy the next case's condition before its turn had got
        // that far.
        m_records.clear();
        std::filesystem::remove(m_root.path() / "log.jsonl");
        test.prepare();
        play(test.scenario);
        // Runs on another thread because in the first two cases the start does not return until
        // the kill below ends it.
        auto starting = std::async(std::launch::async, [&] { return run_task(claude_turn_start(m_app, options(), m_records.sink())); });
        ASSERT_TRUE(eventually(test.reached));

        auto stopped = kill();
        ASSERT_TRUE(stopped) << stopped.error();
        // The stop answers once a start in flight has settled: nothing holds the thread any longer.
        EXPECT_FALSE(claude()->start_registry->holds_any());
        EXPECT_FALSE(active());
        EXPECT_FALSE(registered());
        auto started = starting.get();
        // In these cases the kill arrives before the start is complete, so the start has to report
        // failure. In the later ones it may have returned a turn already, and its answer is left
        // open.
        if (std::string_view(test.name) == "starting" || std::string_view(test.name) == "initializing") {
            EXPECT_FALSE(started);
        }
        // Checked again now that the start has returned: one that lost against the kill must not
        // register its turn or keep its reservation afterwards.
        EXPECT_FALSE(active());
        EXPECT_FALSE(registered());
        EXPECT_FALSE(claude()->start_registry->holds_any());
        std::filesystem::remove(m_account.string() + ".auth-status-sleep");

        // A full turn to its result shows that the thread can be used again, which is more than
        // finding it absent from the registries.
        play(answered("Next."));
        m_records.clear();
        ASSERT_NO_THROW(start(options()));
        auto next = m_records.wait_for("result");
        ASSERT_TRUE(next);
        EXPECT_EQ((*next)["result"], "Next.");
        ASSERT_TRUE(wait_unregistered());
    }
}

TEST_F(ClaudeTurnCommandsTest, a_stale_stop_keeps_the_newer_turn)
{
    auto waiting = then(opened(), { step("ignore_eof", true), step("sleep_ms", 60000) });
    play(waiting);
    auto first_options = options();
    first_options.start_request_id = "request-1";
    auto first = start(first_options);
    // Both expectations fit the running turn, so this kill succeeds and sets up the older ids used
    // below.
    ASSERT_TRUE(kill(first, "request-1"));
    ASSERT_FALSE(registered());

    play(waiting);
    auto second_options = options();
    second_options.start_request_id = "request-2";
    auto second = start(second_options);
    auto pid = turn_pid(second);
    const std::string stale = "The Stop request belongs to an older Claude turn; the current turn was preserved.";
    struct Case {
        std::optional<std::string> turn_id;
        std::optional<std::string> start_request_id;
    };
    // One wrong expectation is enough to refuse, whichever it is. The last case names the current
    // turn but the older start request, so a matching turn id does not outweigh the other
    // mismatch.
    for (const auto& test : { Case { first, std::nullopt }, Case { first, "request-1" }, Case { std::nullopt, "request-1" },
             Case { second, "request-1" } }) {
        auto stopped = kill(test.turn_id, test.start_request_id);
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error(), stale);
    }
    EXPECT_TRUE(active());
    // The refusals must not have touched the newer turn: same id in the registry, and its process
    // still alive.
    EXPECT_EQ(registered()->turn_id, second);
    EXPECT_FALSE(process_gone(pid));

    // Both expectations absent: whatever runs in the thread.
    ASSERT_TRUE(kill());
    EXPECT_FALSE(active());
    EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 5s));
    // Nothing left to stop.
    EXPECT_TRUE(kill(second, "request-2"));
}

/// A turn in the registry of a bare state, its process the fake waiting for input: the
/// refusals are decided by the turn's flags alone.
class ClaudeTurnRefusalsTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // Some tests write to a process that is already gone. Ignoring the signal turns that into
        // a write error the command can report; by default it would end the test program.
        std::signal(SIGPIPE, SIG_IGN);
        m_fake = run_task(tavrin_test::start_fake_claude(m_root.path(), { step("await", "eof") }));
        m_turn = m_fake.turn;
        // Together with the capability set below this makes a turn that would accept a steer, so
        // each case has to spoil only what it wants to see refused.
        m_turn->prompt_delivered.store(true);
        {
            std::lock_guard lock(m_turn->progress.mutex);
            m_turn->progress.interrupt_send_now = true;
        }
        // State and turn are parameters and not captures, because a coroutine keeps its parameters
        // in its own frame, while captures stay in the lambda object.
        run_task([](ClaudeState& state, std::shared_ptr<ClaudeTurn> turn) -> asio::awaitable<void> {
            auto turns = co_await state.turns.lock();
            (*turns)["thread-1"] = std::move(turn);
        }(*m_state, m_turn));
    }

    // Also runs after tests that have cut the turn off themselves, so a second cut-off has to be
    // harmless. Its answer is ignored.
    void TearDown() override { (void)run_task(m_turn->cut_off()); }

    // Empties the slot that holds the input while the running flag stays set. That gives a turn
    // which counts as running but can no longer be written to.
    void close_input()
    {
        run_task([](ClaudeTurn& turn) -> asio::awaitable<void> {
            auto input = co_await turn.input.lock();
            input->reset();
        }(*m_turn));
    }

    void with_progress(const std::function<void(ClaudeTurnProgress&)>& change)
    {
        std::lock_guard lock(m_turn->progress.mutex);
        change(m_turn->progress);
    }

    tavrin_test::TempDir m_root;
    std::shared_ptr<ClaudeState> m_state = std::make_shared<ClaudeState>();
    tavrin_test::FakeClaudeTurn m_fake;
    std::shared_ptr<ClaudeTurn> m_turn;
};

TEST_F(ClaudeTurnRefusalsTest, steer_refusals_come_in_order_and_leave_no_trace)
{
    // Has the first bytes of a bitmap, a format that is not accepted as an image attachment.
    tavrin_test::write_file(m_root.path() / "picture.bmp", "BM");
    struct Case {
        const char* name;
        std::function<void(ClaudeTurnRefusalsTest&)> change;
        ClaudeSteerRequest request;
        std::string error;
    };
    const std::string picture = (m_root.path() / "picture.bmp").string();
    // Most rows break two things at once, and the error shows which is checked first. The order is
    // thread, expected turn, prompt delivery, attachments, finished or closed input, then
    // stopping. In the second row the turn id is wrong, the prompt unwritten and the turn
    // finished, yet the answer speaks of the turn id.
    const std::vector<Case> cases = {
        { "another thread", [](auto&) {}, { "thread-2", "hi", {}, std::nullopt }, "Claude is not currently running in this thread" },
        { "another turn before an unwritten prompt",
            [](auto& t) {
                t.m_turn->prompt_delivered.store(false);
                t.m_turn->running->store(false);
            },
            { "thread-1", "hi", {}, "turn-0" }, "TAVRIN_NOT_DISPATCHED: Claude expected turn ID does not match the currently running turn." },
        { "prompt unwritten before a bad attachment",
            [](auto& t) { t.m_turn->prompt_delivered.store(false); }, { "thread-1", "hi", { { picture, "image" } }, "turn-1" },
            "TAVRIN_NOT_DISPATCHED: Claude is still confirming its billing method and sending the original message. Try this input "
            "again when startup finishes." },
        { "bad attachment before a finished turn", [](auto& t) { t.m_turn->running->store(false); },
            { "thread-1", "hi", { { picture, "image" } }, std::nullopt }, "" },
        { "finished before stopping",
            [](auto& t) {
                t.m_turn->running->store(false);
                t.with_progress([](ClaudeTurnProgress& p) { p.interrupt_requested = true; });
            },
            { "thread-1", "hi", {}, std::nullopt }, "TAVRIN_NOT_DISPATCHED: This Claude turn is finishing." },
        { "input closed", [](auto& t) { t.close_input(); }, { "thread-1", "hi", {}, std::nullopt },
            "TAVRIN_NOT_DISPATCHED: This Claude turn is finishing." },
        { "stopping", [](auto& t) { t.with_progress([](ClaudeTurnProgress& p) { p.interrupt_requested = true; }); },
            { "thread-1", "hi", {}, "turn-1" }, "TAVRIN_NOT_DISPATCHED: This Claude turn is stopping." },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The framework has already set up one turn. It is cut off before SetUp replaces it, so no
        // fake is left over, and the new turn overwrites the entry of thread-1 in the same state.
        TearDown();
        SetUp();
        test.change(*this);
        auto steered = run_task(claude_turn_steer(*m_state, test.request));
        ASSERT_FALSE(steered);
        // An empty text marks the row whose message contains the path of the temporary file and so
        // comes from the function that builds it.
        if (test.error.empty())
            EXPECT_EQ(steered.error(), unsupported_image_format_error(picture));
        else
            EXPECT_EQ(steered.error(), test.error);
        std::lock_guard lock(m_turn->progress.mutex);
        // A refused steer must be neither queued nor timed: either would make the turn hold its
        // next result for a message that was never sent.
        EXPECT_TRUE(m_turn->progress.steering_commands.empty());
        EXPECT_FALSE(m_turn->progress.last_steer_at);
    }
    // Nothing reached the fake.
    (void)run_task(m_turn->cut_off());
    EXPECT_TRUE(m_fake.logged("stdin").empty());
}

TEST_F(ClaudeTurnRefusalsTest, a_failed_steer_write_forgets_the_steer)
{
    (void)run_task(m_turn->cut_off());
    // Set back after the cut-off so that the steer passes the check for a finished turn and fails
    // at the write, the step this test is about.
    m_turn->running->store(true);
    auto steered = run_task(claude_turn_steer(*m_state, { "thread-1", "hi", {}, std::nullopt }));
    ASSERT_FALSE(steered);
    // Unlike the refusals above, this one comes after a write was tried. The message may have
    // arrived in part, so it is marked uncertain and not as never dispatched.
    EXPECT_TRUE(steered.error().starts_with("TAVRIN_DELIVERY_UNCERTAIN: Could not confirm Claude Zedi input write: ")) << steered.error();
    std::lock_guard lock(m_turn->progress.mutex);
    EXPECT_TRUE(m_turn->progress.steering_commands.empty());
    // The time of the attempt stays although the queued entry is taken back.
    EXPECT_TRUE(m_turn->progress.last_steer_at);
}

TEST_F(ClaudeTurnRefusalsTest, send_now_refusals_come_in_order)
{
    struct Case {
        const char* name;
        std::function<void(ClaudeTurnRefusalsTest&)> change;
        std::string thread;
        std::string turn;
        std::string error;
    };
    // Makes a change that records one steer: false for queued, true for already started. The outer
    // lambda copies its arguments because it runs after this call has returned.
    auto queue = [](const char* steer, bool started) {
        return [=](ClaudeTurnRefusalsTest& t) { t.with_progress([&](ClaudeTurnProgress& p) { p.steering_commands[steer] = started; }); };
    };
    // With all of these wrong, the first three rows vary only the thread and turn they ask for, so
    // their answers show that both are checked before the turn's own condition.
    auto everything_wrong = [](ClaudeTurnRefusalsTest& t) {
        t.m_turn->running->store(false);
        t.close_input();
        t.with_progress([](ClaudeTurnProgress& p) {
            p.interrupt_requested = true;
            p.interrupt_send_now = false;
        });
    };
    // Later rows go on with the order: closed input before stopping, stopping before missing
    // support, and missing support before the steer is looked up. A steer that has started is
    // reported as read even if its delivery was requested before.
    const std::vector<Case> cases = {
        { "another thread", everything_wrong, "thread-2", "turn-1", "Claude is not currently running in this thread" },
        { "another turn", everything_wrong, "thread-1", "turn-0", "Claude has already moved on to a different turn." },
        { "finished", everything_wrong, "thread-1", "turn-1", "This Claude turn has finished." },
        { "input closed",
            [](auto& t) {
                t.close_input();
                t.with_progress([](ClaudeTurnProgress& p) { p.interrupt_requested = true; });
            },
            "thread-1", "turn-1", "This Claude turn is finishing." },
        { "stopping",
            [](auto& t) {
                t.with_progress([](ClaudeTurnProgress& p) {
                    p.interrupt_requested = true;
                    p.interrupt_send_now = false;
                });
            },
            "thread-1", "turn-1", "This Claude turn is stopping." },
        { "unsupported, even for a queued steer",
            [queue](auto& t) {
                queue("steer-1", false)(t);
                t.with_progress([](ClaudeTurnProgress& p) { p.interrupt_send_now = false; });
            },
            "thread-1", "turn-1",
            "This Claude Zedi version does not support Send now safely. Update Claude Zedi or wait for the queued message." },
        { "unknown steer", [](auto&) {}, "thread-1", "turn-1", "Claude has already read this message, or it is no longer queued." },
        { "started steer, delivery requested",
            [queue](auto& t) {
                queue("steer-1", true)(t);
                t.with_progress([](ClaudeTurnProgress& p) { p.send_now_requests.insert("steer-1"); });
            },
            "thread-1", "turn-1", "Claude has already read this message, or it is no longer queued." },
        { "delivery requested",
            [queue](auto& t) {
                queue("steer-1", false)(t);
                t.with_progress([](ClaudeTurnProgress& p) { p.send_now_requests.insert("steer-1"); });
            },
            "thread-1", "turn-1", "Delivery has already been requested for this message." },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TearDown();
        SetUp();
        test.change(*this);
        auto delivered = run_task(claude_turn_deliver_steer_now(*m_state, test.thread, test.turn, "steer-1"));
        ASSERT_FALSE(delivered);
        EXPECT_EQ(delivered.error(), test.error);
    }
    (void)run_task(m_turn->cut_off());
    // None of the refusals may write an interrupt: one sent for the wrong steer would disturb the
    // running turn.
    EXPECT_TRUE(m_fake.logged("stdin").empty());
}

TEST_F(ClaudeTurnRefusalsTest, a_failed_delivery_request_is_forgotten)
{
    // Queued and not started, which is what a delivery request needs to get as far as the write.
    with_progress([](ClaudeTurnProgress& p) { p.steering_commands["steer-1"] = false; });
    (void)run_task(m_turn->cut_off());
    m_turn->running->store(true);
    auto delivered = run_task(claude_turn_deliver_steer_now(*m_state, "thread-1", "turn-1", "steer-1"));
    ASSERT_FALSE(delivered);
    EXPECT_TRUE(delivered.error().starts_with("Could not request Claude message delivery: ")) << delivered.error();
    std::lock_guard lock(m_turn->progress.mutex);
    // If the failed request stayed recorded, another try would be refused as already requested
    // though Claude Zedi never got it.
    EXPECT_TRUE(m_turn->progress.send_now_requests.empty());
}

TEST_F(ClaudeTurnRefusalsTest, an_answer_that_cannot_be_written_stays_pending_for_another_try)
{
    run_task([](ClaudeTurn& turn) -> asio::awaitable<void> {
        auto pending = co_await turn.pending_control_requests.lock();
        pending->insert("ask-1");
    }(*m_turn));
    // The request is pending and the turn registered, so the missing input is the only thing in
    // the way of both answers.
    close_input();
    auto answered = run_task(claude_permission_respond(*m_state, "thread-1", "ask-1", { { "behavior", "allow" } }));
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), "This Claude turn is finishing");
    auto refused = run_task(claude_control_error(*m_state, "thread-1", "ask-1", "No."));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "This Claude turn is finishing");
    // Looked up under its lock after two failed answers. Taking the id out before the write
    // succeeded would leave the question without any way to be answered.
    bool still_pending = run_task([](ClaudeTurn& turn) -> asio::awaitable<bool> {
        auto pending = co_await turn.pending_control_requests.lock();
        co_return pending->contains("ask-1");
    }(*m_turn));
    EXPECT_TRUE(still_pending);
}

TEST_F(ClaudeTurnRefusalsTest, an_interrupt_that_cannot_be_written_cuts_the_turn_off)
{
    auto missing = run_task(claude_turn_interrupt(m_state, "thread-2"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Claude is not currently running in this thread");

    // The command itself cuts the turn off when the write fails; a watchdog that fired before
    // the write would answer for a turn no longer running instead. It still ends in the test.
    m_state->timeouts.interrupt_watchdog = 1s;
    // The turn is still marked as running, so the interrupt gets as far as the write before it
    // fails.
    close_input();
    auto interrupted = run_task(claude_turn_interrupt(m_state, "thread-1"));
    ASSERT_FALSE(interrupted);
    EXPECT_EQ(interrupted.error(), "This Claude turn is finishing");
    // The command returns an error but has stopped the turn all the same, so the process must
    // disappear without another call.
    EXPECT_TRUE(eventually([&] { return m_turn->pid && process_gone(*m_turn->pid); }, 5s));
    EXPECT_FALSE(run_task(claude_turn_active(*m_state, "thread-1")));
    {
        std::lock_guard lock(m_turn->progress.mutex);
        // The request stays recorded even though it could not be written.
        EXPECT_TRUE(m_turn->progress.interrupt_requested);
    }
    // The watchdog found the turn ended and let go of it.
    EXPECT_TRUE(eventually([&] { return m_state.use_count() == 1; }, 5s));
}

TEST_F(ClaudeTurnRefusalsTest, a_turn_is_active_while_it_runs_or_its_cut_off_is_unconfirmed)
{
    struct Case {
        const char* thread;
        bool running;
        bool unconfirmed;
        bool active;
    };
    // The first row sets both flags and still gives false, because nothing is registered for
    // thread-2. For thread-1 either flag is enough: a turn that no longer runs but whose cut-off
    // is unconfirmed may still have a live process, so the thread is not free.
    for (const auto& test : { Case { "thread-2", true, true, false }, Case { "thread-1", true, false, true },
             Case { "thread-1", false, true, true }, Case { "thread-1", false, false, false } }) {
        m_turn->running->store(test.running);
        m_turn->cutoff_unconfirmed.store(test.unconfirmed);
        EXPECT_EQ(run_task(claude_turn_active(*m_state, test.thread)), test.active) << test.thread << test.running << test.unconfirmed;
    }
    m_turn->cutoff_unconfirmed.store(false);
}

TEST(ClaudeTurnCommandArguments, the_page_reaches_each_command_with_its_arguments)
{
    struct Case {
        const char* command;
        json arguments;
        std::optional<std::string> error;
    };
    // Only the first row has valid arguments; the others stop at the argument named in the error.
    // A missing key and a value of the wrong type are worded differently, and the latter repeats
    // the value, as with the integer 3. The steer row leaves out the expected turn as well, but
    // only attachments is reported.
    const std::vector<Case> cases = {
        { "claude_turn_active", { { "threadId", "t" } }, std::nullopt },
        { "claude_turn_steer", { { "threadId", "t" }, { "prompt", "p" } },
            "invalid args `attachments` for command `claude_turn_steer`: command claude_turn_steer missing required key attachments" },
        { "claude_turn_deliver_steer_now", { { "threadId", "t" }, { "expectedTurnId", "x" } },
            "invalid args `expectedSteerId` for command `claude_turn_deliver_steer_now`: command claude_turn_deliver_steer_now missing "
            "required key expectedSteerId" },
        { "claude_permission_respond", { { "threadId", "t" }, { "requestId", "r" } },
            "invalid args `result` for command `claude_permission_respond`: command claude_permission_respond missing required key result" },
        { "claude_control_error", { { "threadId", "t" }, { "requestId", "r" }, { "message", 3 } },
            "invalid args `message` for command `claude_control_error`: invalid type: integer `3`, expected a string" },
        { "claude_turn_kill", { { "threadId", 1 } },
            "invalid args `threadId` for command `claude_turn_kill`: invalid type: integer `1`, expected a string" },
        { "claude_turn_interrupt", json::object(),
            "invalid args `threadId` for command `claude_turn_interrupt`: command claude_turn_interrupt missing required key threadId" },
    };
    for (const auto& test : cases) {
        auto answer = tavrin_test::run_command(test.command, test.arguments);
        if (test.error) {
            ASSERT_FALSE(answer) << test.command;
            EXPECT_EQ(answer.error(), *test.error) << test.command;
        } else {
            ASSERT_TRUE(answer) << test.command << ": " << answer.error();
            // The valid call gets through to the command, which answers false because no turn runs
            // in that thread.
            EXPECT_EQ(std::get<json>(*answer), json(false));
        }
    }
}

}
}
