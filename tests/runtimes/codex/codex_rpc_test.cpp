/*
 * Runs codex_rpc and codex_respond against a scripted fake executable and checks what the caller
 * gets back, what reached the server and what the page was told. A test hands RpcFixture a list of
 * rules, which go into a scenario file for the next fake process; the calls then pass through the
 * provider and lifecycle state, and the fake logs what it reads. Assertions read that log, shared
 * by the processes of one fixture, and a list of events that other threads may fill under a mutex.
 * Tests that give a replacement server other rules start the first server before they swap the
 * scenario. Effects that arrive from other threads are polled for.
 */
#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/child_agent_state.hpp"
#include "provider_auth/billing.hpp"
#include "provider_auth/provider_auth_state.hpp"
#include "provider_auth/provider_locks.hpp"
#include "runtimes/codex/app_server.hpp"
#include "runtimes/codex/codex_respond.hpp"
#include "runtimes/codex/codex_rpc.hpp"
#include "runtimes/codex/codex_service.hpp"
#include "runtimes/codex/codex_start.hpp"
#include "runtimes/codex/runtime_lifecycle.hpp"
#include "runtimes/common/runtime_state.hpp"
#include "runtimes/common/shared_child.hpp"
#include "support/async_support.hpp"
#include "support/services_support.hpp"
#include "support/test_support.hpp"
#include "../common/runtime_fixture.hpp"

namespace tavrin_vazi_lib::codex_rpc_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Reply = std::expected<Json, std::string>;
using provider_auth::AuthProvider;
using provider_auth::BillingChoice;
using tavrin_test::run_task;
using Rules = std::vector<Json>;

/// The Codex runtime over the fake executable, with provider accounts and bridge sessions
/// of its own and the OpenAI billing choice stored in the real billing file.
struct RpcFixture {
    tavrin_test::RuntimeMachine machine;
    fs::path codex = machine.root.path() / "bin" / "codex";
    fs::path log = machine.root.path() / "codex.log";
    fs::path scenario = machine.root.path() / "scenario.jsonl";
    // Canonical because the writable-roots test compares this path with one the runtime has
    // resolved; a temporary directory reached through a symlink would otherwise give two spellings
    // of the same place. Only the root exists at this point, so the root is resolved and the last
    // part is appended.
    fs::path project = fs::canonical(machine.root.path()) / "project";
    RuntimeState state;
    provider_auth::ProviderAuthState auth;
    agents::ChildAgentState bridges;
    /// The events the runtime sent, by name, from whichever thread sent them.
    struct Events {
        std::mutex mutex;
        std::vector<std::pair<std::string, Json>> list;
    };
    // Shared with the host's callback, which keeps its own reference, so an event sent late from a
    // runtime thread still has a list to land in.
    std::shared_ptr<Events> events = std::make_shared<Events>();

    explicit RpcFixture(const std::vector<Json>& rules, std::optional<BillingChoice> openai = BillingChoice::subscription)
    {
        // The executable, the scenario and the environment are set up before any call can launch a
        // process. The constructor itself starts no server; the first call that needs one does.
        fs::create_directories(codex.parent_path());
        fs::create_directories(project);
        fs::copy_file(std::string(TAVRIN_FAKES_DIR) + "/fake_codex", codex);
        use_scenario(rules);
        machine.environment.set("TAVRIN_VAZI_CODEX_PATH", codex.string());
        machine.environment.set("FAKE_CODEX_SCENARIO", scenario.string());
        machine.environment.set("FAKE_CODEX_LOG", log.string());
        // Only the cutoff wait is set here; the other timings keep the defaults of CodexTimings.
        CodexTimings timings;
        timings.cutoff_wait = 300ms;
        state.codex_lifecycle = RuntimeLifecycle::create(timings);
        auto host = std::make_shared<CodexStartHost>();
        host->application_version = "1.31.5";
        // The init-capture copies the shared pointer rather than `this`, and the lock is needed
        // because the sender's thread is not the one that reads the list in the assertions.
        host->events = [events = events](std::string_view name, Json payload) {
            std::lock_guard lock(events->mutex);
            events->list.emplace_back(std::string(name), std::move(payload));
        };
        state.codex_host = host;
        // With a choice, the real writer stores it. Without one, the file is written by hand with
        // null for both providers, which the gate rows expect to surface as billing_read_error and
        // not as a default choice.
        if (openai)
            EXPECT_TRUE(run_task(provider_auth::write_billing(auth, AuthProvider::openai, *openai)));
        else
            tavrin_test::write_file(machine.root.path() / "data" / "dev.tavrin.zedi" / "provider-billing.json",
                R"({"openai":null,"claude":null})");
    }

    // A server still running goes with the fixture: its reader and exit watch on the shared
    // runtime's threads would keep it alive after the test, as the application's exit never does.
    ~RpcFixture() { run_task(cut_off_current_codex_server(state)); }

    // A copy would share the log, the scenario and the event list, and its destructor would cut
    // off a server as well.
    RpcFixture(const RpcFixture&) = delete;
    RpcFixture& operator=(const RpcFixture&) = delete;

    /// The rules the next fake process reads (a running one keeps what it read at its start).
    void use_scenario(const std::vector<Json>& rules)
    {
        // One JSON object per line. Two rules for the same method serve successive requests, as
        // the provider tests rely on, and a method without a rule still gets a successful answer,
        // which is why many tests pass an empty list.
        std::string lines;
        for (const auto& rule : rules)
            lines += rule.dump() + "\n";
        tavrin_test::write_file(scenario, lines);
    }

    Reply rpc(const std::string& method, Json params)
    {
        // Goes through codex_rpc rather than straight to the server, so the gates, the provider
        // checks and the restart handling all take part in what a test sees.
        return run_task(codex_rpc(CodexRpcServices { state, auth, bridges }, method, std::move(params)));
    }

    std::shared_ptr<AppServer> started()
    {
        // Returns the server already running if there is one, so a test can also use this to get
        // hold of the server an earlier call started. A failed start is recorded without ending
        // the test and gives null.
        auto server = run_task(ensure_codex_runtime(state));
        EXPECT_TRUE(server) << (server ? "" : server.error());
        return server ? *server : nullptr;
    }

    /// The requests that reached the fake, by method, in order (the handshake left out).
    std::vector<std::string> methods()
    {
        std::vector<std::string> found;
        // The log also holds answers to server requests, which have no "method"; they are skipped
        // here. The list spans restarts, so a request sent again to a replacement process would
        // show up twice.
        for (const auto& line : stdin_lines()) {
            auto message = Json::parse(line);
            if (message.contains("method") && message["method"] != "initialize" && message["method"] != "initialized")
                found.push_back(message["method"]);
        }
        return found;
    }

    std::vector<std::string> stdin_lines()
    {
        // The log mixes kinds of entry: those with "stdin" carry a line the fake read, kept as
        // text, and those with "argv" mark a process start. Returning the text unparsed lets a
        // test compare the exact bytes of an answer.
        std::vector<std::string> found;
        std::ifstream file(log);
        std::string line;
        while (std::getline(file, line)) {
            // The fake may still be writing its last line.
            auto entry = Json::parse(line, nullptr, false);
            if (!entry.is_discarded() && entry.contains("stdin"))
                found.push_back(entry["stdin"]);
        }
        return found;
    }

    /// The params of the last request of that method that reached the fake.
    Json sent_params(const std::string& method)
    {
        // Later requests overwrite earlier ones. If the method never arrived the result stays
        // null, which differs from the empty object of a request sent without parameters.
        Json found;
        for (const auto& line : stdin_lines()) {
            auto message = Json::parse(line);
            if (message.value("method", "") == method)
                found = message["params"];
        }
        return found;
    }

    std::size_t processes()
    {
        // Each process logs one entry with "argv", and contains() adds 0 or 1 per line. The count
        // covers processes that have since died, so one restart makes it 2.
        std::size_t count = 0;
        std::ifstream file(log);
        std::string line;
        while (std::getline(file, line))
            count += Json::parse(line).contains("argv");
        return count;
    }

    /// The server messages the page was sent, single and batched alike, in order.
    std::vector<Json> page_messages()
    {
        // Batches are flattened so that a test need not know whether messages were grouped. Other
        // events, "codex-runtime" among them, are left out.
        std::lock_guard lock(events->mutex);
        std::vector<Json> found;
        for (const auto& [name, payload] : events->list) {
            if (name == "codex-event")
                found.push_back(payload);
            else if (name == "codex-events")
                for (const auto& one : payload)
                    found.push_back(one);
        }
        return found;
    }

    /// The "turn/completed" messages the page was sent for a thread.
    std::vector<Json> turn_ends(const std::string& thread_id)
    {
        // Takes no lock of its own: page_messages locks the mutex and returns a copy, and locking
        // it here too would deadlock because it is not recursive.
        std::vector<Json> found;
        for (const auto& message : page_messages())
            if (message.value("method", "") == "turn/completed" && message["params"].value("threadId", "") == thread_id)
                found.push_back(message);
        return found;
    }

    /// The runtime's end events and the "turn/completed" messages for a thread, in the order
    /// the page was sent them.
    std::vector<std::string> runtime_end_and_turn_ends(const std::string& thread_id)
    {
        // Walks the raw list instead of page_messages, which drops "codex-runtime" and with it the
        // order between the runtime's end and the turn's end that this method exists to show.
        std::lock_guard lock(events->mutex);
        std::vector<std::string> found;
        auto note = [&](const Json& message) {
            if (message.value("method", "") == "turn/completed" && message["params"].value("threadId", "") == thread_id)
                found.push_back("turn end");
        };
        for (const auto& [name, payload] : events->list) {
            // An event without "alive" counts as alive, so only an explicit false is taken as an
            // end.
            if (name == "codex-runtime" && payload.value("alive", true) == false)
                found.push_back("runtime end");
            else if (name == "codex-event")
                note(payload);
            else if (name == "codex-events")
                for (const auto& one : payload)
                    note(one);
        }
        return found;
    }

    bool sent_runtime_end()
    {
        // Tells only whether an end was sent, not how many; it is cheap enough to be polled while
        // the reader threads add events.
        std::lock_guard lock(events->mutex);
        for (const auto& [name, payload] : events->list)
            if (name == "codex-runtime" && payload.value("alive", true) == false)
                return true;
        return false;
    }

    Json read_only_turn(const std::string& thread_id)
    {
        // Names no writable roots and no model, so a test that uses it meets only the provider,
        // billing and runtime checks.
        return { { "threadId", thread_id }, { "cwd", project.string() }, { "input", Json::array() },
            { "sandboxPolicy", { { "type", "readOnly" } } } };
    }
};

Json rule(const char* method, Json answer)
{
    // For example, rule("model/list", x) gives {"on":"model/list","result":x}. Rules that exit,
    // fail or send other messages around the answer are spelled out in the tests instead.
    return { { "on", method }, { "result", std::move(answer) } };
}

/// Arrays `depth` levels deep, one in the other.
Json nested_arrays(std::size_t depth)
{
    // A depth of 3 gives [[[]]]. Depth 0 would be an empty text, which parse rejects with an
    // exception, so the depth must be at least 1.
    return Json::parse(std::string(depth, '[') + std::string(depth, ']'));
}

// Kept as text so that the table tests can both parse it into a rule and print it as the label of
// a failing row.
const std::string chatgpt_account = R"({"account":{"type":"chatgpt","email":"a@b"}})";
const std::string api_key_account = R"({"account":{"type":"apiKey"}})";

// Each row gets a fresh fixture, so no thread, provider or process known from one row can let the
// next one through.
TEST(CodexRpc, gates_by_case)
{
    struct Case {
        std::string method;
        Json params;
        // Without a value the billing file holds null for the provider, so calls that depend on
        // the choice must fail rather than fall back to one.
        std::optional<BillingChoice> billing;
        // Compared in full, prefix included. An empty text means the call must succeed.
        std::string refusal;
        bool reaches_server;
    };
    const std::string billing_file = std::string("TAVRIN_NOT_DISPATCHED: ") + provider_auth::billing_read_error;
    // The limit counts the params object itself: {"deep": ...} around 125 arrays is 126 levels and
    // passes, around 126 arrays it is 127 and is refused.
    const std::string too_deep = "TAVRIN_NOT_DISPATCHED: Codex cannot read parameters nested more than 126 levels deep, "
                                 "so the request was not sent.";
    // The rows also pin the order of the gates. "no/such" with a numeric instance gets the
    // identity refusal, so identity is checked before the method name. Names are matched exactly:
    // a capital letter or a trailing space is enough to be refused. The two quota rows without a
    // server call differ only in the billing choice, as API key billing and an unreadable choice
    // give different sentences.
    const Case cases[] = {
        { "model/list", { { "expectedRuntimeInstance", 5 } }, BillingChoice::subscription,
            "TAVRIN_NOT_DISPATCHED: Invalid expected runtime identity.", false },
        { "no/such", { { "expectedRuntimeInstance", 5 } }, BillingChoice::subscription,
            "TAVRIN_NOT_DISPATCHED: Invalid expected runtime identity.", false },
        { "Model/list", Json::object(), BillingChoice::subscription,
            "TAVRIN_NOT_DISPATCHED: Tavrin Zedi's desktop bridge does not allow the RPC method `Model/list`", false },
        { "model/list ", Json::object(), BillingChoice::subscription,
            "TAVRIN_NOT_DISPATCHED: Tavrin Zedi's desktop bridge does not allow the RPC method `model/list `", false },
        { "account/rateLimits/read", Json::object(), BillingChoice::apiKey,
            "TAVRIN_NOT_DISPATCHED: API key billing has no ChatGPT subscription quota. View API spend in the provider "
            "dashboard.",
            false },
        { "account/rateLimits/read", Json::object(), std::nullopt, billing_file, false },
        { "account/rateLimits/read", Json::object(), BillingChoice::subscription, "", true },
        { "account/login/start", { { "type", "apiKey" } }, BillingChoice::subscription,
            "TAVRIN_NOT_DISPATCHED: Add an OpenAI API key in Settings \u203a Models & accounts.", false },
        { "account/login/start", Json::object(), BillingChoice::subscription,
            "TAVRIN_NOT_DISPATCHED: Add an OpenAI API key in Settings \u203a Models & accounts.", false },
        { "account/login/start", { { "type", "chatgpt" } }, BillingChoice::apiKey,
            "TAVRIN_NOT_DISPATCHED: Choose Subscription for OpenAI in Models & accounts before signing in with ChatGPT. "
            "Tavrin Zedi never changes billing automatically.",
            false },
        { "thread/start", { { "sandbox", "workspaceWrite" } }, BillingChoice::subscription,
            "TAVRIN_NOT_DISPATCHED: thread/start received an unknown sandbox mode", false },
        { "thread/start", { { "config", { { "agents.max_threads", 2 } } } }, BillingChoice::subscription,
            "TAVRIN_NOT_DISPATCHED: Thread delegation settings must use the explicit managed configuration, not dotted "
            "overrides.",
            false },
        { "turn/start", { { "threadId", "t" }, { "cwd", "" } }, BillingChoice::subscription,
            "TAVRIN_NOT_DISPATCHED: turn/start requires a working directory", false },
        { "thread/start", { { "modelProvider", "openai" } }, std::nullopt, billing_file, false },
        // The app server drops a message it cannot read without answering: parameters one level
        // deeper than it reads would wait out the request's time limit.
        { "model/list", { { "deep", nested_arrays(125) } }, BillingChoice::subscription, "", true },
        { "model/list", { { "deep", nested_arrays(126) } }, BillingChoice::subscription, too_deep, false },
        { "account/login/start", { { "type", "chatgpt" }, { "deep", nested_arrays(126) } }, BillingChoice::subscription,
            too_deep, false },
    };
    for (const auto& [method, params, billing, refusal, reaches] : cases) {
        RpcFixture fixture(Rules {}, billing);
        auto answer = fixture.rpc(method, params);
        if (refusal.empty()) {
            EXPECT_TRUE(answer) << method << ": " << (answer ? "" : answer.error());
        } else {
            ASSERT_FALSE(answer) << method << " " << params.dump();
            EXPECT_EQ(answer.error(), refusal) << method << " " << params.dump();
        }
        auto sent = fixture.methods();
        // Looks for the method by name instead of comparing the whole list, since a call may send
        // checks of its own, such as account/read, before the request the row is about.
        EXPECT_EQ(std::find(sent.begin(), sent.end(), method) != sent.end(), reaches) << method << " " << params.dump();
    }
}

TEST(CodexRpc, missing_or_ill_typed_methods_get_the_argument_sentences)
{
    // Goes through the command layer rather than codex_rpc, because that is where arguments are
    // unpacked. Only part of the sentence is compared, so the text around it may change.
    auto missing = tavrin_test::run_command("codex_rpc", { { "params", Json::object() } });
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing required key method"), std::string::npos) << missing.error();
    auto number = tavrin_test::run_command("codex_rpc", { { "method", 5 }, { "params", Json::object() } });
    ASSERT_FALSE(number);
    EXPECT_NE(number.error().find("expected a string"), std::string::npos) << number.error();
}

TEST(CodexRpc, a_change_in_progress_refuses_model_runs_at_once)
{
    RpcFixture fixture(Rules {});
    // The change stays held in this variable while the turn is tried. The refusal has to come at
    // once, not after waiting for the change to finish.
    auto change = run_task(provider_auth::begin_change(fixture.auth, AuthProvider::openai));
    ASSERT_TRUE(change);
    auto answer = fixture.rpc("turn/start", fixture.read_only_turn("t"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
        "TAVRIN_NOT_DISPATCHED: OpenAI billing or credentials are changing. Try again in a moment.");
    // No process at all shows that the refusal came before the runtime was even started for the
    // turn.
    EXPECT_EQ(fixture.processes(), 0u);
}

TEST(CodexRpc, a_turn_for_a_replaced_runtime_is_refused_before_anything_is_sent)
{
    RpcFixture fixture(Rules {});
    // Started up front so that there is a live server whose identity can differ from the one in
    // the request; the empty method list below then means the request was held back, not that
    // nothing was running.
    auto server = fixture.started();
    auto params = fixture.read_only_turn("t");
    params["expectedRuntimeInstance"] = "an-earlier-instance";
    auto answer = fixture.rpc("turn/start", params);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "TAVRIN_NOT_DISPATCHED: The Codex runtime changed before this action was dispatched. "
                              "Read the conversation's runtime state again.");
    EXPECT_TRUE(fixture.methods().empty());

    // The instance the page saw lets it through, and the member never reaches the server.
    auto accepted = fixture.rpc("model/list", { { "expectedRuntimeInstance", server->instance_id } });
    ASSERT_TRUE(accepted) << accepted.error();
    // The parameters arrive as an empty object: the identity is consumed by the check and removed
    // before sending.
    EXPECT_EQ(fixture.sent_params("model/list"), Json::object());
}

// Covers both ways of learning a thread's provider: from the answer to thread/start, which is
// remembered, and from a thread/read made when the thread is unknown.
TEST(CodexRpc, the_provider_check_reads_what_it_does_not_know)
{
    RpcFixture fixture(Rules {
        rule("thread/start", { { "thread", { { "id", "T-or" }, { "modelProvider", "openrouter" } } } }),
        rule("thread/read", { { "thread", { { "id", "T-new" }, { "modelProvider", "openai" } } } }),
        rule("account/read", Json::parse(chatgpt_account)),
    });
    ASSERT_TRUE(fixture.rpc("thread/start", { { "modelProvider", "openrouter" } }));
    // T-or was seen in the answer above with a provider other than openai, so the turn goes out
    // with neither a thread/read nor an account/read before it.
    ASSERT_TRUE(fixture.rpc("turn/start", fixture.read_only_turn("T-or")));
    EXPECT_EQ(fixture.methods(), (std::vector<std::string> { "thread/start", "turn/start" }));

    // T-new is unknown, so its provider is read first. It turns out to be openai, so under
    // subscription billing the account must be read as well and be a ChatGPT one before the turn
    // is sent.
    ASSERT_TRUE(fixture.rpc("turn/start", fixture.read_only_turn("T-new")));
    EXPECT_EQ(fixture.methods(),
        (std::vector<std::string> { "thread/start", "turn/start", "thread/read", "account/read", "turn/start" }));
    // Both checks ask for as little as they can: no turns with the thread, and no token refresh
    // with the account.
    EXPECT_EQ(fixture.sent_params("thread/read"), Json::parse(R"({"threadId":"T-new","includeTurns":false})"));
    EXPECT_EQ(fixture.sent_params("account/read"), Json::parse(R"({"refreshToken":false})"));
}

TEST(CodexRpc, a_thread_whose_provider_cannot_be_read_or_whose_account_disagrees_is_not_sent)
{
    // The two thread/read rules are used in turn. The first names no provider, so turn/start stops
    // there; the second says openai, so review/start gets as far as the account and fails on its
    // type.
    RpcFixture fixture(Rules {
        rule("thread/read", { { "thread", { { "id", "T" } } } }),
        rule("thread/read", { { "thread", { { "id", "T" }, { "modelProvider", "openai" } } } }),
        rule("account/read", Json::parse(api_key_account)),
    });
    auto unknown = fixture.rpc("turn/start", fixture.read_only_turn("T"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(),
        "TAVRIN_NOT_DISPATCHED: Could not verify this thread's provider. Reopen the thread before sending.");
    auto disagreeing = fixture.rpc("review/start", { { "threadId", "T" } });
    ASSERT_FALSE(disagreeing);
    EXPECT_EQ(disagreeing.error(), "TAVRIN_NOT_DISPATCHED: OpenAI is set to subscription billing. Sign in with ChatGPT "
                                   "in Models & accounts; Tavrin Zedi will not use an API key instead.");
    auto sent = fixture.methods();
    // The checks themselves did reach the server, so the test counts just the two requests that
    // would have run a model.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "turn/start") + std::count(sent.begin(), sent.end(), "review/start"), 0);
}

// The answer of the server is altered on its way back: the billing choice is added, and the
// account is replaced with null when its type does not fit that choice or the choice cannot be
// read.
TEST(CodexRpc, account_read_gains_the_billing_choice)
{
    struct Case {
        std::optional<BillingChoice> billing;
        std::string account;
        Json billing_member;
        // False for an API key account under subscription billing, so the page never sees a login
        // as usable that the turn checks would refuse.
        bool account_kept;
    };
    const Case cases[] = {
        { BillingChoice::subscription, chatgpt_account, "subscription", true },
        { BillingChoice::subscription, api_key_account, "subscription", false },
        { BillingChoice::apiKey, api_key_account, "apiKey", true },
        { std::nullopt, chatgpt_account, nullptr, false },
    };
    for (const auto& [billing, account, billing_member, kept] : cases) {
        RpcFixture fixture(Rules { rule("account/read", Json::parse(account)) }, billing);
        auto answer = fixture.rpc("account/read", { { "refreshToken", false } });
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ((*answer)["billing"], billing_member) << account;
        EXPECT_EQ((*answer)["account"], kept ? Json::parse(account)["account"] : Json(nullptr)) << account;
    }
}

// Follows one fixture through three processes: the first dies under thread/list, the second
// answers it and dies under turn/start, and the third is only started.
TEST(CodexRpc, a_request_the_server_died_under_is_not_sent_again_and_the_runtime_is_restarted)
{
    RpcFixture fixture(Rules { { { "on", "thread/list" }, { "exit", 1 } }, { { "on", "turn/start" }, { "exit", 1 } } });
    // The first process must have read its rules before use_scenario replaces them; otherwise it
    // would read the new rules and answer thread/list instead of dying.
    fixture.started();
    // The replacement fakes read these rules.
    fixture.use_scenario({ rule("thread/list", { { "data", { { { "id", "T" }, { "preview", std::string(400, 'p') } } } } }),
        rule("thread/read", { { "thread", { { "id", "T" }, { "modelProvider", "openrouter" } } } }),
        { { "on", "turn/start" }, { "exit", 1 } } });
    // A read-only request may be what ended the server: sent again, it could end the new one too.
    auto listed = fixture.rpc("thread/list", { { "modelProviders", Json::array() } });
    ASSERT_FALSE(listed);
    // The two full stops in a row belong to the expected text: the connection error ends with one
    // and the restart note begins with another.
    EXPECT_EQ(listed.error(), "TAVRIN_DELIVERY_UNCERTAIN: Codex App Server connection closed before a protocol "
                              "acknowledgement.. The runtime was restarted; retry the action if it did not complete.");
    EXPECT_EQ(fixture.processes(), 2u);
    // Two processes but a single thread/list: the replacement was started without the request
    // being repeated.
    EXPECT_EQ(fixture.methods(), (std::vector<std::string> { "thread/list" }));

    listed = fixture.rpc("thread/list", { { "modelProviders", Json::array() } });
    ASSERT_TRUE(listed) << listed.error();
    // The 400 letters of the rule come back as 320, so previews in a list are clipped as well as
    // the one in a thread/start answer.
    EXPECT_EQ((*listed)["data"][0]["preview"], std::string(320, 'p'));

    auto turn = fixture.rpc("turn/start", fixture.read_only_turn("T"));
    ASSERT_FALSE(turn);
    EXPECT_TRUE(turn.error().ends_with(". The runtime was restarted; retry the action if it did not complete."))
        << turn.error();
    EXPECT_TRUE(turn.error().starts_with("TAVRIN_DELIVERY_UNCERTAIN: ")) << turn.error();
    // The third process replaces the one that died under the turn. The counts below span all
    // three: one turn/start, because it was not repeated, and two thread/list, one for each call
    // the test made.
    EXPECT_EQ(fixture.processes(), 3u);
    auto sent = fixture.methods();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "turn/start"), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "thread/list"), 2);
}

// A turn may have begun before the server failed, so in the rows without an answer the caller must
// hear that delivery is uncertain, and must not be told that nothing was sent.
TEST(CodexRpc, a_turn_start_the_server_misbehaves_under_is_uncertain_unless_it_is_answered)
{
    // What the server does once it has read the turn's start; "answered" rows then answer it.
    struct Case {
        const char* name;
        Json rule;
        bool answered;
    };
    const Json started_turn = { { "method", "turn/started" },
        { "params", { { "threadId", "T" }, { "turn", { { "id", "U" }, { "status", "inProgress" } } } } } };
    // Unreadable output alone is not fatal: in the last row the valid answer that follows the
    // garbage still completes the request. A "turn/started" notice, on the other hand, does not
    // count as an answer.
    const Case cases[] = {
        { "exits", { { "exit", 0 } }, false },
        { "fails", { { "exit", 1 } }, false },
        { "is killed", { { "signal", 9 } }, false },
        { "prints garbage, then exits", { { "raw", { "not json at all", "{\"id\":", "\x01\x02" } }, { "exit", 0 } }, false },
        { "prints half an answer, then exits", { { "raw_hex", "7b226964223a332c22726573756c74223a7b" }, { "exit", 0 } }, false },
        { "says the turn started, then exits", { { "before", Json::array({ started_turn }) }, { "exit", 0 } }, false },
        { "prints garbage, then answers", { { "raw", { "not json at all", "]" } }, { "result", { { "turn", { { "id", "U" } } } } } },
            true },
    };
    for (const auto& [name, behaviour, answered] : cases) {
        SCOPED_TRACE(name);
        // The rows leave out "on", since it is the same for each; it is added to a copy here
        // because the table is const.
        Json turn_rule = behaviour;
        turn_rule["on"] = "turn/start";
        // Thread T was not started through this fixture, so the provider check asks for it;
        // without this rule the turn would be refused before reaching the behaviour under test.
        RpcFixture fixture(Rules {
            rule("thread/read", { { "thread", { { "id", "T" }, { "modelProvider", "lmstudio_brenvolt" } } } }), turn_rule });
        fixture.started();
        auto turn = fixture.rpc("turn/start", fixture.read_only_turn("T"));
        auto sent = fixture.methods();
        // Holds for the answered row and the failing ones alike: whatever the server does, the
        // turn is sent once.
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "turn/start"), 1);
        if (answered) {
            ASSERT_TRUE(turn) << turn.error();
            EXPECT_EQ((*turn)["turn"]["id"], "U");
            continue;
        }
        ASSERT_FALSE(turn);
        EXPECT_TRUE(turn.error().starts_with("TAVRIN_DELIVERY_UNCERTAIN: ")) << turn.error();
    }
}

/// Polls, without any timing claim, until the condition holds (at most about a minute).
bool eventually(const std::function<bool()>& condition)
{
    // 1200 rounds of 50 ms make 60 s. The condition is tried before the first sleep, so one that
    // already holds costs no wait, and a false result is left to the caller's assertion to report.
    for (int attempt = 0; attempt < 1200; ++attempt) {
        if (condition())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

Json turn_notice(const char* method, const char* thread, const char* turn, const char* status)
{
    // Has no "id", which makes it a notification that expects no answer; the turn's own id sits
    // inside params.
    return { { "method", method },
        { "params", { { "threadId", thread }, { "turn", { { "id", turn }, { "status", status }, { "items", Json::array() } } } } } };
}

TEST(CodexRpc, an_oversized_answer_fails_only_its_request_while_the_server_and_another_turn_go_on)
{
    // Just over the reader's cap, so the line cannot be held; the turn of thread A runs on
    // around it and ends after it.
    const std::size_t oversized = (64u << 20) + 4096;
    // The fs/readFile rule puts a small delta before the huge line and the turn's end after it.
    // The reader must therefore skip exactly one line and pick up the next one whole, or the end
    // of U1 would be lost.
    RpcFixture fixture(Rules { rule("thread/read", { { "thread", { { "id", "A" }, { "modelProvider", "openrouter" } } } }),
        { { "on", "turn/start" }, { "result", { { "turn", { { "id", "U1" }, { "status", "inProgress" } } } } },
            { "before", { turn_notice("turn/started", "A", "U1", "inProgress") } } },
        { { "on", "fs/readFile" }, { "pad_bytes", oversized },
            { "before",
                { { { "method", "item/agentMessage/delta" },
                    { "params", { { "threadId", "A" }, { "turnId", "U1" }, { "itemId", "m" }, { "delta", "before" } } } } } },
            { "after", { turn_notice("turn/completed", "A", "U1", "completed") } } },
        rule("model/list", { { "data", Json::array() } }) });
    ASSERT_TRUE(fixture.rpc("turn/start", fixture.read_only_turn("A")));

    // The file is never created; the fake answers from its rule, so only the size of the answer
    // matters.
    auto read = fixture.rpc("fs/readFile", { { "path", (fixture.project / "big.bin").string() } });
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "The Codex App Server's answer was larger than 64 MiB, more than Tavrin Zedi reads, so this "
                            "request failed. The runtime is still running.");

    // Succeeds only if the reader is still in step with the output. Its answer also comes after
    // the "turn/completed" notice in that output, so the notice has been read by the time the
    // checks below run.
    auto listed = fixture.rpc("model/list", Json::object());
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(fixture.processes(), 1u);
    EXPECT_EQ(fixture.methods(), (std::vector<std::string> { "thread/read", "turn/start", "fs/readFile", "model/list" }));
    auto ends = fixture.turn_ends("A");
    ASSERT_EQ(ends.size(), 1u);
    // "completed" is the server's own ending; "interrupted" would mean the runtime had treated the
    // server as dead and closed the turn itself.
    EXPECT_EQ(ends[0]["params"]["turn"]["status"], "completed");
    EXPECT_FALSE(fixture.sent_runtime_end());
    // Nothing of the passed-over line reached the page.
    for (const auto& message : fixture.page_messages())
        EXPECT_LT(message.dump().size(), 4096u);
}

TEST(CodexRpc, an_oversized_request_of_the_server_is_answered_with_an_error_and_the_server_goes_on)
{
    // Without an answer the server would wait on its question for good.
    const std::size_t oversized = (64u << 20) + 4096;
    // The rule makes the server ask its huge question on the way to answering model/list. The
    // question has the id "big-1", which the runtime must recover from a line it does not keep
    // whole in order to answer it.
    RpcFixture fixture(Rules { { { "on", "model/list" },
                                   { "padded_request",
                                       { { "id", "big-1" }, { "method", "item/tool/requestUserInput" },
                                           { "threadId", "A" }, { "bytes", oversized } } },
                                   { "result", { { "data", Json::array() } } } },
        rule("thread/list", { { "data", Json::array() } }) });
    ASSERT_TRUE(fixture.rpc("model/list", Json::object()));

    // Stays null until the answer shows up in the log, which is also the condition the polling
    // below waits for.
    Json answer;
    ASSERT_TRUE(eventually([&] {
        for (const auto& line : fixture.stdin_lines())
            if (auto message = Json::parse(line); message.value("id", Json()) == "big-1")
                answer = message;
        return !answer.is_null();
    }));
    EXPECT_FALSE(answer.contains("result"));
    EXPECT_EQ(answer["error"]["code"], -32603);
    EXPECT_EQ(answer["error"]["message"], "The Codex App Server asked something in a message larger than 64 MiB, more "
                                          "than Tavrin Zedi reads; it was answered with an error.");
    // A second request shows that the server's input and output both still work after the error
    // was sent, and the process count shows it is the same server.
    ASSERT_TRUE(fixture.rpc("thread/list", Json::object()));
    EXPECT_EQ(fixture.processes(), 1u);
    EXPECT_FALSE(fixture.sent_runtime_end());
}

/// A server on which thread A's turn U1 starts (B's V1 starts and ends on the way) and which
/// dies under `model/list`.
Rules a_server_dying_under_a_turn()
{
    // The three notices are sent before the turn's answer, so by the time turn/start returns B's
    // turn has already ended and U1 is the one turn left open. The death comes later, under a
    // request of its own.
    return Rules { rule("thread/read", { { "thread", { { "id", "A" }, { "modelProvider", "openrouter" } } } }),
        { { "on", "turn/start" }, { "result", { { "turn", { { "id", "U1" }, { "status", "inProgress" } } } } },
            { "before",
                { turn_notice("turn/started", "A", "U1", "inProgress"), turn_notice("turn/started", "B", "V1", "inProgress"),
                    turn_notice("turn/completed", "B", "V1", "completed") } } },
        { { "on", "model/list" }, { "exit", 1 } } };
}

/// Starts A's turn, then lets the server die with `misbehaviour` applied to its process.
void run_turns_until_the_server_dies(RpcFixture& fixture, SharedChild::Misbehaviour misbehaviour)
{
    // An ASSERT that fails here leaves only this helper and not the test that called it.
    ASSERT_TRUE(fixture.rpc("turn/start", fixture.read_only_turn("A")));
    // Fetches the server that the turn just started. Holding the pointer keeps its child reachable
    // after the runtime has dropped the dead server.
    auto server = fixture.started();
    ASSERT_TRUE(server);
    // Has to be set before the request that kills the process, so that it is in force when the
    // exit is looked at.
    server->child->set_misbehaviour(misbehaviour);
    ASSERT_FALSE(fixture.rpc("model/list", Json::object()));
    // The failed request and the end event can come from different threads, so the event may not
    // be there yet when the call returns.
    ASSERT_TRUE(eventually([&] { return fixture.sent_runtime_end(); }));
    // Only a confirmed exit ends the turn. With any other misbehaviour there is nothing to wait
    // for, and waiting would use up the full minute.
    if (misbehaviour == SharedChild::Misbehaviour::None) {
        ASSERT_TRUE(eventually([&] { return !fixture.turn_ends("A").empty(); }));
    }
    // Let the fixture end what is left.
    server->child->set_misbehaviour(SharedChild::Misbehaviour::None);
}

TEST(CodexRpc, the_turns_still_running_when_their_server_dies_end_interrupted_after_the_runtime_end)
{
    RpcFixture fixture(a_server_dying_under_a_turn());
    run_turns_until_the_server_dies(fixture, SharedChild::Misbehaviour::None);

    auto ends = fixture.turn_ends("A");
    // Exactly one end: the server never sent one for A, so this is the runtime's own, with the
    // status and the error text it adds.
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["params"]["turn"]["id"], "U1");
    EXPECT_EQ(ends[0]["params"]["turn"]["status"], "interrupted");
    EXPECT_EQ(ends[0]["params"]["turn"]["error"]["message"], "The Codex App Server stopped before this turn ended.");
    EXPECT_TRUE(ends[0].contains("runtimeInstance"));
    // The turn that had ended already is not ended again.
    EXPECT_EQ(fixture.turn_ends("B").size(), 1u);
    // The page hears of the disconnect first, so it closes A's turn as cut off by it, not as stopped.
    // (The restart that replaces the dead server may tell of its end again.)
    auto order = fixture.runtime_end_and_turn_ends("A");
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "runtime end");
    // Counted over the whole list, so a repeated runtime end must not bring a second end of the
    // turn with it.
    EXPECT_EQ(std::ranges::count(order, "turn end"), 1);
}

TEST(CodexRpc, a_server_whose_exit_is_unconfirmed_ends_none_of_its_turns)
{
    RpcFixture fixture(a_server_dying_under_a_turn());
    // With TryWaitFails the runtime cannot establish that the process is gone, although the fake
    // has in fact exited.
    run_turns_until_the_server_dies(fixture, SharedChild::Misbehaviour::TryWaitFails);
    // Its process may still be at work: the turn keeps running for the page.
    auto order = fixture.runtime_end_and_turn_ends("A");
    EXPECT_FALSE(order.empty());
    EXPECT_EQ(std::ranges::count(order, "turn end"), 0);
    // Locked only after runtime_end_and_turn_ends has returned, since that method takes the same
    // mutex. The loop then checks each end event, so a later one may not claim a confirmed cutoff
    // either.
    std::lock_guard lock(fixture.events->mutex);
    for (const auto& [name, payload] : fixture.events->list) {
        if (name == "codex-runtime" && payload.value("alive", true) == false) {
            EXPECT_EQ(payload["cutoffConfirmed"], false);
        }
    }
}

// An error answer proves that the server read the request, so there is no doubt about delivery:
// the call fails with the server's own text, with no restart and no second attempt.
TEST(CodexRpc, a_server_error_on_a_live_server_is_final)
{
    RpcFixture fixture(Rules { { { "on", "model/list" }, { "error", { { "code", -32603 }, { "message", "boom" } } } } });
    auto answer = fixture.rpc("model/list", Json::object());
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("boom"), std::string::npos) << answer.error();
    EXPECT_EQ(fixture.processes(), 1u);
    EXPECT_EQ(fixture.methods(), (std::vector<std::string> { "model/list" }));
}

TEST(CodexRpc, a_thread_start_goes_out_with_its_delegation_settings_and_a_clipped_preview_comes_back)
{
    // One flag is two code points of 4 bytes each in UTF-8, so 8 bytes that show as a single
    // character.
    const std::string flag = "\U0001F1F3\U0001F1F4";
    std::string preview;
    for (int i = 0; i < 330; ++i)
        preview += flag;
    RpcFixture fixture(Rules { rule("thread/start",
        { { "thread", { { "id", "T" }, { "modelProvider", "openrouter" }, { "preview", preview } } } }) });
    auto answer = fixture.rpc("thread/start", { { "modelProvider", "openrouter" }, { "cwd", fixture.project.string() } });
    ASSERT_TRUE(answer) << answer.error();
    // The limit of 320 counts visible characters: 330 flags (2640 bytes) are cut to 320 flags
    // (2560 bytes). Counting code points would leave 160 flags and counting bytes only 40, and an
    // odd cut could split a flag in two.
    EXPECT_EQ((*answer)["thread"]["preview"], preview.substr(0, 320 * flag.size()));
    // The caller gave no config, so these settings were added on the way out. They are read from
    // the log because the answer would not show them.
    EXPECT_EQ(fixture.sent_params("thread/start")["config"],
        Json::parse(R"({"features":{"multi_agent":false,"multi_agent_v2":false},"agents":{"enabled":false}})"));
}

TEST(CodexRpc, a_workspace_write_turn_goes_out_with_its_checked_roots)
{
    RpcFixture fixture(Rules { rule("account/read", Json::parse(chatgpt_account)) });
    // A link to the project gives the same directory two names, which makes it visible which of
    // the two the server receives.
    auto link = fixture.machine.root.path() / "project-link";
    fs::create_directory_symlink(fixture.project, link);
    Json params { { "cwd", link.string() },
        { "sandboxPolicy", { { "type", "workspaceWrite" }, { "writableRoots", { link.string() } } } } };
    ASSERT_TRUE(fixture.rpc("turn/start", params));
    auto sent = fixture.sent_params("turn/start");
    EXPECT_EQ(sent["cwd"], link.string());
    // The root arrives as the directory the link points to, while cwd above keeps the spelling of
    // the caller. The server is thus told what was checked, and a link changed later does not move
    // the writable area.
    EXPECT_EQ(sent["sandboxPolicy"]["writableRoots"], Json::array({ fixture.project.string() }));
}

// --- sign-in and sign-out ---

TEST(CodexRpc, signing_in_over_an_api_key_server_replaces_it_before_signing_out_and_in)
{
    RpcFixture fixture(Rules { rule("account/read", Json::parse(api_key_account)) });
    // Keeps the first server so that it can be seen to have stopped after it is replaced.
    auto first = fixture.started();
    // Read only by the replacement. Since authUrl exists in these rules alone, getting it back
    // proves that the sign-in was answered by the new process.
    fixture.use_scenario({ rule("account/login/start", { { "type", "chatgpt" }, { "authUrl", "https://auth" } }) });
    auto answer = fixture.rpc("account/login/start", { { "type", "chatgpt" } });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["authUrl"], "https://auth");
    EXPECT_FALSE(first->running.load());
    EXPECT_EQ(fixture.processes(), 2u);
    // The account is read first to decide on the replacement; the sign-out then precedes the
    // sign-in, so the API key login is cleared before the new one begins.
    EXPECT_EQ(fixture.methods(), (std::vector<std::string> { "account/read", "account/logout", "account/login/start" }));
    // The reservation and the change lock are gone with the call.
    EXPECT_FALSE(fixture.state.codex_lifecycle->lock()->refresh_token);
    // begin_use succeeds only if no change is still in progress for the provider, so it serves as
    // the probe for the change lock.
    EXPECT_TRUE(provider_auth::begin_use(fixture.auth, AuthProvider::openai));
}

// The counterpart of the sign-in above: the account is read here too, but a ChatGPT account gives
// no reason to replace the process.
TEST(CodexRpc, signing_out_of_a_chatgpt_server_keeps_it)
{
    RpcFixture fixture(Rules { rule("account/read", Json::parse(chatgpt_account)) });
    ASSERT_TRUE(fixture.rpc("account/logout", Json::object()));
    EXPECT_EQ(fixture.processes(), 1u);
    EXPECT_EQ(fixture.methods(), (std::vector<std::string> { "account/read", "account/logout" }));
}

TEST(CodexRpc, signing_out_during_a_turn_is_refused_and_releases_the_change_lock)
{
    RpcFixture fixture(Rules {});
    // Marks a turn as active directly in the lifecycle, without running one. The guard returned by
    // lock() is a temporary that ends with this statement, so the call below can take the lock
    // itself.
    fixture.state.codex_lifecycle->lock()->active_turn_threads.insert("T");
    auto answer = fixture.rpc("account/logout", Json::object());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Finish or stop active Codex work (turns, commands, sub-agents or requests) before "
                              "changing how OpenAI is billed.");
    EXPECT_TRUE(provider_auth::begin_use(fixture.auth, AuthProvider::openai));
    // The active turn is found before a server is started, so the refused sign-out leaves no
    // process behind.
    EXPECT_EQ(fixture.processes(), 0u);
}

// The error arrives after the reservation was made, on the last request of the sign-out. A token
// left behind would still be set after the call, which the last check rules out.
TEST(CodexRpc, a_failed_final_request_still_releases_the_reservation)
{
    RpcFixture fixture(Rules { rule("account/read", Json::parse(chatgpt_account)),
        { { "on", "account/logout" }, { "error", { { "code", -32603 }, { "message", "no" } } } } });
    EXPECT_FALSE(fixture.rpc("account/logout", Json::object()));
    EXPECT_FALSE(fixture.state.codex_lifecycle->lock()->refresh_token);
}

// --- answers to server requests ---

Json approval(Json id, const char* turn = nullptr)
{
    // The id is passed as Json so that a number and a text stay distinct on the wire. Without a
    // turn, "turnId" is left out altogether rather than sent as null.
    Json params { { "threadId", "T" }, { "itemId", "I" } };
    if (turn)
        params["turnId"] = turn;
    return { { "id", std::move(id) }, { "method", "item/commandExecution/requestApproval" }, { "params", params } };
}

TEST(CodexRpc, a_server_request_is_answered_at_most_once)
{
    // Both questions are sent before the answer to model/list, so they have been read and are
    // pending once that call returns.
    RpcFixture fixture(Rules { { { "on", "model/list" }, { "before", { approval(5), approval("7") } } } });
    ASSERT_TRUE(fixture.rpc("model/list", Json::object()));
    // Without an expected identity only the id is compared; with one, the method, thread, turn and
    // item must match the waiting question too.
    auto respond = [&](Json id, std::optional<CodexServerRequestIdentity> expected = std::nullopt) {
        return run_task(codex_respond(fixture.state, std::move(id), { { "decision", "accept" } }, std::move(expected)));
    };
    const std::string gone = "This Codex request is no longer pending and can no longer be answered.";

    // The text "5" is not the number 5, and the number 7 is not the text "7".
    EXPECT_EQ(respond("5"), std::unexpected(gone));
    EXPECT_EQ(respond(7), std::unexpected(gone));

    // Repeats what approval(5) builds, including the absent turn. Adding turn "U" below is enough
    // for a mismatch, since having no turn is not treated as matching any turn.
    CodexServerRequestIdentity waiting { "item/commandExecution/requestApproval", "T", std::nullopt, "I" };
    auto with_turn = waiting;
    with_turn.turn_id = "U";
    EXPECT_EQ(respond(5, with_turn),
        std::unexpected(std::string("This Codex request no longer matches the question that is waiting for an answer.")));
    // An answer the app server could not read is refused, and the request still waits.
    EXPECT_EQ(run_task(codex_respond(fixture.state, 5, nested_arrays(127), waiting)),
        std::unexpected(std::string("Codex cannot read an answer nested more than 126 levels deep, so it was not sent.")));
    // Succeeds after a wrong id, a wrong identity and an answer that was too deep, so none of
    // those refusals used up the request. The same id right after it is refused because this
    // answer did.
    EXPECT_TRUE(respond(5, waiting));
    EXPECT_EQ(respond(5), std::unexpected(gone));
    EXPECT_TRUE(respond("7"));

    // The answers are written when respond returns; the fake logs them once it has read them.
    std::vector<std::string> answers;
    // The loop has no condition of its own; it ends inside once two answers are logged or 10 s
    // have passed. On a timeout the comparison below fails and prints whatever did arrive.
    for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
        answers.clear();
        for (const auto& line : fixture.stdin_lines())
            if (!Json::parse(line).contains("method"))
                answers.push_back(line);
        if (answers.size() >= 2 || std::chrono::steady_clock::now() > give_up)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Compared as text, so the number 5 and the text "7" must come back in the type they were
    // asked with. The refused attempts leave no trace in the log.
    EXPECT_EQ(answers, (std::vector<std::string> { R"({"id":5,"result":{"decision":"accept"}})",
                           R"({"id":"7","result":{"decision":"accept"}})" }));
}

TEST(CodexRpc, answering_after_the_server_ended_starts_nothing)
{
    RpcFixture fixture(Rules { { { "on", "model/list" }, { "before", { approval(1) } } }, { { "on", "thread/list" }, { "exit", 0 } } });
    ASSERT_TRUE(fixture.rpc("model/list", Json::object()));
    auto server = fixture.started();
    // Sent on the server itself because codex_rpc would start a replacement after the exit, and
    // the test needs the runtime to stay down.
    EXPECT_FALSE(run_task(server->send_request("thread/list", Json::object())));
    EXPECT_FALSE(server->running.load());
    auto answer = run_task(codex_respond(fixture.state, 1, Json::object(), std::nullopt));
    EXPECT_EQ(answer,
        std::unexpected(std::string("The Codex runtime is no longer running, so this request can no longer be answered.")));
    // Still one process: the question died with the server that asked it, so starting another one
    // could not make the answer deliverable.
    EXPECT_EQ(fixture.processes(), 1u);
}

}
}
