/*
 * Drives command calls through the handler, from gate and registry lookup to argument decoding,
 * execution and the single answer. The fixture registers small echo and constant commands under
 * real table names, and its call helper blocks until the responder delivers, so direct and task
 * commands can be tested alike. A call goes to the gate first, which may answer it outright;
 * otherwise it runs the registered command or is answered as not found. Further tests cover the
 * registry's own checks, the responder's promise to answer once, raw header lookup and the parsing
 * of argument text.
 */
#include "app/initial_state.hpp"
#include "ipc/command_handler.hpp"
#include "release_qa/command_gate.hpp"

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/async_runtime.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/command_table.hpp"
#include "ipc/shared_state.hpp"

namespace tavrin_vazi_lib {
namespace {

using nlohmann::json;

// Collects the one answer of a call.
struct Answer {
    // Must stay declared before the future, since members are initialised in declaration order and
    // the future is taken from this promise.
    std::promise<CommandResult> promise;
    std::future<CommandResult> future = promise.get_future();
    std::atomic<int> count { 0 };

    CommandResponder responder()
    {
        // The callback holds a pointer to this object, so the Answer has to stay in place and
        // alive until the call has been answered.
        return CommandResponder([this](CommandResult result) {
            // Counted before the promise is set, so a reader woken by the future already sees this
            // answer. A second answer would still be counted, although set_value then throws.
            ++count;
            promise.set_value(std::move(result));
        });
    }

    // Can be used once per Answer, because get() on the future moves the result out and leaves the
    // future invalid.
    CommandResult get()
    {
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        return future.get();
    }
};

class CommandHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        register_initial_state(*state);
        // A direct and a task command with a required string, an optional integer and
        // an optional flag, both echoing what they decoded.
        auto echo = [](const CommandInvocation& invocation) -> CommandResult {
            // The required text is read before the optional count, so when both are bad the error
            // names someText. The run counter moves only after both have decoded, which lets tests
            // prove that bad arguments run nothing.
            auto text = invocation.required<std::string>("someText");
            if (!text)
                return std::unexpected(text.error());
            auto count = invocation.optional<std::uint32_t>("count");
            if (!count)
                return std::unexpected(count.error());
            ++runs();
            return json { { "text", *text }, { "count", count->value_or(7) }, { "window", invocation.window_label() } };
        };
        registry->add_direct("startup_failed", echo);
        // The invocation is taken by value and so lives in the coroutine frame. That keeps the
        // reference captured by the blocking work valid while the coroutine is suspended.
        registry->add_task("state_read", [echo](CommandInvocation invocation) -> boost::asio::awaitable<CommandResult> {
            auto value = co_await run_blocking(*test_runtime(), [&] { return echo(invocation); });
            co_return value;
        });
        registry->add_task("claude_turn_start", [](CommandInvocation) -> boost::asio::awaitable<CommandResult> {
            ++runs();
            co_return json("started");
        });
        registry->add_task("codex_rpc", [](CommandInvocation) -> boost::asio::awaitable<CommandResult> {
            co_return json("rpc");
        });
        registry->add_task("transcription_copy_openrouter_account_key", [](CommandInvocation) -> boost::asio::awaitable<CommandResult> {
            co_return json("longest");
        });
        registry->add_task("custom_font_read", [](CommandInvocation) -> boost::asio::awaitable<CommandResult> {
            co_return RawBytes { { 0x00, 0x01, 0x02 } };
        });
        // The co_return after the throw is never reached, but it makes the lambda a coroutine.
        // Without it the exception would leave the plain call instead of being raised inside the
        // awaitable.
        registry->add_task("audit_append", [](CommandInvocation) -> boost::asio::awaitable<CommandResult> {
            throw std::runtime_error("boom");
            co_return json(nullptr);
        });
        // The counter is static and outlives each fixture, so it is reset here to keep one test's
        // runs out of the next test's count.
        runs() = 0;
    }

    // One runtime is shared by all the tests that ask for it and is created on first use; a
    // function-local static is initialised once even if several threads arrive together.
    static AsyncRuntime* test_runtime()
    {
        static AsyncRuntime runtime(2, 2);
        return &runtime;
    }

    static std::atomic<int>& runs()
    {
        static std::atomic<int> counter { 0 };
        return counter;
    }

    // Builds a fresh handler around the fixture's state and registry, so each call can choose its
    // own gate. It waits for the answer before returning, which keeps the local Answer alive for
    // the responder that points to it, and then checks that exactly one answer arrived.
    CommandResult call(CommandGate gate, std::string name, json args, std::string window = "main")
    {
        CommandHandler handler(state, registry, gate, test_runtime());
        Answer answer;
        handler.handle_or_not_found(CommandCall { std::move(name), std::move(window), std::move(args), answer.responder() });
        auto result = answer.get();
        EXPECT_EQ(answer.count.load(), 1);
        return result;
    }

    std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
    std::shared_ptr<CommandRegistry> registry = std::make_shared<CommandRegistry>();
};

std::string error_of(const CommandResult& result)
{
    return result ? std::string("<no error>") : result.error();
}

// Turns every kind of result into JSON so that tests can compare with one expression. An error or
// raw bytes become a marked string, which makes a failed comparison print the cause instead of
// throwing. JsonText is parsed again, so member order is not checked through this helper.
json json_of(const CommandResult& result)
{
    if (!result)
        return json("<error: " + result.error() + ">");
    if (auto* value = std::get_if<json>(&*result))
        return *value;
    if (auto* text = std::get_if<JsonText>(&*result))
        return json::parse(text->text);
    return json("<raw bytes>");
}

TEST_F(CommandHandlerTest, a_task_placed_on_the_blocking_pool_starts_and_answers_there)
{
    // Reports whether the coroutine body itself runs on a blocking pool thread, so the two
    // registrations below differ only in their place argument.
    auto where = [](CommandInvocation) -> boost::asio::awaitable<CommandResult> {
        co_return json { { "pool", test_runtime()->blocking_pool().get_executor().running_in_this_thread() } };
    };
    registry->add_task("preference_learning_list", where, TaskPlace::BlockingPool);
    registry->add_task("preference_learning_forget", where);
    EXPECT_EQ(json_of(call(CommandGate(), "preference_learning_list", json::object())), (json { { "pool", true } }));
    EXPECT_EQ(json_of(call(CommandGate(), "preference_learning_forget", json::object())), (json { { "pool", false } }));
    EXPECT_EQ(registry->task_place("preference_learning_list"), TaskPlace::BlockingPool);
    // Registered in SetUp without a place, so this also pins down the default.
    EXPECT_EQ(registry->task_place("claude_turn_start"), TaskPlace::Runtime);
}

TEST_F(CommandHandlerTest, direct_and_task_commands_decode_their_arguments)
{
    // With count absent, the 7 comes from value_or in the echo command, and "main" from the
    // default window of call().
    EXPECT_EQ(json_of(call(CommandGate(), "startup_failed", { { "someText", "a" } })),
        (json { { "text", "a" }, { "count", 7 }, { "window", "main" } }));
    EXPECT_EQ(json_of(call(CommandGate(), "state_read", { { "someText", "b" }, { "count", 3 } }, "other")),
        (json { { "text", "b" }, { "count", 3 }, { "window", "other" } }));
    EXPECT_EQ(runs().load(), 2);
}

TEST_F(CommandHandlerTest, bad_arguments_answer_the_exact_sentence_and_run_nothing)
{
    struct Case {
        json args;
        std::string error;
    };
    // A null and a key in the wrong case both count as missing. For count, -1 and 4294967296 are
    // integers outside the u32 range, whose largest value is 4294967295, and give "invalid value";
    // 1.5 and "3" are not integers at all and give "invalid type". Arguments that are not an
    // object fail as a whole, under the name `arguments`.
    const Case cases[] = {
        { json::object(), "invalid args `someText` for command `state_read`: command state_read missing required key someText" },
        { { { "someText", nullptr } }, "invalid args `someText` for command `state_read`: command state_read missing required key someText" },
        { { { "sometext", "x" } }, "invalid args `someText` for command `state_read`: command state_read missing required key someText" },
        { { { "someText", 5 } }, "invalid args `someText` for command `state_read`: invalid type: integer `5`, expected a string" },
        { { { "someText", "x" }, { "count", -1 } }, "invalid args `count` for command `state_read`: invalid value: integer `-1`, expected u32" },
        { { { "someText", "x" }, { "count", 4294967296ull } }, "invalid args `count` for command `state_read`: invalid value: integer `4294967296`, expected u32" },
        { { { "someText", "x" }, { "count", 1.5 } }, "invalid args `count` for command `state_read`: invalid type: floating point `1.5`, expected u32" },
        { { { "someText", "x" }, { "count", "3" } }, "invalid args `count` for command `state_read`: invalid type: a string, expected u32" },
        { json::array({ 1 }), "invalid args `arguments` for command `state_read`: invalid type: a sequence, expected a map" },
        { json("text"), "invalid args `arguments` for command `state_read`: invalid type: a string, expected a map" },
        { json(true), "invalid args `arguments` for command `state_read`: invalid type: boolean `true`, expected a map" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(call(CommandGate(), "state_read", c.args)), c.error) << c.args.dump();
        // The same cases go through the direct command, where only the command name may differ.
        // regex_replace changes every match, which matters because the missing-key sentence holds
        // the name twice.
        EXPECT_EQ(error_of(call(CommandGate(), "startup_failed", c.args)),
            std::regex_replace(c.error, std::regex("state_read"), "startup_failed"))
            << c.args.dump();
    }
    EXPECT_EQ(runs().load(), 0);
}

TEST_F(CommandHandlerTest, names_are_matched_exactly_and_unbuilt_commands_are_not_found)
{
    struct Case {
        std::string name;
        std::string expected;
    };
    // The near misses are one byte shorter or longer than a registered name, differ in case, or
    // carry a trailing space, which shows up as the double space in the answer. The stray 0xFF
    // byte is answered as U+FFFD, keeping the sentence valid UTF-8.
    const Case cases[] = {
        { "codex_rpc", "rpc" },
        { "transcription_copy_openrouter_account_key", "longest" },
        { "codex_rp", "Command codex_rp not found" },
        { "transcription_copy_openrouter_account_keyx", "Command transcription_copy_openrouter_account_keyx not found" },
        { "state_reaD", "Command state_reaD not found" },
        { "state_read ", "Command state_read  not found" },
        { "no_such_command", "Command no_such_command not found" },
        // In the table but not built yet: never a fake answer.
        { "git_workspace_commit", "Command git_workspace_commit not found" },
        { "tray_status", "Command tray_status not found" },
        { "state\xff_read", "Command state\xEF\xBF\xBD_read not found" },
    };
    for (const auto& c : cases) {
        auto result = call(CommandGate(), c.name, json::object());
        // Both registered commands answer with a JSON string, so found and not-found cases can be
        // compared as plain text.
        EXPECT_EQ(result ? json_of(result).get<std::string>() : result.error(), c.expected) << c.name;
    }
}

TEST_F(CommandHandlerTest, not_handled_leaves_the_call_to_the_shell)
{
    CommandHandler handler(state, registry, CommandGate(), test_runtime());
    Answer answer;
    CommandCall call { "git_workspace_commit", "main", json::object(), answer.responder() };
    // When handle returns false it must not have consumed the call: the name is still readable and
    // the responder unanswered, so the caller can pass the call on or answer it itself.
    EXPECT_FALSE(handler.handle(call));
    EXPECT_EQ(call.name, "git_workspace_commit");
    EXPECT_FALSE(call.responder.answered());
    call.responder.respond(json("shell answered"));
    EXPECT_EQ(json_of(answer.get()), json("shell answered"));
}

TEST_F(CommandHandlerTest, raw_bytes_and_thrown_errors_are_answered_once)
{
    auto raw = call(CommandGate(), "custom_font_read", json::object());
    ASSERT_TRUE(raw);
    ASSERT_TRUE(std::holds_alternative<RawBytes>(*raw));
    EXPECT_EQ(std::get<RawBytes>(*raw).bytes, (std::vector<std::uint8_t> { 0, 1, 2 }));
    // The exception's text becomes part of an ordinary error answer. If it escaped instead, the
    // caller would never learn why its call failed.
    EXPECT_EQ(error_of(call(CommandGate(), "audit_append", json::object())), "Command audit_append failed: boom");
}

// The gate is asked before the registry. That is why an unknown name gets the refusal here instead
// of "not found", and why registered commands such as claude_turn_start are refused without
// running.
TEST_F(CommandHandlerTest, release_qa_gate_lets_the_allow_list_through_and_answers_the_rest)
{
    const std::string refusal = "This action is unavailable in the credential-free release QA profile";
    // Allowed and built: runs as usual.
    EXPECT_EQ(json_of(call(CommandGate(release_qa_gate_answer), "state_read", { { "someText", "q" } }))["text"], "q");
    // Allowed but not built: not found, as in an ordinary run.
    EXPECT_EQ(error_of(call(CommandGate(release_qa_gate_answer), "state_write", json::object())), "Command state_write not found");
    // Refused, built or not, direct or task, known or unknown.
    for (std::string name : { "claude_turn_start", "tray_configure", "tray_status", "transcription_request_id", "no_such", "x", "codex_rpc" })
        EXPECT_EQ(error_of(call(CommandGate(release_qa_gate_answer), name, json::object())), refusal) << name;
    // Only the allowed state_read has run. Had the gate let claude_turn_start through, the count
    // would be 2.
    EXPECT_EQ(runs().load(), 1);

    // None of the commands from here on is registered in the fixture, so these values can only
    // come from the gate itself.
    EXPECT_EQ(json_of(call(CommandGate(release_qa_gate_answer), "claude_models", json::object())), json::array());
    EXPECT_EQ(json_of(call(CommandGate(release_qa_gate_answer), "cursor_models", json::object())), json::array());
    for (std::string name : { "has_lmstudio_key", "has_openrouter_key", "claude_turn_active", "cursor_turn_active" })
        EXPECT_EQ(json_of(call(CommandGate(release_qa_gate_answer), name, json::object())), json(false)) << name;

    // The three runtime statuses share this warning but not their members: the claude status has
    // authMethod, the cursor one does not, and the codex one has its own set. Each comparison
    // covers the whole object, so an added or missing member fails it.
    const std::string w = "Providers and authentication are disabled in the release QA profile.";
    EXPECT_EQ(json_of(call(CommandGate(release_qa_gate_answer), "claude_runtime_status", json::object())),
        (json { { "available", false }, { "path", nullptr }, { "version", nullptr }, { "loggedIn", false },
            { "authMethod", nullptr }, { "email", nullptr }, { "subscriptionType", nullptr }, { "warning", w } }));
    EXPECT_EQ(json_of(call(CommandGate(release_qa_gate_answer), "cursor_runtime_status", json::object())),
        (json { { "available", false }, { "path", nullptr }, { "version", nullptr }, { "loggedIn", false },
            { "email", nullptr }, { "subscriptionType", nullptr }, { "warning", w } }));
    json codex { { "available", false }, { "source", nullptr }, { "path", nullptr }, { "runningPath", nullptr },
        { "dataHome", nullptr }, { "version", nullptr }, { "runningVersion", nullptr }, { "runningCommands", 0 },
        { "runtimeChanged", false }, { "compatible", false }, { "warning", w } };
    EXPECT_EQ(json_of(call(CommandGate(release_qa_gate_answer), "codex_runtime_status", json::object())), codex);
    EXPECT_EQ(json_of(call(CommandGate(release_qa_gate_answer), "codex_runtime_status_refresh", json::object())), codex);
}

TEST_F(CommandHandlerTest, release_qa_allow_list_has_26_names_all_in_the_table)
{
    int allowed = 0;
    for (const auto& entry : command_table()) {
        // An empty gate answer means the call is let through; fixed values and refusals both count
        // as answers. Letting one more table name through therefore means raising the 26 below.
        if (!release_qa_gate_answer(entry.name))
            ++allowed;
    }
    EXPECT_EQ(allowed, 26);
}

TEST_F(CommandHandlerTest, direct_calls_finish_before_the_handler_returns)
{
    CommandHandler handler(state, registry, CommandGate(), test_runtime());
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) {
        // The callback writes to a plain vector on the caller's stack without a lock. The size is
        // checked straight after handle returns, so a direct command that answered later would
        // fail here.
        CommandCall call { "startup_failed", "main", json { { "someText", std::to_string(i) } },
            CommandResponder([&order, i](CommandResult) { order.push_back(i); }) };
        ASSERT_TRUE(handler.handle(call));
        EXPECT_EQ(order.size(), static_cast<std::size_t>(i + 1));
    }
}

TEST(CommandRegistry, refuses_names_outside_the_table_and_wrong_kinds)
{
    CommandRegistry registry;
    auto direct = [](const CommandInvocation&) -> CommandResult { return json(nullptr); };
    auto task = [](CommandInvocation) -> boost::asio::awaitable<CommandResult> { co_return json(nullptr); };
    // The three refusals in turn: a name outside the table, a task command added as direct, and a
    // direct command added as a task.
    EXPECT_THROW(registry.add_direct("not_a_command", direct), std::logic_error);
    EXPECT_THROW(registry.add_direct("state_read", direct), std::logic_error);
    EXPECT_THROW(registry.add_task("startup_ready", task), std::logic_error);
    registry.add_task("state_read", task);
    // A second registration throws instead of replacing the first, so two modules cannot silently
    // claim the same command.
    EXPECT_THROW(registry.add_task("state_read", task), std::logic_error);
}

TEST(CommandResponder, answers_exactly_once_even_when_dropped)
{
    std::vector<std::string> answers;
    auto sink = [&answers](CommandResult result) { answers.push_back(result ? "value" : result.error()); };
    {
        CommandResponder responder(sink);
        responder.respond(json(1));
        // The first answer wins and this one is dropped without an error.
        responder.respond(json(2));
    }
    {
        // Going out of scope unanswered sends the fallback sentence, so a caller is not left
        // waiting by a command that forgot to respond.
        CommandResponder dropped(sink);
    }
    {
        // Moving hands over the duty to answer. Both objects are destroyed here, yet only one
        // fallback is sent, since the moved-from responder stays silent; otherwise the list below
        // would have four entries.
        CommandResponder first(sink);
        CommandResponder second = std::move(first);
    }
    EXPECT_EQ(answers, (std::vector<std::string> { "value", "The command ended without an answer.", "The command ended without an answer." }));
}

TEST(RawBody, headers_match_without_regard_to_case)
{
    RawBody body { {}, { { "Tavrin-Transcription-Id", "abc" }, { "tavrin-audio-commit", "1" } } };
    EXPECT_EQ(body.header("tavrin-transcription-id"), "abc");
    EXPECT_EQ(body.header("TAVRIN-AUDIO-COMMIT"), "1");
    EXPECT_FALSE(body.header("Tavrin-Audio-Sequence"));
}

}
}

namespace tavrin_vazi_lib {
namespace {

TEST(ParseArguments, answers_valid_utf8_sentences_for_any_bytes)
{
    EXPECT_EQ(parse_arguments("state_read", R"({"key":"a"})").value(), (nlohmann::json { { "key", "a" } }));
    // The inputs are a stray byte outside a string, an invalid byte inside one, an empty text and
    // an unclosed object.
    for (std::string_view text : { std::string_view("{\x8c}"), std::string_view("{\"a\":\"\xff\"}"), std::string_view(""), std::string_view("{") }) {
        auto parsed = parse_arguments("state\xff", text);
        ASSERT_FALSE(parsed);
        EXPECT_TRUE(parsed.error().starts_with("invalid args `arguments` for command `state\xEF\xBF\xBD`: ")) << parsed.error();
        // dump() throws on invalid UTF-8 by default, so this proves that neither the bad input
        // bytes nor the 0xFF in the command name reach the sentence unrepaired.
        EXPECT_NO_THROW((void)nlohmann::json(parsed.error()).dump());
    }
}

// A member named twice anywhere inside an argument is refused for that argument instead of
// one value silently winning; the top level is the argument readers' own.
TEST(ParseArguments, a_member_named_twice_in_an_argument_is_refused)
{
    auto twice = parse_arguments("claude_turn_start", R"({"options":{"cwd":"/a","prompt":"x","cwd":"/b"}})");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "invalid args `options` for command `claude_turn_start`: duplicate field `cwd`");
    // Records inside a list, and objects deeper still, are held to the same rule.
    auto in_list = parse_arguments("local_skills_sync",
        R"({"folder":"/f","skills":[{"sourcePath":"/a","name":"a","enabled":true},{"name":"b","name":"c"}]})");
    ASSERT_FALSE(in_list);
    EXPECT_EQ(in_list.error(), "invalid args `skills` for command `local_skills_sync`: duplicate field `name`");
    // The error names the top-level argument that holds the repetition, here `a`, and the repeated
    // member `d`, however many objects and lists lie between them.
    auto deep = parse_arguments("x", R"({"a":{"b":[[{"c":{"d":1,"d":2}}]]}})");
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "invalid args `a` for command `x`: duplicate field `d`");
    // A repetition after a repeated top-level name is still found.
    EXPECT_FALSE(parse_arguments("x", R"({"a":1,"a":2,"b":{"k":1,"k":2}})"));
    // The same name in sibling or nested objects is no repetition.
    EXPECT_TRUE(parse_arguments("claude_turn_start", R"({"options":{"cwd":"/a","agents":[{"cwd":1},{"cwd":2}]},"cwd":"/c"})"));
    EXPECT_TRUE(parse_arguments("claude_turn_start", R"({"a":{"k":1},"b":{"k":2}})"));
}

// A page text cut in the middle of a surrogate pair is kept, its lone half read as
// U+FFFD; pairs, escaped backslashes and text outside strings stay as they are.
TEST(ParseArguments, lone_surrogate_escapes_read_as_the_replacement_character)
{
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        std::string_view text;
        std::string expected;
    };
    const Case cases[] = {
        { R"({"a":"x\ud83d"})", "x" + replacement },
        { R"({"a":"\udc00y"})", replacement + "y" },
        { R"({"a":"\ud83d\ude00"})", "\xF0\x9F\x98\x80" },
        { R"({"a":"\ud83d\ud83d\ude00"})", replacement + "\xF0\x9F\x98\x80" },
        { R"({"a":"\ud83d\u0041"})", replacement + "A" },
        { R"({"a":"\\ud83d"})", "\\ud83d" },
        { R"({"a":"\"\ud83d"})", "\"" + replacement },
        { R"({"a":"\u00e9"})", "\xC3\xA9" },
    };
    for (const auto& c : cases) {
        auto parsed = parse_arguments("state_write", c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        EXPECT_EQ((*parsed)["a"], c.expected) << c.text;
    }
    // Member names are repaired in the same way as values.
    auto key = parse_arguments("state_write", R"({"\udbff":1})");
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->contains(replacement));
    // With nothing to replace, the result is empty rather than a copy of the text.
    EXPECT_FALSE(replace_lone_surrogate_escapes(R"({"a":"\ud83d\ude00","b":"plain"})"));
    // Still malformed JSON: refused as before.
    EXPECT_FALSE(parse_arguments("state_write", R"({"a":"\ud83d)"));
    // Two hex digits do not make a complete escape, so the repair must leave this for the parser
    // to refuse.
    EXPECT_FALSE(parse_arguments("state_write", R"({"a":"\ud8"})"));
}

}
}
