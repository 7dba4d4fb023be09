/*
 * Runs the Codex App Server client against a fake codex that plays a scripted scenario, and in the
 * last two tests against the real one. CodexFixture writes the scenario, points the environment at
 * the fake and records the events handed to the host. Tests then compare three views: the answer
 * to a request, the recorded events, and the fake's log of its arguments, environment and input.
 * The server's message loop runs on the shared runtime's threads, hence the recorder's mutex and
 * the polling waits. Tests that need another host or other timings install them before the first
 * start.
 */
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/sha256.hpp"
#include "diagnostics/performance.hpp"
#include "official_skills/publisher_packages.hpp"
#include "skills/skill_runtime.hpp"
#include "runtimes/codex/codex_runtime.hpp"
#include "runtimes/codex/codex_service.hpp"
#include "runtimes/codex/codex_start.hpp"
#include "runtimes/codex/command_output.hpp"
#include "runtimes/codex/shutdown.hpp"
#include "runtimes/common/runtime_state.hpp"
#include "runtimes/common/shared_child.hpp"
#include "base/async_runtime.hpp"
#include "support/async_support.hpp"
#include "support/test_support.hpp"
#include "../common/runtime_fixture.hpp"

namespace tavrin_vazi_lib::codex_app_server_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using tavrin_test::run_task;

using Server = std::shared_ptr<AppServer>;

/// Starts a task on the shared runtime without waiting for it.
template<typename T>
std::future<T> start_task(boost::asio::awaitable<T> task)
{
    // The future carries the task's result or its exception. Dropping it neither stops the task
    // nor waits for it, so a test that needs the task finished must call get().
    return boost::asio::co_spawn(AsyncRuntime::shared().executor(), std::move(task), boost::asio::use_future);
}

/// A Codex runtime over the fake executable, with every event recorded.
struct CodexFixture {
    // Must stay the first member: the initialisers of the two paths below read its root folder,
    // and members are initialised in order of declaration.
    tavrin_test::RuntimeMachine machine;
    fs::path codex = machine.root.path() / "bin" / "codex";
    fs::path log = machine.root.path() / "codex.log";
    RuntimeState state;
    /// Shared with the sink: a server's message loop may still report after the test ends.
    struct Recorder {
        std::mutex mutex;
        std::vector<std::pair<std::string, Json>> events;
    };
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();

    explicit CodexFixture(const std::vector<Json>& scenario)
    {
        fs::create_directories(codex.parent_path());
        // The fake is copied to a path of the test's own, so a test can change the file's time
        // stamp without touching the shared fake.
        fs::copy_file(std::string(TAVRIN_FAKES_DIR) + "/fake_codex", codex);
        std::string lines;
        // dump() escapes line breaks inside strings, so each rule stays on a line of its own.
        for (const auto& line : scenario)
            lines += line.dump() + "\n";
        tavrin_test::write_file(machine.root.path() / "scenario.jsonl", lines);
        machine.environment.set("TAVRIN_VAZI_CODEX_PATH", codex.string());
        machine.environment.set("FAKE_CODEX_SCENARIO", (machine.root.path() / "scenario.jsonl").string());
        machine.environment.set("FAKE_CODEX_LOG", log.string());
        // Planted so that the tests can see which provider variables reach the server: the first
        // test expects this one and the Azure endpoint to be gone and the OpenRouter key to pass.
        machine.environment.set("OPENAI_API_KEY", "sk-user-own");
        machine.environment.set("AZURE_OPENAI_ENDPOINT", "https://azure.example");
        machine.environment.set("OPENROUTER_API_KEY", "or-from-environment");
        CodexTimings timings;
        // A short wait keeps the tests quick in which a cutoff cannot be confirmed, since they sit
        // through it in full.
        timings.cutoff_wait = 300ms;
        state.codex_lifecycle = RuntimeLifecycle::create(timings);
        auto host = std::make_shared<CodexStartHost>();
        host->application_version = "1.31.5";
        host->events = [recorder = recorder](std::string_view event, Json payload) {
            std::lock_guard lock(recorder->mutex);
            recorder->events.emplace_back(std::string(event), std::move(payload));
        };
        state.codex_host = host;
    }

    // A server still running goes with the fixture: its reader and exit watch on the shared
    // runtime's threads would keep it alive after the test, as the application's exit never does.
    ~CodexFixture() { run_task(cut_off_current_codex_server(state)); }

    CodexFixture(const CodexFixture&) = delete;
    CodexFixture& operator=(const CodexFixture&) = delete;

    /// Batches then arrive as text, as in the application; they are recorded parsed, and
    /// their texts kept apart.
    std::shared_ptr<std::vector<std::string>> relay_batches_as_text()
    {
        auto texts = std::make_shared<std::vector<std::string>>();
        // Works on a copy of the current host, so the version and the sink for single events stay
        // in place. Call it before the server starts, and before any further copy of the host that
        // should keep the text sink.
        auto host = std::make_shared<CodexStartHost>(*state.codex_host);
        host->event_text = [recorder = recorder, texts](std::string_view event, std::string payload) {
            std::lock_guard lock(recorder->mutex);
            // Parsing comes before the move below, which may leave the payload empty. A batch that
            // is not valid JSON throws here.
            recorder->events.emplace_back(std::string(event), Json::parse(payload));
            texts->push_back(std::move(payload));
        };
        // The sink shares ownership of the list of texts, so a batch arriving after the caller has
        // dropped its pointer still has somewhere to go.
        state.codex_host = host;
        return texts;
    }

    std::expected<Server, std::string> ensure() { return run_task(ensure_codex_runtime(state)); }

    // Reports a failed start with EXPECT, because a gtest ASSERT cannot be used in a function that
    // returns a value. The caller gets null and must check it with ASSERT_TRUE before using the
    // server.
    Server started()
    {
        auto server = ensure();
        EXPECT_TRUE(server) << (server ? "" : server.error());
        return server ? *server : nullptr;
    }

    // Returns the values stored under one key of the fake's log, in the order they were written.
    // If the fake never ran there is no log; the stream then fails to open and the result is
    // empty, which is how a test proves that nothing was launched.
    std::vector<Json> logged(const char* key)
    {
        std::vector<Json> found;
        std::ifstream file(log);
        std::string line;
        while (std::getline(file, line)) {
            auto entry = Json::parse(line);
            if (entry.contains(key))
                found.push_back(entry[key]);
        }
        return found;
    }

    // Copies the list under the lock, so callers can walk it while the message loop goes on adding
    // events.
    std::vector<std::pair<std::string, Json>> recorded()
    {
        std::lock_guard lock(recorder->mutex);
        return recorder->events;
    }

    /// Waits, without any timing claim, until an event satisfies the predicate.
    bool wait_for_event(const std::function<bool(const std::string&, const Json&)>& wanted)
    {
        // Gives up after 2000 rounds of 5 ms, at least ten seconds. Each round looks through the
        // events from the beginning, so one that arrived before the call counts as well.
        for (int attempt = 0; attempt < 2000; ++attempt) {
            for (const auto& [name, payload] : recorded())
                if (wanted(name, payload))
                    return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::shared_ptr<AppServer> in_slot()
    {
        // The state is passed as a parameter and not captured: a coroutine keeps its parameters in
        // its own frame, but not the captures of the lambda it came from.
        return run_task([](RuntimeState& runtime) -> boost::asio::awaitable<Server> {
            auto slot = co_await runtime.app_server.lock();
            co_return *slot;
        }(state));
    }
};

bool is_dead_runtime(const std::string& name, const Json& payload)
{
    // The name is tested first because other events have no "alive" member, and at() throws on a
    // missing one.
    return name == "codex-runtime" && payload.at("alive") == false;
}

TEST(CodexAppServer, starts_with_a_clean_environment_and_a_numbered_handshake)
{
    // With no rules the fake falls back on its own default answers, which is enough for the
    // handshake and the two plain requests below.
    CodexFixture fixture(std::vector<Json> {});
    auto server = fixture.started();
    ASSERT_TRUE(server);

    auto argv = fixture.logged("argv");
    ASSERT_EQ(argv.size(), 1u);
    EXPECT_EQ(argv[0][1], "app-server");
    auto env = fixture.logged("env").at(0);
    // The server works in a home folder inside the application's data and not in the user's own;
    // its config.toml is read from there further down.
    EXPECT_EQ(env.at("CODEX_HOME"), (fixture.machine.root.path() / "data" / "dev.tavrin.zedi" / "codex-home").string())
        << env.at("CODEX_HOME");
    EXPECT_FALSE(env.contains("OPENAI_API_KEY"));
    EXPECT_FALSE(env.contains("AZURE_OPENAI_ENDPOINT"));
    EXPECT_EQ(env.at("OPENROUTER_API_KEY"), "or-from-environment") << "without a saved key it passes unchanged";
    EXPECT_EQ(env.at("LMSTUDIO_API_KEY"), "lm-studio");
    EXPECT_TRUE(env.at("PATH").get<std::string>().starts_with(fixture.codex.parent_path().string() + ":"));

    auto config = tavrin_test::read_file(fs::path(env.at("CODEX_HOME").get<std::string>()) / "config.toml");
    EXPECT_NE(config.find("base_url = \"https://openrouter.ai/api/v1\""), std::string::npos);

    auto read = run_task(server->send_request("thread/read", { { "threadId", "t" } }));
    ASSERT_TRUE(read) << read.error();
    // The client adds the instance to an object it gets as a result, so the fake's empty answer
    // comes back with this one member.
    EXPECT_EQ(*read, (Json { { "runtimeInstance", server->instance_id } }));
    ASSERT_TRUE(run_task(server->send_request("model/list", Json::object())));

    auto input = fixture.logged("stdin");
    // The four lines are initialize with id 1, the initialized notification without an id,
    // thread/read with id 2 and model/list with id 3. A notification uses up no number, so the ids
    // stay consecutive across it.
    ASSERT_EQ(input.size(), 4u);
    auto first = Json::parse(input[0].get<std::string>());
    EXPECT_EQ(first.at("id"), 1);
    EXPECT_EQ(first.at("method"), "initialize");
    EXPECT_EQ(first.at("params").at("clientInfo").at("name"), "tavrin-zedi");
    EXPECT_FALSE(first.contains("jsonrpc"));
    EXPECT_EQ(input[1], R"({"method":"initialized","params":{}})");
    EXPECT_EQ(input[2], R"({"id":2,"method":"thread/read","params":{"threadId":"t"}})");
    EXPECT_EQ(Json::parse(input[3].get<std::string>()).at("id"), 3);

    auto events = fixture.recorded();
    ASSERT_FALSE(events.empty());
    // The announcement that the runtime is alive must come before anything else the page hears
    // from this server.
    EXPECT_EQ(events.front().first, "codex-runtime");
    EXPECT_EQ(events.front().second,
        (Json { { "alive", true }, { "instance", server->instance_id }, { "runtimeInstance", server->instance_id } }));
    EXPECT_EQ(fixture.state.codex_identity->read()->process_id, *server->process_id);
}

// With a saved OpenRouter key the server gets the relay's token in its place, the page never
// sees that token (Codex names the relay's address in its errors), and no credential of
// another provider reaches the server.
TEST(CodexAppServer, the_server_gets_the_relay_token_for_the_saved_key_and_no_other_providers_credentials)
{
    const std::string key = "sk-or-v1-saved-key-0123456789abcdef";
    // The fake puts its own environment value where ${OPENROUTER_API_KEY} stands. That way its
    // messages contain the token, which the test cannot know before the start.
    const Json error_notice { { "method", "error" },
        { "params",
            { { "threadId", "t" }, { "turnId", "u" }, { "willRetry", false },
                { "error",
                    { { "message",
                        "stream disconnected before completion: error sending request for url "
                        "(http://127.0.0.1:1/${OPENROUTER_API_KEY}/responses)" } } } } } };
    // One request drives the token through three channels at once: a notification sent before the
    // answer, a line on standard error, and the message of the error answer itself.
    Json rule { { "on", "thread/read" }, { "before", Json::array({ error_notice }) },
        { "stderr", Json::array({ "ERROR codex_core: POST http://127.0.0.1:1/${OPENROUTER_API_KEY}/responses failed" }) },
        { "error", { { "code", -32000 }, { "message", "could not reach http://127.0.0.1:1/${OPENROUTER_API_KEY}/models" } } } };
    CodexFixture fixture(std::vector<Json> { rule });
    auto host = std::make_shared<CodexStartHost>(*fixture.state.codex_host);
    // Stands in for reading a saved key. Without this function the fixture's host has no saved
    // key, and the environment's value passes through as in the test above.
    host->read_openrouter_key = [key]() -> boost::asio::awaitable<std::optional<std::string>> { co_return key; };
    fixture.state.codex_host = host;
    // ANTHROPIC_SOMETHING_NEW is no name the code could list in advance, so the whole prefix has
    // to go. The kept names guard the other side: AWS_REGION is a setting and not a credential,
    // and ANTHROPIC without the underscore is not part of the prefix.
    const std::vector<std::string> removed { "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_VERTEX_PROJECT_ID",
        "ANTHROPIC_SOMETHING_NEW", "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_OAUTH_REFRESH_TOKEN", "AWS_ACCESS_KEY_ID",
        "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_BEARER_TOKEN_BEDROCK", "GOOGLE_APPLICATION_CREDENTIALS",
        "GOOGLE_API_KEY", "GEMINI_API_KEY", "CLOUDSDK_AUTH_ACCESS_TOKEN" };
    const std::vector<std::string> kept { "AWS_REGION", "AWS_PROFILE", "GOOGLE_CLOUD_PROJECT", "HTTPS_PROXY",
        "CODEX_OSS_BASE_URL", "ANTHROPIC" };
    for (const auto& name : removed)
        fixture.machine.environment.set(name, "secret-of-" + name);
    for (const auto& name : kept)
        fixture.machine.environment.set(name, "kept-" + name);

    auto server = fixture.started();
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->relay_token && server->relay_base_url);
    const std::string token = *server->relay_token;
    EXPECT_EQ(token.size(), 64u);
    // The token is the last segment of the relay's address, which is why an error that quotes a
    // URL would reveal it.
    EXPECT_TRUE(server->relay_base_url->ends_with("/" + token));
    auto env = fixture.logged("env").at(0);
    EXPECT_EQ(env.at("OPENROUTER_API_KEY"), token);
    // Searches the entire environment as text, so the saved key would be noticed under any
    // variable name.
    EXPECT_EQ(env.dump().find(key), std::string::npos);
    for (const auto& name : removed)
        EXPECT_FALSE(env.contains(name)) << name;
    for (const auto& name : kept)
        EXPECT_EQ(env.value(name, ""), "kept-" + name) << name;

    auto read = run_task(server->send_request("thread/read", { { "threadId", "t" } }));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "could not reach http://127.0.0.1:1/[hidden]/models");
    // Standard error travels apart from the answers, so its line may still be on the way when the
    // request returns.
    ASSERT_TRUE(fixture.wait_for_event([](const std::string&, const Json& payload) {
        return payload.value("stream", "") == "stderr" && payload.value("line", "").starts_with("ERROR codex_core");
    }));
    std::string seen;
    std::optional<Json> notice;
    for (const auto& [name, payload] : fixture.recorded()) {
        // Names and payloads are joined into one text, so a leak in any recorded event shows up in
        // the two searches below.
        seen += name + payload.dump();
        if (payload.value("method", "") == "error")
            notice = payload;
    }
    EXPECT_EQ(seen.find(token), std::string::npos);
    EXPECT_EQ(seen.find(key), std::string::npos);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->at("params").at("error").at("message"),
        "stream disconnected before completion: error sending request for url (http://127.0.0.1:1/[hidden]/responses)");
    EXPECT_NE(seen.find("POST http://127.0.0.1:1/[hidden]/responses failed"), std::string::npos);
}

TEST(CodexHiddenRelayToken, every_occurrence_is_hidden_and_other_text_kept)
{
    // Four times sixteen digits give 64 characters, the length of the token checked in the test
    // above.
    std::string token;
    for (int i = 0; i < 4; ++i)
        token += "0123456789abcdef";
    struct Case {
        std::string text;
        std::string hidden;
    };
    // The rows cover tokens back to back, several lines, and a token with a further hex digit on
    // either side, where "0" and "f" must stay. The last row is one character short, 63 instead of
    // 64, and must not change.
    for (const auto& [text, hidden] : std::vector<Case> {
             { "no token here", "no token here" },
             { "http://127.0.0.1:9/" + token + "/responses", "http://127.0.0.1:9/[hidden]/responses" },
             { token + token, "[hidden][hidden]" },
             { "A=" + token + "\nB=" + token, "A=[hidden]\nB=[hidden]" },
             { "0" + token + "f", "0[hidden]f" },
             { token.substr(1), token.substr(1) },
         }) {
        // The function edits its argument in place, so it works on a copy and the original text is
        // left for the failure message.
        auto changed = text;
        hide_relay_token(changed, token);
        EXPECT_EQ(changed, hidden) << text;
    }
}

TEST(CodexAppServer, two_calls_together_start_one_server)
{
    CodexFixture fixture(std::vector<Json> {});
    // Both calls are under way before either is waited for. The second must end up with the server
    // the first one started, which the equal pointers and the single launch in the log show.
    auto first_call = start_task(ensure_codex_runtime(fixture.state));
    auto second_call = start_task(ensure_codex_runtime(fixture.state));
    auto first = first_call.get();
    auto second = second_call.get();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(fixture.logged("argv").size(), 1u);
}

TEST(CodexAppServer, the_end_of_output_fails_requests_in_flight_as_uncertain_and_reports_the_runtime_dead)
{
    // The first request is never answered, but a turn/started notification precedes its silence;
    // the second makes the fake exit. Both requests are therefore open when the output ends.
    CodexFixture fixture({ { { "on", "thread/read" }, { "silent", true },
                               { "before",
                                   Json::array({ { { "method", "turn/started" },
                                       { "params", { { "threadId", "t1" }, { "turn", { { "id", "u1" } } } } } } }) } },
        { { "on", "model/list" }, { "exit", 0 } } });
    auto server = fixture.started();
    ASSERT_TRUE(server);
    auto silent = start_task(server->send_request("thread/read", { { "threadId", "t1" } }));
    // The first request is in the server's hands once its notification came back.
    ASSERT_TRUE(fixture.wait_for_event([](const std::string& name, const Json& payload) {
        return name == "codex-event" && payload.value("method", "") == "turn/started";
    }));
    auto ending = start_task(server->send_request("model/list", Json::object()));
    auto turn = std::pair(silent.get(), ending.get());
    // The prefix marks a request that may or may not have been carried out. Neither caller may be
    // told that it surely failed, since the server had the line before it went away.
    const std::string closed
        = "TAVRIN_DELIVERY_UNCERTAIN: Codex App Server connection closed before a protocol acknowledgement.";
    EXPECT_EQ(turn.first, std::unexpected(closed));
    EXPECT_EQ(turn.second, std::unexpected(closed));

    ASSERT_TRUE(fixture.wait_for_event(is_dead_runtime));
    auto events = fixture.recorded();
    auto closed_line = std::ranges::find_if(events, [](const auto& event) {
        return event.first == "codex-event" && event.second.value("line", "") == "Codex App Server connection closed";
    });
    auto dead = std::ranges::find_if(events, [](const auto& event) { return is_dead_runtime(event.first, event.second); });
    ASSERT_NE(closed_line, events.end());
    // Both iterators point into the same list, so this compares order: the closing line is
    // reported before the runtime is declared dead.
    EXPECT_LT(closed_line, dead);
    EXPECT_EQ(dead->second.at("cutoffConfirmed"), true);
    // "t1" is known from the turn/started notification, so the page can tell which thread lost its
    // turn.
    EXPECT_EQ(dead->second.at("threadIds"), Json::array({ "t1" }));
    EXPECT_FALSE(server->running.load());
    // The server's identity and instance go right after the event that announced its end.
    for (int i = 0; i < 500 && (fixture.state.codex_identity->read() || fixture.state.codex_lifecycle->lock()->instance); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fixture.state.codex_identity->read());
    EXPECT_FALSE(fixture.state.codex_lifecycle->lock()->instance);

    // The next use cuts the dead server off and starts a new one.
    auto next = fixture.started();
    ASSERT_TRUE(next);
    // The fresh instance id shows that the dead server was not simply handed out again from its
    // slot.
    EXPECT_NE(next->instance_id, server->instance_id);
}

TEST(CodexAppServer, server_errors_garbage_and_crashes)
{
    // The three thread/read rules are used up in order, one for each request. The first sends the
    // broken line "{" ahead of its error answer, so the answer also shows that the loop read on
    // past it.
    CodexFixture fixture({ { { "on", "thread/read" }, { "raw", { "{" } },
                               { "error", { { "code", -32000 }, { "message", "TAVRIN_NOT_DISPATCHED: no such thread" } } } },
        { { "on", "thread/read" }, { "error", { { "code", -32000 } } } },
        { { "on", "thread/read" }, { "result", nullptr } },
        { { "on", "model/list" }, { "signal", 11 } } });
    auto server = fixture.started();
    ASSERT_TRUE(server);
    // The server's text begins with a marker of the kind the client uses for its own delivery
    // states. It is reworded, so callers that look at the prefix do not mistake the server's claim
    // for the client's.
    EXPECT_EQ(run_task(server->send_request("thread/read", Json::object())),
        std::unexpected(std::string("Provider reported not-dispatched: no such thread")));
    EXPECT_TRUE(fixture.wait_for_event([](const std::string& name, const Json& payload) {
        return name == "codex-event" && payload.value("line", "") == "Invalid app-server message: {"
            && payload.at("stream") == "stderr";
    }));
    // An error object without a message still has to fail the request, with a fixed fallback text.
    EXPECT_EQ(run_task(server->send_request("thread/read", Json::object())),
        std::unexpected(std::string("Unknown Codex App Server error")));
    // A null result is a success. There is no object to put the instance into, so it comes back
    // unchanged.
    EXPECT_EQ(run_task(server->send_request("thread/read", Json::object())), Json(nullptr));

    // The fake ends by signal 11 here and sends no answer, so the outcome is as uncertain as after
    // an ordinary exit.
    auto crashed = run_task(server->send_request("model/list", Json::object()));
    ASSERT_FALSE(crashed);
    EXPECT_TRUE(crashed.error().starts_with("TAVRIN_DELIVERY_UNCERTAIN: ")) << crashed.error();
}

// A line nested deeper than the core reads would end it on the stack in the first copy: it is
// refused like garbage, and the loop reads on.
TEST(CodexAppServer, lines_nested_past_the_limit_are_refused_and_the_server_goes_on)
{
    // Builds balanced brackets, so nested(3) is "[[[]]]". The text is valid JSON, and depth is the
    // only reason to refuse it.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // An item's first delta goes out alone. Sending it first lets the deep delta that follows
    // arrive as a later piece of the same item.
    std::string first_delta = R"({"method":"item/agentMessage/delta","params":{"threadId":"t","turnId":"u","itemId":"i","delta":"a"}})";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        { "a notification", { R"({"method":"item/completed","params":{"threadId":"t","item":)" + nested(100'000) + "}}" } },
        { "a delta read without the full parse",
            { first_delta, R"({"method":"item/agentMessage/delta","params":{"threadId":"t","turnId":"u","itemId":"i","delta":"b","d":)"
                    + nested(600) + "}}" } },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The raw lines go out before the result, so a correct answer to the request proves that
        // the loop survived the deep line.
        CodexFixture fixture(std::vector<Json> { Json { { "on", "thread/read" }, { "raw", test.lines }, { "result", { { "read", true } } } } });
        auto server = fixture.started();
        ASSERT_TRUE(server);
        auto read = run_task(server->send_request("thread/read", Json::object()));
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->at("read"), true);
        // In both cases only the last line is too deep. It must be echoed in full behind the usual
        // wording for an unreadable line.
        const auto& deep = test.lines.back();
        EXPECT_TRUE(fixture.wait_for_event([&](const std::string& name, const Json& payload) {
            return name == "codex-event" && payload.value("stream", "") == "stderr"
                && payload.value("line", "") == "Invalid app-server message: " + deep;
        }));
        EXPECT_TRUE(server->running.load());
        ASSERT_TRUE(run_task(stop_codex_runtime(fixture.state)));
    }
}

TEST(CodexAppServer, a_failed_handshake_is_answered_and_leaves_the_slot_empty)
{
    CodexFixture fixture(std::vector<Json> {
        Json { { "on", "initialize" }, { "error", { { "code", -1 }, { "message", "bad handshake" } } } } });
    // The server's own message reaches the caller unchanged. The half-started server must then
    // leave neither a slot entry nor an identity, and the page still hears that it is dead.
    EXPECT_EQ(fixture.ensure(), std::unexpected(std::string("bad handshake")));
    EXPECT_FALSE(fixture.in_slot());
    EXPECT_FALSE(fixture.state.codex_identity->read());
    EXPECT_TRUE(fixture.wait_for_event(is_dead_runtime));
}

TEST(CodexAppServer, an_unconfirmed_cutoff_refuses_a_replacement_until_one_confirms)
{
    CodexFixture fixture(std::vector<Json> {});
    auto server = fixture.started();
    ASSERT_TRUE(server);
    // From here on the child handle behaves as if the process did not exit, so a cutoff runs into
    // its 300 ms limit without a confirmation.
    server->child->set_misbehaviour(SharedChild::Misbehaviour::NeverExits);
    // Marking the server as not running makes the next ensure try to replace it instead of handing
    // it out.
    server->running.store(false);
    const std::string refused = "The previous Codex runtime cutoff is unconfirmed; replacement was refused: Codex "
                                "runtime process did not exit within the cutoff deadline.";
    EXPECT_EQ(fixture.ensure(), std::unexpected(refused));
    // The second refusal matters: the first failed attempt must not clear the slot, or this call
    // would start a second server beside one that may still be alive.
    EXPECT_EQ(fixture.ensure(), std::unexpected(refused));
    EXPECT_EQ(fixture.in_slot(), server);
    EXPECT_EQ(fixture.logged("argv").size(), 1u);
    EXPECT_EQ(fixture.state.codex_lifecycle->lock()->instance, server->instance_id) << "still owns its work";

    // With the child behaving again the next start can confirm the cutoff, and only then does the
    // log show a second launch.
    server->child->set_misbehaviour(SharedChild::Misbehaviour::None);
    auto next = fixture.started();
    ASSERT_TRUE(next);
    EXPECT_NE(next, server);
    EXPECT_EQ(fixture.logged("argv").size(), 2u);
}

TEST(CodexAppServer, a_failed_try_wait_leaves_the_cutoff_unconfirmed)
{
    CodexFixture fixture(std::vector<Json> {});
    auto server = fixture.started();
    ASSERT_TRUE(server);
    server->child->set_misbehaviour(SharedChild::Misbehaviour::TryWaitFails);
    // Calls the cutoff directly, without a replacement attached, to see what it leaves behind when
    // the process cannot even be inspected.
    auto cutoff = run_task(cut_off_codex_runtime(*server));
    ASSERT_FALSE(cutoff);
    EXPECT_TRUE(cutoff.error().starts_with("Could not inspect the Codex runtime process before stopping it: "));
    EXPECT_TRUE(server->cutoff->unconfirmed.load());
    EXPECT_TRUE(fixture.state.codex_identity->read()) << "nothing is released";
    // The same server is cut off again. An unconfirmed cutoff is no final state: a later one that
    // succeeds releases the identity.
    server->child->set_misbehaviour(SharedChild::Misbehaviour::None);
    EXPECT_TRUE(run_task(cut_off_codex_runtime(*server)));
    EXPECT_FALSE(fixture.state.codex_identity->read());
}

TEST(CodexAppServer, an_executable_replaced_during_the_start_is_refused_and_located_again)
{
    CodexFixture fixture(std::vector<Json> {});
    auto host = std::make_shared<CodexStartHost>(*fixture.state.codex_host);
    // The key read happens between locating the executable and launching it.
    host->read_openrouter_key = [codex = fixture.codex]() -> boost::asio::awaitable<std::optional<std::string>> {
        // Setting the file's time back an hour is enough to count as a change, although path and
        // content are the same.
        fs::last_write_time(codex, fs::last_write_time(codex) - std::chrono::hours(1));
        co_return std::nullopt;
    };
    fixture.state.codex_host = host;
    auto started = fixture.ensure();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Codex changed while Tavrin Zedi was starting it. Try again.");
    // The refusal comes before the launch, so the replaced file was never run.
    EXPECT_TRUE(fixture.logged("argv").empty());
    // The remembered location has to be dropped. If it stayed, the next attempt would compare
    // against the old file again.
    EXPECT_FALSE(run_task([](RuntimeState& runtime) -> boost::asio::awaitable<bool> {
        auto cache = co_await runtime.codex_executable_cache.lock();
        co_return cache->has_value();
    }(fixture.state)));
}

TEST(CodexAppServer, a_restart_replaces_the_server_and_its_process)
{
    CodexFixture fixture(std::vector<Json> {});
    auto old = fixture.started();
    ASSERT_TRUE(old);
    auto restarted = run_task(restart_codex_runtime(fixture.state));
    ASSERT_TRUE(restarted) << restarted.error();
    auto current = fixture.in_slot();
    ASSERT_TRUE(current);
    EXPECT_NE(current->instance_id, old->instance_id);
    // No polling here: when the restart returns, the old process must already be gone.
    EXPECT_FALSE(tavrin_test::process_alive(static_cast<int>(*old->process_id)));
    EXPECT_TRUE(tavrin_test::process_alive(static_cast<int>(*current->process_id)));
    EXPECT_EQ(fixture.state.codex_identity->read(), current->identity);

    ASSERT_TRUE(run_task(stop_codex_runtime(fixture.state)));
    EXPECT_FALSE(fixture.in_slot());
    EXPECT_FALSE(tavrin_test::process_alive(static_cast<int>(*current->process_id)));
}

TEST(CodexAppServer, the_exit_shutdown_stops_the_server_even_while_its_slot_is_held)
{
    CodexFixture fixture(std::vector<Json> {});
    // An aliasing pointer with an empty owner: it points at the fixture's state but owns nothing,
    // so letting go of it does not delete a member of the fixture.
    std::shared_ptr<RuntimeState> state(std::shared_ptr<void> {}, &fixture.state);
    auto server = fixture.started();
    ASSERT_TRUE(server);
    run_task(shut_down_codex(state));
    EXPECT_FALSE(fixture.in_slot());
    EXPECT_FALSE(tavrin_test::process_alive(static_cast<int>(*server->process_id)));
    EXPECT_FALSE(fixture.state.codex_identity->read());

    // A start in progress holds the slot: its published child is killed all the same.
    auto next = fixture.started();
    ASSERT_TRUE(next);
    // Declared after the fixture, so the lock is released before the fixture's destructor runs its
    // own cutoff.
    auto held = fixture.state.app_server.try_lock();
    ASSERT_TRUE(held);
    run_task(shut_down_codex(state));
    EXPECT_FALSE(fixture.state.codex_identity->read());
    bool gone = false;
    // With the slot held, the shutdown may return before the process has ended, so its end is
    // polled for about two seconds.
    for (int attempt = 0; attempt < 400 && !gone; ++attempt) {
        gone = !tavrin_test::process_alive(static_cast<int>(*next->process_id));
        if (!gone)
            std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(gone);
}

/// Every delta payload the page received, in order, and the sizes of the batches it came in
/// (1 for a delta sent alone).
struct DeltaArrivals {
    std::vector<Json> deltas;
    std::vector<std::size_t> batches;
};

// Flattens both forms of delivery into one list: single events add a batch of 1, and a batch adds
// the number of message deltas in it. A batch without any adds a 0 to the sizes.
DeltaArrivals delta_arrivals(const std::vector<std::pair<std::string, Json>>& events)
{
    DeltaArrivals arrivals;
    auto is_delta = [](const Json& payload) { return payload.value("method", "") == "item/agentMessage/delta"; };
    for (const auto& [name, payload] : events) {
        if (name == "codex-event" && is_delta(payload)) {
            arrivals.deltas.push_back(payload);
            arrivals.batches.push_back(1);
        }
        if (name == "codex-events") {
            std::size_t size = 0;
            for (const auto& entry : payload)
                if (is_delta(entry)) {
                    arrivals.deltas.push_back(entry);
                    ++size;
                }
            arrivals.batches.push_back(size);
        }
    }
    return arrivals;
}

TEST(CodexAppServer, a_delta_burst_reaches_the_page_whole_in_order_with_the_first_delta_alone)
{
    const Json turn_started = { { "method", "turn/started" }, { "params", { { "threadId", "t1" }, { "turn", { { "id", "u1" } } } } } };
    // One notification, then a burst of 1000 numbered deltas for the same item, and only after
    // them the answer to turn/start.
    CodexFixture fixture(std::vector<Json> { Json { { "on", "turn/start" }, { "before", Json::array({ turn_started }) },
        { "burst", { { "count", 1000 }, { "threadId", "t1" }, { "turnId", "u1" }, { "itemId", "i1" } } } } });
    auto server = fixture.started();
    ASSERT_TRUE(server);
    ASSERT_TRUE(run_task(server->send_request("turn/start", { { "threadId", "t1" } })));

    // The answer flushes the batch, so every delta has been emitted when it returns.
    auto events = fixture.recorded();
    auto arrivals = delta_arrivals(events);
    ASSERT_EQ(arrivals.deltas.size(), 1000u);
    for (std::size_t at = 0; at < arrivals.deltas.size(); ++at) {
        const auto& delta = arrivals.deltas[at];
        // The running number in the text catches a lost, doubled or swapped delta at the exact
        // place where it happens.
        ASSERT_EQ(delta.at("params").at("delta"), "chunk " + std::to_string(at) + " of the answer");
        ASSERT_EQ(delta.at("runtimeInstance"), server->instance_id);
    }
    EXPECT_EQ(arrivals.batches.front(), 1u) << "the item's first delta goes out alone";
    // The first delta alone is one entry. With at most 128 in a batch, the other 999 need at least
    // eight more.
    EXPECT_GT(arrivals.batches.size(), 1u);
    for (auto size : arrivals.batches)
        EXPECT_LE(size, 128u);
    auto started = std::ranges::find_if(events, [](const auto& event) {
        return event.first == "codex-event" && event.second.value("method", "") == "turn/started";
    });
    auto first_delta = std::ranges::find_if(events, [](const auto& event) {
        return event.first == "codex-event" && event.second.value("method", "") == "item/agentMessage/delta";
    });
    // Deltas may be gathered, but they must not overtake the message that opens their turn.
    EXPECT_LT(started, first_delta);
    // The scenario never ends the turn, so its thread must still be counted as active.
    EXPECT_TRUE(fixture.state.codex_lifecycle->lock()->active_turn_threads.contains("t1"));
}

TEST(CodexAppServer, deltas_relayed_as_text_read_as_the_full_parse_reads_them_in_order)
{
    const std::vector<std::string> lines = {
        // The item's first piece goes out alone.
        R"({"method":"item/agentMessage/delta","params":{"threadId":"t9","turnId":"u9","itemId":"i9","delta":"first"}})",
        R"({ "params" : {"threadId":"t9","turnId":"u9","itemId":"i9","delta":"caf\u00e9 \"2\""}, "method":"item/agentMessage/delta" } )",
        // A server-given instance member is replaced by the server's own.
        R"({"method":"item/plan/delta","runtimeInstance":"spoofed","params":{"threadId":"t9"}})",
        // A repeated member: the full parse decides which one counts.
        R"({"method":"turn/started","method":"item/reasoning/textDelta","params":{"threadId":"t9","delta":"r"}})",
        R"({"method":"thread/tokenUsage/updated","params":{"threadId":"t9"}})",
        R"({"method":"item/commandExecution/outputDelta","params":{"threadId":"t10","delta":"x"}})",
    };
    Json raw = Json::array();
    // The lines go to the fake as strings and not as parsed JSON, so odd spacing, escapes and
    // repeated members reach the client exactly as written.
    for (const auto& line : lines)
        raw.push_back(line);
    CodexFixture fixture(std::vector<Json> { Json { { "on", "turn/start" }, { "raw", raw } } });
    auto texts = fixture.relay_batches_as_text();
    auto server = fixture.started();
    ASSERT_TRUE(server);
    ASSERT_TRUE(run_task(server->send_request("turn/start", { { "threadId", "t1" } })));

    std::vector<Json> expected;
    for (const auto& line : lines) {
        auto message = Json::parse(line);
        // Assignment overwrites the member, so the "spoofed" value of the third line must come out
        // as the real instance, the same as for lines that had none.
        message["runtimeInstance"] = server->instance_id;
        expected.push_back(std::move(message));
    }
    std::vector<Json> arrived;
    std::vector<std::string> single_methods;
    // Walks single events and batches in the order they were recorded, so the comparison also
    // catches a batch sent on the wrong side of a single event.
    for (const auto& [name, payload] : fixture.recorded()) {
        if (name == "codex-events") {
            for (const auto& entry : payload)
                arrived.push_back(entry);
        } else if (name == "codex-event" && payload.contains("method")) {
            arrived.push_back(payload);
            single_methods.push_back(payload.at("method"));
        }
    }
    EXPECT_EQ(arrived, expected);
    // Only the item's first piece and the token usage message travel alone; the other four lines
    // must have come in batches.
    EXPECT_EQ(single_methods, (std::vector<std::string> { "item/agentMessage/delta", "thread/tokenUsage/updated" }));
    // Proves that batches really took the text route. Otherwise the test could pass on events
    // delivered as JSON.
    EXPECT_FALSE(texts->empty());
    EXPECT_TRUE(server->has_loaded_thread("t10")) << "a relayed delta still makes its thread known";
}

TEST(CodexAppServer, command_output_waits_as_bytes_and_one_record_names_the_process_and_the_bytes_waiting_until_taken)
{
    // "h\u00e9llo" split inside its accent; output naming a thread, or with Base64 that is not
    // canonical, keeps its own event.
    const std::vector<std::string> lines = {
        R"({"method":"command/exec/outputDelta","params":{"processId":"p\"1","stream":"stdout","deltaBase64":"aMM=","capReached":false}})",
        R"({"method":"command/exec/outputDelta","params":{"processId":"p\"1","stream":"stdout","deltaBase64":"qWxsbwo=","capReached":false}})",
        R"({"method":"command/exec/outputDelta","params":{"processId":"p2","deltaBase64":"eA=="}})",
        R"({"method":"command/exec/outputDelta","params":{"processId":"p2","deltaBase64":"eQ"}})",
        R"({"method":"command/exec/outputDelta","params":{"threadId":"t","processId":"p2","deltaBase64":"eg=="}})",
    };
    Json raw = Json::array();
    for (const auto& line : lines)
        raw.push_back(line);
    CodexFixture fixture(std::vector<Json> { Json { { "on", "turn/start" }, { "raw", raw } } });
    // Must come before the host is copied below, so that the copy carries the text sink as well as
    // the output buffers.
    fixture.relay_batches_as_text();
    auto buffers = std::make_shared<CommandOutputBuffers>();
    auto host = std::make_shared<CodexStartHost>(*fixture.state.codex_host);
    host->command_output = buffers;
    fixture.state.codex_host = host;
    auto server = fixture.started();
    ASSERT_TRUE(server);
    ASSERT_TRUE(run_task(server->send_request("turn/start", { { "threadId", "t1" } })));

    // The record that takes the place of held output: it names the process and the number of bytes
    // waiting, without the bytes.
    auto held = [&](const char* process, int bytes) {
        return Json { { "method", "command/exec/outputDelta" }, { "params", { { "processId", process }, { "heldBytes", bytes } } },
            { "runtimeInstance", server->instance_id } };
    };
    // Output that is not held must arrive as it was sent, with only the instance added.
    auto as_sent = [&](const std::string& line) {
        auto message = Json::parse(line);
        message["runtimeInstance"] = server->instance_id;
        return message;
    };
    // The second piece of "p\"1" comes while the first waits untaken: no record of its own.
    std::vector<Json> expected { held("p\"1", 2), held("p2", 1), as_sent(lines[3]), as_sent(lines[4]) };
    std::vector<Json> arrived;
    for (const auto& [name, payload] : fixture.recorded())
        if (name == "codex-events")
            for (const auto& entry : payload) {
                if (entry.value("method", "") != "command/exec/outputDelta")
                    continue;
                arrived.push_back(entry);
                if (entry.at("params").contains("heldBytes")) {
                    EXPECT_EQ(entry, payload.back()) << "held output's record goes at once, not with a later batch";
                }
            }
    EXPECT_EQ(arrived, expected);
    // The two pieces are 68 C3 and A9 6C 6C 6F 0A, which makes seven bytes. Joined before anything
    // is decoded, C3 A9 becomes one whole accented letter again.
    auto taken = buffers->take("p\"1");
    EXPECT_EQ(std::string(taken.begin(), taken.end()), "h\xC3\xA9llo\n");
    // Only the first piece of "p2" was held. The one without Base64 padding and the one naming a
    // thread went to the page as events, so they must not turn up here a second time.
    taken = buffers->take("p2");
    EXPECT_EQ(std::string(taken.begin(), taken.end()), "x");
}

TEST(CodexAppServer, a_late_reply_finds_no_taker_but_settles_its_command)
{
    CodexFixture fixture({ { { "on", "command/exec" }, { "delay_ms", 1000 }, { "result", { { "exitCode", 0 } } } },
        { { "on", "thread/read" }, { "result", { { "which", "the second request's" } } } } });
    CodexTimings timings;
    // Without extra time the request gives up after its own 50 ms, well ahead of the fake's reply
    // at 1000 ms.
    timings.command_grace = 0ms;
    // Replaces the fixture's lifecycle, which has to happen before the start so that the server is
    // created with these timings.
    fixture.state.codex_lifecycle = RuntimeLifecycle::create(timings);
    auto server = fixture.started();
    ASSERT_TRUE(server);

    // The fake answers a whole second later, long after the command's own 50 ms.
    auto command = run_task(server->send_request("command/exec", { { "command", { "true" } }, { "timeoutMs", 50 } }));
    EXPECT_EQ(command, std::unexpected(std::string("TAVRIN_DELIVERY_UNCERTAIN: Codex App Server timed out while handling command/exec")));
    EXPECT_EQ(fixture.state.codex_lifecycle->lock()->command_count, 1u) << "a command that may run stays counted";

    // The late reply comes first on the wire; the next request still gets its own answer.
    auto read = run_task(server->send_request("thread/read", Json::object()));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->at("which"), "the second request's");
    EXPECT_EQ(fixture.state.codex_lifecycle->lock()->command_count, 0u) << "the late reply settles the command";
    {
        // The message loop uses the same table, so it is read under its mutex. Empty means that
        // the late reply left no forgotten entry behind.
        std::lock_guard lock(server->pending_mutex);
        EXPECT_TRUE(server->pending.empty());
    }
    for (const auto& [name, payload] : fixture.recorded())
        EXPECT_FALSE(payload.contains("result")) << "responses never reach the page: " << name << " " << payload.dump();
    EXPECT_TRUE(server->running.load());
}

TEST(CodexAppServer, invalid_utf8_on_the_output_ends_the_server_cleanly)
{
    // {"\xff"} and no answer: the line cannot be read as text.
    CodexFixture fixture(
        std::vector<Json> { Json { { "on", "thread/read" }, { "raw_hex", "7b22ff227d0a" }, { "silent", true } } });
    auto server = fixture.started();
    ASSERT_TRUE(server);
    auto read = run_task(server->send_request("thread/read", Json::object()));
    EXPECT_EQ(read,
        std::unexpected(std::string(
            "TAVRIN_DELIVERY_UNCERTAIN: Codex App Server connection closed before a protocol acknowledgement.")));
    ASSERT_TRUE(fixture.wait_for_event(is_dead_runtime));

    auto events = fixture.recorded();
    // The wait above has already shown that this event exists, so the iterator can be used without
    // another check.
    auto dead = std::ranges::find_if(events, [](const auto& event) { return is_dead_runtime(event.first, event.second); });
    EXPECT_EQ(dead->second.at("cutoffConfirmed"), true);
    // The fake would have gone on waiting for input, so its end comes from the cutoff and not from
    // an exit of its own.
    EXPECT_FALSE(tavrin_test::process_alive(static_cast<int>(*server->process_id))) << "the fake still read its input";
    // Every payload can go to the page as JSON text: no raw byte slipped into an event.
    for (const auto& [name, payload] : events)
        EXPECT_NO_THROW((void)payload.dump()) << name;
    auto next = fixture.started();
    ASSERT_TRUE(next);
    EXPECT_NE(next->instance_id, server->instance_id);
}

TEST(CodexAppServer, a_server_that_stops_reading_cannot_hang_a_write)
{
    CodexFixture fixture(std::vector<Json> { Json { { "on", "thread/read" }, { "stop_reading", true } } });
    CodexTimings timings;
    // No grace and a short cutoff wait: the blocked write then ends at the command's own 200 ms,
    // and replacing the server does not take long either.
    timings.command_grace = 0ms;
    timings.cutoff_wait = 300ms;
    fixture.state.codex_lifecycle = RuntimeLifecycle::create(timings);
    auto server = fixture.started();
    ASSERT_TRUE(server);
    auto stalled = start_task(server->send_request("thread/read", Json::object()));
    // The third input line is the thread/read, after initialize and initialized. The large write
    // may begin only once the fake has taken it and stopped reading.
    for (int attempt = 0; attempt < 2000 && fixture.logged("stdin").size() < 3; ++attempt)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(fixture.logged("stdin").size(), 3u) << "the fake took the request that stops it";

    // A line far beyond the pipe's buffer: its write runs until the command's 200 ms deadline.
    Json params { { "command", { "true" } }, { "timeoutMs", 200 }, { "cwd", std::string(4u << 20, 'a') } };
    auto written = run_task(server->send_request("command/exec", std::move(params)));
    // The text says "writing input" and not "handling command/exec": the line never went out
    // whole. Part of it may have, so the delivery still counts as uncertain.
    EXPECT_EQ(written, std::unexpected(std::string("TAVRIN_DELIVERY_UNCERTAIN: Codex App Server timed out while writing input")));
    EXPECT_FALSE(server->running.load()) << "a server that cannot take input counts as dead";

    // The next use replaces it; the stalled request learns the connection closed.
    auto next = fixture.started();
    ASSERT_TRUE(next);
    EXPECT_NE(next->instance_id, server->instance_id);
    EXPECT_FALSE(tavrin_test::process_alive(static_cast<int>(*server->process_id)));
    // Collected only now, because it is the cutoff of the old server, made by the new start, that
    // ends this request.
    auto stalled_answer = stalled.get();
    ASSERT_FALSE(stalled_answer);
    EXPECT_TRUE(stalled_answer.error().starts_with("TAVRIN_DELIVERY_UNCERTAIN: ")) << stalled_answer.error();
}

TEST(CodexAppServer, a_grandchild_holding_the_output_ends_with_the_exited_server)
{
    // The grandchild inherits the output pipe and lives for a minute. Waiting for the end of the
    // output alone would keep the request open that long after the server's exit.
    CodexFixture fixture(std::vector<Json> { Json { { "on", "thread/read" }, { "grandchild_ms", 60000 } } });
    auto server = fixture.started();
    ASSERT_TRUE(server);
    auto read = run_task(server->send_request("thread/read", Json::object()));
    EXPECT_EQ(read,
        std::unexpected(std::string(
            "TAVRIN_DELIVERY_UNCERTAIN: Codex App Server connection closed before a protocol acknowledgement.")));
    auto grandchild = fixture.logged("grandchild");
    ASSERT_EQ(grandchild.size(), 1u);
    int grandchild_pid = grandchild[0].get<int>();
    ASSERT_TRUE(fixture.wait_for_event(is_dead_runtime));
    EXPECT_FALSE(server->running.load());
    // The end must also be a confirmed cutoff, even though the server itself had exited on its
    // own.
    EXPECT_TRUE(fixture.wait_for_event([](const std::string& name, const Json& payload) {
        return is_dead_runtime(name, payload) && payload.at("cutoffConfirmed") == true;
    }));
    // The kill is sent before the loop ends; the grandchild's new parent reaps it after.
    bool gone = false;
    for (int attempt = 0; attempt < 2000 && !gone; ++attempt) {
        gone = !tavrin_test::process_alive(grandchild_pid);
        if (!gone)
            std::this_thread::sleep_for(5ms);
    }
    // If the test is about to fail, the grandchild is ended here so that it does not linger for
    // the rest of its minute.
    if (!gone)
        ::kill(grandchild_pid, SIGKILL);
    EXPECT_TRUE(gone) << "the grandchild outlived the server it was spawned by";
}

TEST(CodexAppServer, requests_of_the_server_are_kept_until_it_reports_them_resolved)
{
    // The two requests differ in the type of their id: the number 7 and the text "7". JSON-RPC
    // treats them as different, and so must the table.
    const Json numeric = { { "id", 7 }, { "method", "item/commandExecution/requestApproval" },
        { "params", { { "threadId", "t1" }, { "turnId", "u1" }, { "itemId", "c1" } } } };
    const Json text = { { "id", "7" }, { "method", "item/fileChange/requestApproval" },
        { "params", { { "threadId", "t1" }, { "turnId", "u1" }, { "itemId", "f1" } } } };
    CodexFixture fixture(std::vector<Json> { Json { { "on", "turn/start" }, { "before", Json::array({ numeric, text }) } } });
    auto server = fixture.started();
    ASSERT_TRUE(server);
    ASSERT_TRUE(run_task(server->send_request("turn/start", { { "threadId", "t1" } })));
    // Takes a copy under the lock, since the message loop changes the table from another thread.
    auto table = [&] {
        std::lock_guard lock(server->server_requests_mutex);
        return server->server_requests;
    };
    // The key is the id in its JSON form, so the text id keeps its quotes and the two entries
    // cannot collide.
    EXPECT_EQ(table(),
        (std::map<std::string, CodexServerRequestIdentity> {
            { "7", { "item/commandExecution/requestApproval", "t1", "u1", "c1" } },
            { "\"7\"", { "item/fileChange/requestApproval", "t1", "u1", "f1" } } }));
    EXPECT_TRUE(fixture.wait_for_event([&](const std::string& name, const Json& payload) {
        return name == "codex-event" && payload.value("method", "") == "item/fileChange/requestApproval"
            && payload.at("runtimeInstance") == server->instance_id;
    }));

    // Writes an answer as a raw line and returns once the server's matching report was seen. An
    // ASSERT inside leaves only this lambda, not the test.
    auto answer = [&](const std::string& line, const Json& id) {
        // Bounds the write, so a server that stops reading makes the test fail instead of hang.
        auto deadline = CodexTimings::Clock::now() + 10s;
        ASSERT_TRUE(run_task(write_app_server_input(*server, line + "\n", deadline)));
        ASSERT_TRUE(fixture.wait_for_event([&](const std::string& name, const Json& payload) {
            return name == "codex-event" && payload.value("method", "") == "serverRequest/resolved"
                && payload.at("params").at("requestId") == id;
        }));
    };
    answer(R"({"id":7,"result":{"decision":"accept"}})", 7);
    // Checked right after the event, so the entry has to be gone before the page hears that the
    // request is resolved.
    EXPECT_EQ(table().size(), 1u);
    EXPECT_TRUE(table().contains("\"7\"")) << "only the number's entry goes";
    answer(R"({"id":"7","result":{"decision":"decline"}})", "7");
    EXPECT_TRUE(table().empty());
    auto input = fixture.logged("stdin");
    EXPECT_EQ(input.back(), R"({"id":"7","result":{"decision":"decline"}})");
}

TEST(CodexAppServer, the_server_runs_with_the_runtime_search_path)
{
    CodexFixture fixture(std::vector<Json> {});
    ASSERT_TRUE(fixture.started());
    auto path = fixture.logged("env").at(0).at("PATH").get<std::string>();
    // The executable lies in a "bin" folder whose parent is the package root. The package's own
    // tool folders are derived from that root and come right behind "bin".
    auto bin = fixture.codex.parent_path();
    auto root = bin.parent_path();
    EXPECT_TRUE(path.starts_with(bin.string() + ":" + (root / "codex-path").string() + ":"
        + (root / "codex-resources" / "zsh" / "bin").string() + ":"))
        << path;
    // The machine's own search path stays usable between the package's folders in front and the
    // home folder's entry at the end.
    EXPECT_NE(path.find(fixture.machine.path_bin.string()), std::string::npos) << path;
    EXPECT_TRUE(path.ends_with(":" + (fixture.machine.home / ".volta" / "bin").string())) << path;
}

TEST(CodexAppServer, the_memory_snapshot_counts_the_server_even_while_a_start_holds_its_slot)
{
    CodexFixture fixture(std::vector<Json> {});
    auto server = fixture.started();
    ASSERT_TRUE(server);
    // Plays a start in progress. A snapshot that waited for this slot would never return, because
    // the test holds the lock throughout.
    auto held = fixture.state.app_server.try_lock();
    ASSERT_TRUE(held);
    auto snapshot = run_task(process_memory_snapshot(fixture.state));
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_TRUE(snapshot->app_server_resident_bytes);
    // The server alone would make one, so the count must cover at least one more process.
    EXPECT_GE(snapshot->managed_process_count, 2u);
}

TEST(CodexAppServer, the_real_codex_answers_the_handshake_and_read_only_requests_offline)
{
    fs::path real = fs::path(TAVRIN_PEERS_BIN) / "codex";
    // Fails instead of skipping, so a machine without the real executable does not look like a
    // passed test.
    if (!fs::exists(real))
        FAIL() << "The real codex is not installed under tests/peers (run scripts/setup.sh).";
    CodexFixture fixture(std::vector<Json> {});
    // Overrides the fake's path set by the fixture. The canonical path follows symbolic links to
    // the actual file.
    fixture.machine.environment.set("TAVRIN_VAZI_CODEX_PATH", fs::canonical(real).string());
    // The real codex starts through node, wherever the machine keeps it.
    fixture.machine.environment.set("PATH", "/usr/local/bin:/usr/bin:/bin");
    auto server = fixture.started();
    ASSERT_TRUE(server);
    auto account = run_task(server->send_request("account/read", Json::object()));
    ASSERT_TRUE(account) << account.error();
    EXPECT_EQ(account->at("runtimeInstance"), server->instance_id);
    auto models = run_task(server->send_request("model/list", Json::object()));
    ASSERT_TRUE(models) << models.error();
    ASSERT_TRUE(run_task(restart_codex_runtime(fixture.state)));
    // The same promise as with the fake: once the restart returns, the replaced process is gone.
    EXPECT_FALSE(tavrin_test::process_alive(static_cast<int>(*server->process_id)));
    ASSERT_TRUE(run_task(stop_codex_runtime(fixture.state)));
}

// Runs in a process of its own: the publisher catalogue is read once per process, here from a
// file of the test's own.
TEST(CodexAppServer, the_real_codex_lists_an_installed_publisher_skill_from_the_skill_runtime)
{
    // Environment variables are set for the whole process further down, so besides the catalogue
    // this too calls for a process of the test's own.
    if (!tavrin_test::in_own_process())
        return;
    fs::path real = fs::path(TAVRIN_PEERS_BIN) / "codex";
    if (!fs::exists(real))
        FAIL() << "The real codex is not installed under tests/peers (run scripts/setup.sh).";
    tavrin_test::TempDir temp;
    // The paths are looked up as plain text in codex's answer at the end, and a symbolic link in
    // the temporary folder's path could make them differ.
    auto root = fs::canonical(temp.path());
    auto skills = root / "skills";
    auto package = skills / "anthropic-publisher-sample";
    fs::create_directories(package);
    official_skills::OfficialSkillCatalogEntry entry;
    entry.id = "anthropic-publisher-sample";
    entry.publisher = "anthropic";
    entry.title = entry.description = entry.notes = "Publisher sample";
    entry.repository = "anthropics/skills";
    entry.path = "skills/publisher-sample";
    entry.revision = std::string(40, 'd');
    entry.license = "Apache-2.0";
    const std::vector<std::pair<std::string, std::string>> files = {
        { "SKILL.md", "---\ndescription: Formats publisher samples.\n---\nUse [the guide](docs/guide.md).\n" },
        { "docs/guide.md", "Guide.\n" },
    };
    // Hash and size come from the very texts that are written below, and the entries get the same
    // order as the list, because the next loop pairs the two by index.
    for (const auto& [path, text] : files)
        entry.files.push_back({ path, sha256_hex(text), text.size(), false });
    for (std::size_t i = 0; i < files.size(); ++i)
        ASSERT_TRUE(official_skills::write_package_file(package, entry.files[i], files[i].second));
    // The receipt is made from the same entry as the catalogue record, so the installed package
    // and the catalogue describe the same files.
    tavrin_test::write_file(package / official_skills::receipt_file_name, official_skills::receipt_text(official_skills::receipt_for(entry)));
    nlohmann::ordered_json record = official_skills::catalog_entry_json(entry);
    // Sets the record's file list explicitly, one object for each packaged file, before the
    // catalogue is written.
    record["files"] = nlohmann::ordered_json::array();
    for (const auto& file : entry.files)
        record["files"].push_back(official_skills::package_file_json(file));
    tavrin_test::write_file(root / "catalog.json",
        nlohmann::ordered_json { { "catalog", nlohmann::ordered_json::array({ record }) }, { "recognized", nlohmann::ordered_json::array() } }.dump());
    ::setenv("TAVRIN_TEST_AUTOMATION", "1", 1);
    ::setenv("TAVRIN_TEST_OFFICIAL_SKILLS", (root / "catalog.json").c_str(), 1);
    auto runtime = root / "app-data" / "skill-runtime";
    std::vector<skills::SkillBridgeConfig> list { { (package / "SKILL.md").string(), "publisher-sample", true } };
    // Must run after the variables above are set: the catalogue is read only once, and a later
    // change of the path would go unnoticed.
    auto built = skills::build_skill_runtime(runtime, skills, list);
    ASSERT_TRUE(built) << built.error();
    // The guide lies beside SKILL.md in the package and is only linked from it, so this shows that
    // the build brings over more than the main file.
    ASSERT_TRUE(fs::exists(runtime / "publisher-sample" / "docs" / "guide.md"));

    CodexFixture fixture(std::vector<Json> {});
    fixture.machine.environment.set("TAVRIN_VAZI_CODEX_PATH", fs::canonical(real).string());
    fixture.machine.environment.set("PATH", "/usr/local/bin:/usr/bin:/bin");
    auto server = fixture.started();
    ASSERT_TRUE(server);
    // The extra root has to be registered before the list is asked for; that request then forces a
    // reload.
    auto set = run_task(server->send_request("skills/extraRoots/set", Json { { "extraRoots", Json::array({ runtime.string() }) } }));
    ASSERT_TRUE(set) << set.error();
    auto listed = run_task(server->send_request("skills/list", Json { { "cwds", Json::array({ root.string() }) }, { "forceReload", true } }));
    ASSERT_TRUE(listed) << listed.error();
    // dump() without arguments writes no spaces, which is why the name is searched for without one
    // after the colon.
    auto text = listed->dump();
    // Listed under the plug-in's name, from the provider mirror.
    EXPECT_NE(text.find("\"name\":\"brenvolt-skills:publisher-sample\""), std::string::npos) << text;
    // The path must lie in the built runtime folder. One under "skills" would mean that codex had
    // picked up the installed package directly.
    EXPECT_NE(text.find((runtime / "publisher-sample" / "SKILL.md").string()), std::string::npos) << text;
    ASSERT_TRUE(run_task(stop_codex_runtime(fixture.state)));
}

}
}
