// Helper requests over a model service's chat-completions endpoint, against a loopback server:
// what is sent, how each kind of answer ends, the usage report of every exchange, and a
// cancel while the service holds its answer.

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async_runtime.hpp"
#include "ipc/shared_state.hpp"
#include "platform/credential_store.hpp"
#include "provider_auth/credential_access.hpp"
#include "provider_auth/model_service_settings.hpp"
#include "run_discovery/chat_completions.hpp"
#include "run_discovery/helper_schemas.hpp"
#include "run_discovery/thread_titles.hpp"
#include "run_discovery/user_text_inputs.hpp"
#include "support/async_support.hpp"
#include "support/https_server.hpp"
#include "support/memory_credential_store.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

using namespace tavrin_vazi_lib;
using namespace tavrin_vazi_lib::run_discovery;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using json = nlohmann::json;
using tavrin_test::HttpsTestServer;
using tavrin_test::run_task;

namespace {

// The body and its declared type are separate arguments, so a case can send an HTML page or plain
// text where JSON is expected.
HttpsTestServer::Response plain(int status, std::string body, std::string type = "text/plain")
{
    HttpsTestServer::Response response;
    response.status = status;
    response.headers = { { "Content-Type", std::move(type) } };
    response.body = std::move(body);
    return response;
}

// Builds the JSON of a finished chat completion around one answer text. With the default null
// usage the "usage" member is left out altogether rather than sent as null, so most tests here
// exercise an answer that carries no token counts.
HttpsTestServer::Response completion(std::string content, std::string finish = "stop", json usage = nullptr)
{
    json body { { "id", "chatcmpl-1" }, { "model", "standin-model" },
        { "choices", json::array({ json { { "index", 0 }, { "finish_reason", finish }, { "message", { { "role", "assistant" }, { "content", content } } } } }) } };
    if (!usage.is_null())
        body["usage"] = usage;
    return plain(200, body.dump(), "application/json");
}

// The server's answer callback and the usage sink append to vectors that the test body reads while
// an exchange may still be running, so both go through m_mutex. A test calls serve() before
// lmstudio(), because the options take their address from the running server. Nothing empties the
// two vectors during a test, so counts cover everything since SetUp().
class ChatCompletionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Sends the request workspaces into a folder of this test's own. That is what lets tests
        // check for leftovers with is_empty() and find the one workspace of a running request.
        m_env.set("TMPDIR", m_temporary.path().string());
        m_store = std::make_shared<tavrin_test::MemoryCredentialStore>();
        platform::install_credential_store(m_store);
        m_state = std::make_shared<RunDiscoveryState>();
        // The reports are kept as the raw text the sink receives and parsed later in reports(), so
        // malformed JSON throws in the test's thread and not inside the sink.
        m_state->set_usage_sink([this](const std::string& text) {
            std::lock_guard lock(m_mutex);
            m_reports.push_back(text);
        });
    }

    // May be called again within a test: the new server is built before the old one is dropped,
    // and requests seen by either land in the same m_requests.
    void serve(std::function<HttpsTestServer::Response(const HttpsTestServer::Request&)> answer, HttpsTestServer::Mode mode)
    {
        m_server = std::make_unique<HttpsTestServer>(
            [this, answer](const HttpsTestServer::Request& request) {
                {
                    // The request is recorded before the answer is made, so a test can see that a
                    // request arrived even when its answer is held back. The inner scope drops the
                    // lock before the callback runs, which keeps a slow callback from blocking
                    // requests().
                    std::lock_guard lock(m_mutex);
                    m_requests.push_back(request);
                }
                return answer(request);
            },
            mode);
    }

    RunDiscoveryOptions lmstudio(std::string request_id = "title-1")
    {
        RunDiscoveryOptions chosen;
        chosen.request_id = std::move(request_id);
        chosen.provider = "lmstudio";
        chosen.model = "standin-model";
        chosen.effort = "default";
        // The trailing slash is deliberate input: the first test expects the target
        // "/v1/chat/completions", so joining the path must not leave a double slash.
        chosen.lm_studio_base_url = m_server->base_url() + "/v1/";
        return chosen;
    }

    /// One exchange as a title run makes it, answering the parsed text or a sentence.
    std::expected<std::string, std::string> exchange(RunDiscoveryOptions options, HelperDeadlines deadlines = application_deadlines)
    {
        // The reservation stays in a local until the function returns, so the entry passed to the
        // request is valid for the whole exchange. Request ids differ between the exchanges of a
        // test for the same reason they are reserved here: the id is the handle a cancel uses.
        auto reserved = m_state->reserve(options.request_id);
        EXPECT_TRUE(reserved);
        std::string seen;
        // Accepts any text and keeps it, so an error that comes back was raised before or outside
        // the parsing of the answer. Capturing seen by reference works because run_task has the
        // result before this function returns.
        ChatAnswerParser parser = [&seen](std::string_view text) -> std::expected<void, std::string> {
            seen = text;
            return {};
        };
        // The messages are left empty because no test that goes through here looks at them; the
        // prompts are checked through run_thread_title and run_preference_analysis instead.
        json body { { "model", options.model }, { "messages", json::array() }, { "stream", false }, { "max_tokens", 512 } };
        auto answer = run_task(request_chat_completion(m_app, options, body, m_state, reserved->entry(), NativeTaskKind::ThreadTitle, parser, deadlines));
        if (!answer)
            return std::unexpected(answer.error());
        return seen;
    }

    // Copies and parses under the lock, oldest report first, so back() is the report of the latest
    // exchange.
    std::vector<json> reports()
    {
        std::lock_guard lock(m_mutex);
        std::vector<json> parsed;
        for (const auto& text : m_reports)
            parsed.push_back(json::parse(text));
        return parsed;
    }

    // Returns a copy, so a test can go on examining it while the server records more.
    std::vector<HttpsTestServer::Request> requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    tavrin_test::TempDir m_temporary;
    tavrin_test::ScopedEnv m_env;
    SharedState m_app;
    std::shared_ptr<tavrin_test::MemoryCredentialStore> m_store;
    std::shared_ptr<RunDiscoveryState> m_state;
    std::unique_ptr<HttpsTestServer> m_server;
    // Guards m_reports and m_requests; the other members are set up by the test's own thread.
    std::mutex m_mutex;
    std::vector<std::string> m_reports;
    std::vector<HttpsTestServer::Request> m_requests;
};

}

TEST_F(ChatCompletionsTest, an_lm_studio_title_is_asked_in_one_exchange_and_reported_once)
{
    // The counts agree with each other, 120 + 9 = 129, so the report can be compared with them
    // directly.
    serve([](const HttpsTestServer::Request&) {
        return completion(R"({"title":"Fix the flaky login test"})", "stop",
            json { { "prompt_tokens", 120 }, { "completion_tokens", 9 }, { "total_tokens", 129 } });
    },
        HttpsTestServer::Mode::Plain);
    auto title = run_task(run_thread_title(m_app, m_state, lmstudio(), "Please fix the flaky login test on CI"));
    ASSERT_TRUE(title) << title.error();
    EXPECT_EQ(*title, "Fix the flaky login test");

    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/v1/chat/completions");
    // No key saved: the placeholder LM Studio expects; nothing else but the body's type.
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer lm-studio");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    // An Expect header would ask the server for an interim 100 answer before the body is sent; the
    // request has to go out without that extra step.
    EXPECT_FALSE(sent[0].header("Expect"));
    auto body = json::parse(sent[0].body);
    EXPECT_EQ(body["model"], "standin-model");
    EXPECT_EQ(body["stream"], false);
    EXPECT_EQ(body["max_tokens"], 512);
    // The options carry the effort "default", which is expressed by leaving the field out and not
    // by sending the word.
    EXPECT_FALSE(body.contains("reasoning_effort"));
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0]["role"], "user");
    EXPECT_EQ(body["messages"][0]["content"], title_prompt("Please fix the flaky login test on CI"));

    auto usage = reports();
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0]["purpose"], "thread-title");
    EXPECT_EQ(usage[0]["provider"], "lmstudio");
    EXPECT_EQ(usage[0]["model"], "standin-model");
    EXPECT_EQ(usage[0]["modelSource"], "reported");
    EXPECT_EQ(usage[0]["outcome"], "completed");
    // The service gave three totals and no finer breakdown, and the report marks such counts as
    // partial while still passing them on.
    EXPECT_EQ(usage[0]["tokenAvailability"], "partial");
    EXPECT_EQ(usage[0]["usage"]["inputTokens"], 120);
    EXPECT_EQ(usage[0]["usage"]["totalTokens"], 129);
    // The run makes a workspace under TMPDIR while it is active, so an empty folder here shows it
    // was removed. The zero count below shows the same for the reservation.
    EXPECT_TRUE(std::filesystem::is_empty(m_temporary.path()));
    EXPECT_EQ(m_state->active_count(), 0u);
}

TEST_F(ChatCompletionsTest, each_kind_of_answer_ends_as_it_should)
{
    // The expected text is compared with the answer on success and with the error on failure, so
    // one field serves both. The outcome describes the exchange and not the usefulness of the
    // answer: a 200 with an unreadable body still counts as "completed", while 429 and 502 count
    // as "failed".
    struct Case {
        const char* name;
        HttpsTestServer::Response response;
        std::string expected;
        const char* outcome;
    };
    // The 700 filler characters push the page well past the 500 characters an excerpt may have,
    // and the line breaks show whether whitespace is folded. Its expected text in the table is
    // empty because the loop checks this case by its parts.
    std::string html = "<html>\n<head><title>502 Bad Gateway</title></head>\n<body>\n" + std::string(700, 'x') + "\n</body>\n</html>\n";
    // Built with an empty answer first, just to measure the JSON around it. The letter "a" needs
    // no escaping, so each one added to the answer adds exactly one byte to the body.
    auto exact = completion("");
    // Pads the answer text so the whole body is exactly 262,144 bytes.
    exact = completion(std::string(response_keep_limit - exact.body.size(), 'a'));
    // The same sum plus one gives 262,145 bytes, the smallest body that must be refused. Together
    // with the exact case it pins the limit as inclusive.
    auto over = completion(std::string(response_keep_limit - completion("").body.size() + 1, 'a'));
    std::vector<Case> cases {
        { "rate limited", plain(429, "slow down"), "LM Studio could not discover a run command (HTTP 429 Too Many Requests): slow down", "failed" },
        { "html gateway page", plain(502, html, "text/html"), "", "failed" },
        { "exactly the kept size", exact, std::string(response_keep_limit - completion("").body.size(), 'a'), "completed" },
        { "one byte over", over, "Run command discovery exceeded its output limit.", "completed" },
        { "length with nothing said", completion("  ", "length"),
            "LM Studio reached its response token limit before proposing a command. Try a lower reasoning level or another model.", "completed" },
        { "length with an answer", completion("Short", "length"), "Short", "completed" },
        { "plain text", plain(200, "all good"), "LM Studio returned a malformed response.", "completed" },
        { "no answer text", plain(200, R"({"choices":[]})", "application/json"), "LM Studio returned no run command proposal.", "completed" },
    };
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const auto& c = cases[index];
        SCOPED_TRACE(c.name);
        // The response is copied into the callback, so the server does not depend on the table
        // entry.
        serve([response = c.response](const HttpsTestServer::Request&) { return response; }, HttpsTestServer::Mode::Plain);
        auto answer = exchange(lmstudio("case-" + std::to_string(index)));
        auto said = answer ? *answer : answer.error();
        // The page's line breaks become single spaces, giving "<html> <head>" at the start. The
        // text after "): " is the excerpt alone, and it must be cut to exactly 500 characters.
        if (std::string_view(c.name) == "html gateway page") {
            EXPECT_TRUE(said.starts_with("LM Studio could not discover a run command (HTTP 502 Bad Gateway): <html> <head>")) << said;
            EXPECT_EQ(said.find('\n'), std::string::npos);
            auto excerpt = said.substr(said.find("): ") + 3);
            EXPECT_EQ(excerpt.size(), 500u);
        } else {
            EXPECT_EQ(said, c.expected);
        }
        auto usage = reports();
        // Reports pile up over the loop, so after the case at index 2 there must be three. This
        // catches an exchange reported twice as well as one not reported.
        ASSERT_EQ(usage.size(), index + 1);
        EXPECT_EQ(usage.back()["outcome"], c.outcome);
        EXPECT_EQ(usage.back()["purpose"], "thread-title");
    }
}

TEST_F(ChatCompletionsTest, a_saved_key_goes_to_openrouter_over_https_and_no_key_asks_for_one)
{
    serve([](const HttpsTestServer::Request&) { return completion(R"({"title":"Name the release notes"})"); }, HttpsTestServer::Mode::Tls);
    // These settings turn the OpenRouter address to the loopback server and name the test
    // certificate authority, so the TLS exchange can succeed against a certificate that public
    // authorities did not sign.
    auto settings = std::make_shared<ModelServiceSettings>();
    settings->openrouter_base = m_server->base_url();
    settings->trusted_ca_file = tavrin_test::TestCertificates::shared().ca_file;
    m_app.manage(settings);
    RunDiscoveryOptions chosen;
    chosen.request_id = "or-1";
    chosen.provider = "openrouter";
    chosen.model = "vendor/model";
    chosen.effort = "high";

    // Without a key the exchange says so, and nothing is sent or reported.
    auto missing = exchange(chosen);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Add an OpenRouter API key before discovering a run command.");
    // The key is checked before anything goes out, so neither the server nor the usage sink hears
    // of this attempt.
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(reports().empty());
    // A title run turns it into the title's own sentence.
    chosen.request_id = "or-2";
    auto title = run_task(run_thread_title(m_app, m_state, chosen, "Name the release notes"));
    ASSERT_FALSE(title);
    EXPECT_EQ(title.error(), title_failure_sentence);

    // The key is saved between two runs on the same state, so it has to be looked up for each
    // request and not remembered as missing.
    m_store->put("dev.tavrin.zedi", "openrouter-api-key", "sk-or-v1-saved");
    chosen.request_id = "or-3";
    auto answer = exchange(chosen);
    ASSERT_TRUE(answer) << answer.error();
    auto sent = requests();
    // Three attempts were made, and a single recorded request shows that the two without a key
    // stayed silent.
    ASSERT_EQ(sent.size(), 1u);
    // The configured base has no path of its own, so "/api/v1" is added for OpenRouter, whereas
    // the LM Studio address already brings its "/v1".
    EXPECT_EQ(sent[0].target, "/api/v1/chat/completions");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-or-v1-saved");
}

TEST_F(ChatCompletionsTest, a_key_read_past_its_limit_counts_as_no_key_and_the_read_given_up_sends_nothing)
{
    using Step = tavrin_test::MemoryCredentialStore::Step;
    serve([](const HttpsTestServer::Request&) { return completion(R"({"title":"Tidy the logs"})"); }, HttpsTestServer::Mode::Plain);
    // Short limits make the held reads below run out in well under a second each.
    provider_auth::set_credential_limits(std::chrono::milliseconds(300), std::chrono::milliseconds(500));
    m_store->put("dev.tavrin.zedi", "lmstudio-api-key", "lm-saved");
    // From here a read of the store blocks until release(), which plays a credential store that
    // does not respond in time.
    m_store->hold(Step::Get);
    // LM Studio goes on as with no token saved.
    auto answer = exchange(lmstudio());
    ASSERT_TRUE(answer) << answer.error();
    // Confirms that the read did reach the store and was held there. Without this the exchange
    // could have passed simply by not looking for a key.
    ASSERT_TRUE(m_store->wait_held(Step::Get));
    m_store->release(Step::Get);
    // The same store, held again: OpenRouter asks for a key.
    auto settings = std::make_shared<ModelServiceSettings>();
    // The plain HTTP address does no harm, since this attempt must end before a connection is
    // made.
    settings->openrouter_base = m_server->base_url();
    m_app.manage(settings);
    m_store->put("dev.tavrin.zedi", "openrouter-api-key", "sk-or-v1-saved");
    m_store->hold(Step::Get);
    RunDiscoveryOptions chosen;
    chosen.request_id = "or-slow";
    chosen.provider = "openrouter";
    chosen.model = "vendor/model";
    chosen.effort = "high";
    auto refused = exchange(chosen);
    ASSERT_FALSE(refused);
    // The sentence is the same as for a key that was never saved, although one is in the store:
    // OpenRouter has no placeholder to go on with, unlike LM Studio.
    EXPECT_EQ(refused.error(), "Add an OpenRouter API key before discovering a run command.");
    m_store->release(Step::Get);
    // The limits are not tied to the fixture, so the short ones would otherwise carry over to
    // tests that run later in the same process.
    provider_auth::set_credential_limits(std::chrono::seconds(4), std::chrono::seconds(10));
    // The jobs given up read their keys late and send nothing: one request, with the placeholder.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto sent = requests();
    // The one request is LM Studio's, sent with the placeholder while its saved key was still
    // being read. A second one would mean that a late read had revived an exchange already given
    // up.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer lm-studio");
}

TEST_F(ChatCompletionsTest, a_cancel_while_the_service_holds_its_answer_ends_the_exchange_and_reports_it_cancelled)
{
    // The answer is complete and valid but held until the client hangs up, so the exchange cannot
    // finish by itself during the cancel.
    serve([](const HttpsTestServer::Request&) {
        HttpsTestServer::Response held = completion(R"({"title":"Never shown"})");
        held.hold_until_hang_up = 0;
        return held;
    },
        HttpsTestServer::Mode::Plain);
    // Started on the shared runtime with a future, which leaves this thread free to watch for the
    // request and then cancel it.
    auto running = asio::co_spawn(AsyncRuntime::shared().executor(), run_thread_title(m_app, m_state, lmstudio("held"), "Name this"), asio::use_future);
    // Waits for the request to arrive, at most 500 × 10 ms = 5 s. Cancelling earlier could stop
    // the run before it had sent anything, which would be a different case.
    for (int i = 0; i < 500 && requests().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(requests().size(), 1u);
    // The request has its private workspace with the title schema, though no agent reads it.
    std::vector<fs::path> folders(fs::directory_iterator(m_temporary.path()), fs::directory_iterator());
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(tavrin_test::read_file(folders[0] / "result-schema.json"), thread_title_schema);
    // The cancel finds the run by its request id alone, so it must match the id given to
    // lmstudio() above.
    auto cancelled = run_task(cancel_helper_request(m_state, "held"));
    EXPECT_TRUE(cancelled) << cancelled.error();
    // The bounded wait turns a cancel that has no effect into a test failure, where get() alone
    // would block.
    ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
    auto title = running.get();
    ASSERT_FALSE(title);
    // The caller gets the same sentence as for other title failures; that it was a cancel shows in
    // the usage report.
    EXPECT_EQ(title.error(), title_failure_sentence);
    auto usage = reports();
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0]["outcome"], "cancelled");
    EXPECT_TRUE(std::filesystem::is_empty(m_temporary.path()));
}

TEST_F(ChatCompletionsTest, a_service_that_never_answers_times_out)
{
    serve([](const HttpsTestServer::Request&) {
        HttpsTestServer::Response held = completion("{}");
        held.hold_until_hang_up = 0;
        return held;
    },
        HttpsTestServer::Mode::Plain);
    HelperDeadlines deadlines;
    // Shortens just the limit on the HTTP exchange and leaves the other deadlines at their
    // defaults.
    deadlines.http_exchange = 500ms;
    auto answer = exchange(lmstudio("slow"), deadlines);
    ASSERT_FALSE(answer);
    // No status was received, so the sentence lacks the "(HTTP ...)" part. Just the beginning is
    // compared, as the reason that follows is not fixed here.
    EXPECT_TRUE(answer.error().starts_with("LM Studio could not discover a run command: ")) << answer.error();
    auto usage = reports();
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0]["outcome"], "timed-out");
}

TEST(ChatCompletionsText, reason_phrases_and_excerpts)
{
    EXPECT_EQ(http_reason_phrase(429), "Too Many Requests");
    EXPECT_EQ(http_reason_phrase(502), "Bad Gateway");
    // Each run of whitespace, of whatever kind and length, becomes one space.
    EXPECT_EQ(response_excerpt("a\n\tb   c", false), "a b c");
    // The flag says that the body had already been cut on arrival, so the marker is added even to
    // a text far below 500 characters.
    EXPECT_EQ(response_excerpt("short", true), "short [response truncated]");
    EXPECT_EQ(response_excerpt(std::string(600, 'x'), false).size(), 500u);
}

TEST_F(ChatCompletionsTest, preferences_rest_on_the_users_own_messages)
{
    // Pins the length of the prompt template, so an accidental edit, even of whitespace, fails
    // here.
    EXPECT_EQ(preference_template.size(), 1'276u);
    std::string answer;
    // The answer is captured by reference, so one server serves three different answers. It is
    // changed only between runs, when no request is under way.
    serve([&answer](const HttpsTestServer::Request&) { return completion(answer); }, HttpsTestServer::Mode::Plain);
    // The spaces before and after the JSON are there on purpose: they would be lost if the payload
    // were trimmed or parsed and written out again before going into the prompt.
    const std::string payload = R"(  {"previousMarkdown":"- Use tabs","messages":[{"id":"u1","role":"user","text":"Always use spaces"},)"
                                R"({"id":"a1","role":"assistant","text":"Noted."}]} )";
    // The text to replace differs from "Use tabs" in case and spacing. It is accepted all the same
    // and comes back exactly as the model wrote it.
    answer = R"({"preferences":[{"instruction":"Use spaces for indentation","evidenceIds":["u1"],"replaces":["use  TABS"]}]})";
    auto learned = run_task(run_preference_analysis(m_app, m_state, lmstudio("pref-1"), payload));
    ASSERT_TRUE(learned) << learned.error();
    EXPECT_EQ(preference_result_json(*learned).dump(),
        R"({"preferences":[{"instruction":"Use spaces for indentation","evidenceIds":["u1"],"replaces":["use  TABS"]}]})");
    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    auto body = json::parse(sent[0].body);
    // The payload goes into the prompt byte for byte.
    EXPECT_EQ(body["messages"][0]["content"], std::string(preference_template) + payload);
    EXPECT_EQ(body["max_tokens"], 4096);
    EXPECT_EQ(reports().back()["purpose"], "preference-learning");

    // The evidence names a1, which exists in the payload but belongs to the assistant, so a known
    // id is not enough: it has to be a user's message.
    answer = R"({"preferences":[{"instruction":"Be brief","evidenceIds":["a1"],"replaces":[]}]})";
    auto assistant = run_task(run_preference_analysis(m_app, m_state, lmstudio("pref-2"), payload));
    ASSERT_FALSE(assistant);
    EXPECT_EQ(assistant.error(), "The provider returned preferences without verified user evidence.");

    answer = "not json";
    auto failed = run_task(run_preference_analysis(m_app, m_state, lmstudio("pref-3"), payload));
    ASSERT_FALSE(failed);
    // An answer that cannot be read gets the general sentence, while missing evidence above gets
    // one of its own.
    EXPECT_EQ(failed.error(), preference_failure_sentence);

    // A refused input reserves nothing and asks nobody.
    auto refused = run_task(run_preference_analysis(m_app, m_state, lmstudio("pref-4"), R"({"previousMarkdown":"","messages":[]})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Preference analysis requires verified user messages.");
    // The three requests belong to pref-1 to pref-3, so the refused fourth run added none.
    EXPECT_EQ(requests().size(), 3u);
    EXPECT_EQ(m_state->active_count(), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(m_temporary.path()));
}

TEST_F(ChatCompletionsTest, a_redirect_is_not_followed_and_a_saved_lm_studio_key_goes_to_this_machine)
{
    // A client that followed the redirect would reach the second branch and come back with a valid
    // title, so following it would show both in the answer and in the request count.
    serve([](const HttpsTestServer::Request& request) {
        if (request.target == "/v1/chat/completions") {
            auto moved = plain(302, "moved");
            moved.headers.emplace_back("Location", "/elsewhere/chat/completions");
            return moved;
        }
        return completion(R"({"title":"Followed"})");
    },
        HttpsTestServer::Mode::Plain);
    m_store->put("dev.tavrin.zedi", "lmstudio-api-key", "lm-saved-key");
    auto answer = exchange(lmstudio("moved"));
    ASSERT_FALSE(answer);
    // A 302 is handled like other statuses that are not a success: its reason phrase and an
    // excerpt of its body go into the error.
    EXPECT_EQ(answer.error(), "LM Studio could not discover a run command (HTTP 302 Found): moved");
    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    // The saved key takes the place of the "lm-studio" placeholder.
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer lm-saved-key");
}

TEST_F(ChatCompletionsTest, a_title_in_another_script_than_the_request_keeps_the_existing_title)
{
    // The answer is well-formed and has a title, so its Cyrillic script against a request in Latin
    // letters is what makes the run refuse it.
    serve([](const HttpsTestServer::Request&) { return completion(R"({"title":"Починить сборку"})"); }, HttpsTestServer::Mode::Plain);
    auto title = run_task(run_thread_title(m_app, m_state, lmstudio("script"), "Please fix the nightly build on the main branch"));
    ASSERT_FALSE(title);
    EXPECT_EQ(title.error(), title_failure_sentence);
    // The exchange itself completed and was reported so.
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0]["outcome"], "completed");
}
