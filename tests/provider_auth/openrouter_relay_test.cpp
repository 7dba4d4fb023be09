/*
 * Tests a local HTTP relay that passes a client's requests on to a fake OpenRouter server,
 * together with the helpers that clean JSON schemas and read charge receipts. The table tests come
 * first and call those helpers directly. The fixture then runs the whole path: `send` talks to the
 * relay over loopback, the relay connects to `m_upstream`, the handler there records the request
 * and answers through `m_answer`, and charge notices land in a shared `Events`. A test sets
 * `m_answer` before it sends, because the handler calls it without a lock. Recorded requests and
 * notices are read as copies taken under their mutexes.
 */
#include "provider_auth/openrouter_relay.hpp"

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "model_service_test_support.hpp"
#include "provider_auth/openrouter_usage.hpp"

namespace tavrin_vazi_lib {
namespace {

using namespace std::chrono_literals;
using tavrin_test::HttpsTestServer;
using tavrin_test::reply;
using Request = HttpsTestServer::Request;
using Response = HttpsTestServer::Response;
using openrouter_usage::parse_receipt;
using openrouter_usage::ReceiptObserver;

// The count is of dropped entries, not of objects touched. In `["a", 3, null]` with only `a`
// declared, two entries go and the result is 2; a `required` that is not an array goes as a whole
// and counts 1. The nested row loses `z` in the inner schema and `w` in the outer one, so it gives
// 2.
TEST(SanitizeJsonSchema, RequiredNamesOnlyDeclaredProperties)
{
    struct Case {
        const char* before;
        // Compared as parsed JSON, so spacing and key order in the row do not matter.
        const char* after;
        std::size_t changes;
    };
    // An empty `required` is removed too, yet counts 0, so a result of 0 does not mean the value
    // is unchanged.
    for (const auto& each : std::initializer_list<Case> {
             { R"({"properties": {"a": {}}, "required": ["a", "b"]})", R"({"properties": {"a": {}}, "required": ["a"]})", 1 },
             { R"({"properties": {}, "required": ["a"]})", R"({"properties": {}})", 1 },
             { R"({"type": "object", "required": ["a"]})", R"({"type": "object"})", 1 },
             { R"({"properties": {"a": {}}, "required": "a"})", R"({"properties": {"a": {}}})", 1 },
             { R"({"properties": {"a": {}}, "required": []})", R"({"properties": {"a": {}}})", 0 },
             { R"({"properties": {"a": {}}, "required": ["a", 3, null]})", R"({"properties": {"a": {}}, "required": ["a"]})", 2 },
             { R"({"properties": [], "required": ["a"]})", R"({"properties": []})", 1 },
             { R"({"tools": [{"function": {"parameters": {"properties": {"x": {"properties": {"y": {}}, "required": ["y", "z"]}},
                  "required": ["x", "w"]}}}]})",
                 R"({"tools": [{"function": {"parameters": {"properties": {"x": {"properties": {"y": {}}, "required": ["y"]}},
                  "required": ["x"]}}}]})",
                 2 },
             { R"([1, "required", {"required": true}])", R"([1, "required", {}])", 1 },
         }) {
        // The value is edited in place, so each row parses its own copy and the cleaning has to
        // run before the comparison with `after`.
        auto value = nlohmann::json::parse(each.before);
        EXPECT_EQ(sanitize_json_schema(value), each.changes) << each.before;
        EXPECT_EQ(value, nlohmann::json::parse(each.after)) << each.before;
    }
}

// A receipt needs an id that is not blank and a numeric cost of zero or more. Both come from the
// top level, or from inside `response` when the event type is `response.completed` or
// `response.failed`.
TEST(ChargeReceipts, ParseTable)
{
    struct Case {
        const char* text;
        // Null marks a row that must give no receipt; its `cost` is then not looked at.
        const char* id;
        double cost;
    };
    // The row with `"response": []` gives nothing although its top level holds a good id and cost:
    // a `response` key of the wrong shape is not passed over in favour of the outer fields. Text
    // after the closing brace also voids the receipt, as the whole input must be one JSON
    // document.
    for (const auto& each : std::initializer_list<Case> {
             { R"({"id": "gen-1", "usage": {"cost": 0.0012}})", "gen-1", 0.0012 },
             { R"({"id": "gen-1", "usage": {"cost": 2}})", "gen-1", 2 },
             { R"({"id": "gen-1", "usage": {"cost": -0.0}})", "gen-1", 0 },
             { R"({"type": "response.completed", "response": {"id": "resp-9", "usage": {"cost": 0.5}}})", "resp-9", 0.5 },
             { R"({"type": "response.failed", "response": {"id": "resp-9", "usage": {"cost": 0.5}}})", "resp-9", 0.5 },
             { R"({"type": "chunk", "id": "gen-2", "usage": {"cost": 1}})", "gen-2", 1 },
             { R"({"type": "response.output_text.delta", "response": {"id": "r", "usage": {"cost": 1}}})", nullptr, 0 },
             { R"({"id": "gen-1", "usage": {"cost": -0.5}})", nullptr, 0 },
             { R"({"id": "gen-1", "usage": {}})", nullptr, 0 },
             { R"({"id": "gen-1", "usage": {"cost": "0.1"}})", nullptr, 0 },
             { R"({"id": "   ", "usage": {"cost": 0.1}})", nullptr, 0 },
             { R"({"response": [], "id": "gen-1", "usage": {"cost": 0.1}})", nullptr, 0 },
             { R"({"id": "gen-1", "usage": {"cost": 0.1}} trailing)", nullptr, 0 },
             { "[DONE]", nullptr, 0 },
         }) {
        auto receipt = parse_receipt(each.text);
        if (each.id == nullptr) {
            EXPECT_FALSE(receipt) << each.text;
            continue;
        }
        // A fatal check, since the next lines dereference the receipt.
        ASSERT_TRUE(receipt) << each.text;
        EXPECT_EQ(receipt->id, each.id);
        EXPECT_DOUBLE_EQ(receipt->cost, each.cost);
    }
    // The id length limit is tested on both sides: 241 characters are refused and 240 accepted,
    // with the rest of the object the same.
    auto long_id = nlohmann::json { { "id", std::string(241, 'g') }, { "usage", { { "cost", 1 } } } }.dump();
    EXPECT_FALSE(parse_receipt(long_id));
    auto longest_id = nlohmann::json { { "id", std::string(240, 'g') }, { "usage", { { "cost", 1 } } } }.dump();
    EXPECT_TRUE(parse_receipt(longest_id));
}

// An event is read when its line ends, not when its JSON is complete. The second push closes the
// braces of `gen-1` but brings no newline, so it returns nothing; the `\r\n` opening the third
// push ends that line and yields the receipt. The carriage return must not spoil the parse.
TEST(ChargeReceipts, EventStreamLinesAcrossChunksGiveOneReceipt)
{
    ReceiptObserver observer(true);
    EXPECT_FALSE(observer.push("data: {\"id\": \"gen-1\", \"choices\": []}\n\ndata: {\"id\": \"gen-1\", "));
    EXPECT_FALSE(observer.push("\"usage\": {\"cost\": 0.0012}}"));
    auto receipt = observer.push("\r\n\ndata: {\"id\": \"gen-2\", \"usage\": {\"cost\": 9}}\n");
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->id, "gen-1");
    EXPECT_DOUBLE_EQ(receipt->cost, 0.0012);
    // After its first receipt the observer stays silent, also for events that arrive in later
    // pushes. `gen-2` came in the same push as the end of `gen-1` and was passed over in the same
    // way.
    EXPECT_FALSE(observer.push("data: {\"id\": \"gen-3\", \"usage\": {\"cost\": 9}}\n"));
}

// The long line is valid JSON with a cost, so its size is the one reason it gives no receipt. Cut
// at 200,000 bytes, it also checks that head and tail are treated as one line: the newline at the
// end of the second push ends the skipping, and the next line is read normally.
TEST(ChargeReceipts, AnOverlongEventLineIsSkippedAndLaterLinesRead)
{
    ReceiptObserver observer(true);
    std::string huge = "data: {\"id\": \"big\", \"usage\": {\"cost\": 1}, \"pad\": \"" + std::string(300'000, 'x') + "\"}";
    EXPECT_FALSE(observer.push(huge.substr(0, 200'000)));
    EXPECT_FALSE(observer.push(huge.substr(200'000) + "\n"));
    auto receipt = observer.push("data: {\"id\": \"small\", \"usage\": {\"cost\": 2}}\n");
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->id, "small");
}

// With `false` the pushes are joined and read as one JSON document, with no `data:` prefix or line
// ending needed. The receipt comes from the push that completes the document.
TEST(ChargeReceipts, JsonAnswersAreReadWholeUpToTheLimit)
{
    ReceiptObserver observer(false);
    EXPECT_FALSE(observer.push(R"({"id": "gen-1", "usage": )"));
    auto receipt = observer.push(R"({"cost": 0.25}})");
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->id, "gen-1");

    ReceiptObserver large(false);
    // The padding alone is `limit` bytes long, so with the JSON around it the body exceeds the
    // limit whatever its value. Apart from its size it would give a receipt.
    std::string body = R"({"id": "gen-1", "usage": {"cost": 1}, "pad": ")" + std::string(ReceiptObserver::limit, 'x') + "\"}";
    EXPECT_FALSE(large.push(body.substr(0, 1000)));
    EXPECT_FALSE(large.push(body.substr(1000)));
}

// A collecting event sink that outlives every task that may still emit into it.
struct Events {
    // Guards `seen`. The relay's event callback locks it to append, and `all` locks it to copy.
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::json>> seen;

    // Returns a copy, so a caller can index and compare notices without holding the lock while new
    // ones arrive.
    std::vector<std::pair<std::string, nlohmann::json>> all()
    {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// A client that talks to the relay the way Codex does.
struct ClientAnswer {
    // The client's transfer result, zero on success, kept apart from the HTTP status: an answer
    // cut off halfway has status 200 and a code other than zero.
    int code = 0;
    long status = 0;
    HttpHeaders headers;
    std::string body;
};

// Member order matters, because members are destroyed in reverse. `m_relay` goes first, while the
// upstream it talks to still exists; `m_upstream` goes before `m_requests`, `m_mutex` and
// `m_answer`, which its handler uses.
class OpenRouterRelayService : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_settings.trusted_ca_file = tavrin_test::TestCertificates::shared().ca_file;
        m_settings.connect_to = { fmt::format("openrouter.ai:443:127.0.0.1:{}", m_upstream.port()) };
        // The callback holds its own reference to the events rather than `this`, so a notice sent
        // late, during teardown, still has somewhere to go.
        auto events = m_events;
        auto started = start_openrouter_relay(
            [events](std::string_view name, nlohmann::json payload) {
                std::lock_guard lock(events->mutex);
                events->seen.emplace_back(std::string(name), std::move(payload));
            },
            "sk-or-saved", m_settings);
        // A fatal failure in `SetUp` makes GoogleTest skip the test body, so the tests can use
        // `m_relay` without checking it for null.
        ASSERT_TRUE(started) << started.error();
        m_relay = std::move(*started);
    }

    // Sends one request and returns when the transfer is over. Each call makes a session of its
    // own, so no connection to the relay is carried from one call to the next. `on_data` runs for
    // each piece as it arrives, and blocking in it holds up the client's reading.
    ClientAnswer send(std::string path, std::string method = "GET", std::optional<std::string> body = std::nullopt,
        std::vector<std::string> headers = {}, std::function<void(std::string_view)> on_data = {})
    {
        HttpsSession session;
        HttpsGetRequest request;
        // The path is added to the bare address, not to `base_url`, so callers put in the token
        // themselves and can just as well send a wrong one.
        request.url = "http://" + m_relay->address() + path;
        request.method = std::move(method);
        request.body = std::move(body);
        request.headers = std::move(headers);
        // A header name with nothing after the colon tells libcurl to leave that header out.
        // Otherwise it may add `Expect: 100-continue` to a large body and wait for a go-ahead
        // before sending it.
        request.headers.emplace_back("Expect:");
        request.allow_http = true;
        request.cap = SIZE_MAX;
        request.timeout = 30s;
        ClientAnswer answer;
        request.on_data = [&](std::string_view piece) {
            answer.body.append(piece);
            if (on_data)
                on_data(piece);
        };
        auto got = session.get(request);
        answer.code = got.code;
        answer.status = got.status;
        answer.headers = got.headers;
        return answer;
    }

    std::string token() const { return m_relay->base_url().substr(m_relay->base_url().rfind('/') + 1); }

    /// A streamed completion request as Codex makes it, ended early when `hang_up` is set.
    HttpsGetRequest completion_request(std::atomic<bool>& hang_up) const
    {
        HttpsGetRequest request;
        request.url = m_relay->base_url() + "/chat/completions";
        request.method = "POST";
        request.body = "{}";
        request.headers = { "Content-Type: application/json", "Expect:" };
        request.allow_http = true;
        request.cap = SIZE_MAX;
        // Keeps a pointer to the caller's flag, so the flag has to outlive the transfer.
        request.cancel = &hang_up;
        return request;
    }

    // Copies under the lock because the fake server's handler may be appending at the same time.
    std::vector<Request> upstream_requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    std::vector<std::pair<std::string, nlohmann::json>> charges() { return m_events->all(); }

    ModelServiceSettings m_settings;
    // Tests replace this between requests. The handler calls it outside `m_mutex`, so it must not
    // be assigned while a request may be reaching the upstream.
    std::function<Response(const Request&)> m_answer = [](const Request&) { return reply(200, "{}"); };
    std::mutex m_mutex;
    std::vector<Request> m_requests;
    HttpsTestServer m_upstream { HttpsTestServer::RequestHandler([this](const Request& request) {
        {
            // The request is recorded before the answer is made, so once a client has its upstream
            // answer the request is in the list. The inner scope frees the lock before `m_answer`
            // runs, so an answer that takes long does not block `upstream_requests`.
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
        }
        return m_answer(request);
    }) };
    std::shared_ptr<Events> m_events = std::make_shared<Events>();
    std::unique_ptr<OpenRouterRelay> m_relay;
};

TEST_F(OpenRouterRelayService, ListensOnLoopbackUnderTheToken)
{
    EXPECT_TRUE(m_relay->address().starts_with("127.0.0.1:"));
    EXPECT_EQ(token().size(), 64u);
    EXPECT_EQ(m_relay->base_url(), "http://" + m_relay->address() + "/" + token());
    EXPECT_EQ(m_relay->token(), token());
}

// Codex holds the token as its OpenRouter key: the token goes no further than the relay.
TEST_F(OpenRouterRelayService, TheTokenCodexSendsAsItsKeyIsReplacedByTheSavedKey)
{
    auto answer = send("/" + token() + "/responses", "POST", "{}",
        { "Authorization: Bearer " + token(), "Content-Type: application/json" });
    EXPECT_EQ(answer.status, 200);
    ASSERT_EQ(upstream_requests().size(), 1u);
    auto seen = upstream_requests()[0];
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-or-saved");
    // Target, body and headers are joined into one text so that a single search shows the token
    // went upstream in none of them.
    std::string everything = seen.target + seen.body;
    for (const auto& [name, value] : seen.headers)
        everything += name + ": " + value + "\n";
    EXPECT_EQ(everything.find(token()), std::string::npos);

    // Another run's token, sent either way, is refused.
    std::string other(64, 'b');
    // The first request is wrong in both places; the second carries the right token as its key but
    // the wrong one in the path. Both get 404, so a correct key does not make up for a wrong path.
    EXPECT_EQ(send("/" + other + "/responses", "POST", "{}", { "Authorization: Bearer " + other }).status, 404);
    EXPECT_EQ(send("/" + other + "/responses", "POST", "{}", { "Authorization: Bearer " + token() }).status, 404);
    EXPECT_EQ(upstream_requests().size(), 1u);
}

TEST_F(OpenRouterRelayService, PathsOutsideTheTokenAreNotFound)
{
    std::string wrong(64, 'a');
    // The near misses matter most: the token with one more character, its first 63 characters, and
    // another string of the full 64. A comparison by prefix alone would let some of them through.
    for (const auto& path : { std::string("/"), "/" + token() + "x", "/" + wrong + "/chat/completions",
             "/" + token().substr(0, 63) + "/models", std::string("/secret-path") }) {
        auto answer = send(path);
        EXPECT_EQ(answer.status, 404) << path;
        EXPECT_EQ(answer.body, "Not found") << path;
    }
    EXPECT_TRUE(upstream_requests().empty());

    // The token with no slash after it is accepted and maps to the API root, with the slash added.
    auto bare = send("/" + token());
    EXPECT_EQ(bare.status, 200);
    ASSERT_EQ(upstream_requests().size(), 1u);
    EXPECT_EQ(upstream_requests()[0].target, "/api/v1/");
}

TEST_F(OpenRouterRelayService, ABodyOverTheLimitIsRefusedBeforeThePathIsRead)
{
    // The path is wrong as well, so 413 rather than 404 shows that the size is checked first. The
    // limit lies at 2,097,152 bytes (2 * 1024 * 1024): 3,000,000 is over it, and the second
    // request below meets it exactly.
    auto answer = send("/wrong/path", "POST", std::string(3'000'000, 'x'), { "Content-Type: text/plain" });
    EXPECT_EQ(answer.status, 413);
    EXPECT_TRUE(answer.body.starts_with("Failed to buffer the request body")) << answer.body;
    EXPECT_TRUE(upstream_requests().empty());
    // The largest body still goes through.
    auto largest = send("/" + token() + "/files", "POST", std::string(2'097'152, 'y'), { "Content-Type: text/plain" });
    EXPECT_EQ(largest.status, 200);
    ASSERT_EQ(upstream_requests().size(), 1u);
    EXPECT_EQ(upstream_requests()[0].body.size(), 2'097'152u);
}

TEST_F(OpenRouterRelayService, ForwardsExactlyTheChosenHeadersWithTheSavedKey)
{
    auto answer = send("/" + token() + "/chat/completions?stream=true&x=%20", "POST", "plain bytes",
        { "Authorization: Bearer from-codex", "Accept: text/event-stream", "Content-Type: application/octet-stream",
            "User-Agent: codex/1.0", "HTTP-Referer: https://example.test", "X-Title: Codex", "X-Other: dropped",
            "Cookie: dropped" });
    EXPECT_EQ(answer.status, 200);
    ASSERT_EQ(upstream_requests().size(), 1u);
    auto seen = upstream_requests()[0];
    EXPECT_EQ(seen.method, "POST");
    // The token segment gives way to `/api/v1`, and the query goes on as written: `%20` is not
    // decoded.
    EXPECT_EQ(seen.target, "/api/v1/chat/completions?stream=true&x=%20");
    EXPECT_EQ(seen.body, "plain bytes");
    // Names are lowercased because HTTP ignores their case, and sorted because their order is not
    // under test. Comparing the full list also catches a header that was added or sent twice.
    std::vector<std::string> names;
    for (const auto& [name, value] : seen.headers)
        names.push_back(ascii::lower(name));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "accept", "authorization", "content-length", "content-type", "host",
                         "http-referer", "user-agent", "x-title" }));
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-or-saved");
    EXPECT_EQ(seen.header("Accept"), "text/event-stream");
    EXPECT_EQ(seen.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(seen.header("User-Agent"), "codex/1.0");
    EXPECT_EQ(seen.header("HTTP-Referer"), "https://example.test");
    EXPECT_EQ(seen.header("X-Title"), "Codex");

    // Without the caller's headers libcurl adds none of its own (no form type, no Accept).
    // ("Name:" keeps this test client's libcurl from adding its own.)
    auto bare = send("/" + token() + "/responses", "POST", "x", { "Accept:", "Content-Type:" });
    EXPECT_EQ(bare.status, 200) << bare.body;
    ASSERT_EQ(upstream_requests().size(), 2u);
    names.clear();
    auto second = upstream_requests()[1];
    for (const auto& [name, value] : second.headers)
        names.push_back(ascii::lower(name));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string> { "authorization", "content-length", "host" }));
}

// A JSON body is parsed and written out again, so even one with nothing to clean loses its spaces
// and has its keys sorted, as the `z` and `a` row shows. A body that does not parse, or an empty
// one, is forwarded byte for byte.
TEST_F(OpenRouterRelayService, JsonBodiesAreCleanedAndOtherBodiesPassUnchanged)
{
    struct Case {
        std::string body;
        std::string forwarded;
    };
    // 200 nested arrays, written without spaces so that parsing and writing them again would give
    // the same bytes. The row checks that deep nesting arrives whole.
    std::string deep = std::string(200, '[') + std::string(200, ']');
    for (const auto& each : std::initializer_list<Case> {
             { R"( {"tools": [{"parameters": {"required": ["a", "b"], "properties": {"a": {}}}}], "model": "m", "n": 1.5} )",
                 R"({"model":"m","n":1.5,"tools":[{"parameters":{"properties":{"a":{}},"required":["a"]}}]})" },
             { R"({"z": 1, "a": {"y": 2, "b": 3}})", R"({"a":{"b":3,"y":2},"z":1})" },
             { "not json {", "not json {" },
             { "", "" },
             { deep, deep },
         }) {
        send("/" + token() + "/chat/completions", "POST", each.body, { "Content-Type: application/json" });
        // The last recorded request belongs to this row, since `send` has already returned with
        // its answer.
        EXPECT_EQ(upstream_requests().back().body, each.forwarded) << each.body.substr(0, 40);
    }
}

// The server holds back its second chunk until the client reports the first. A relay that
// collected the whole answer before passing it on would leave both sides waiting until the 20
// seconds ran out, and `seen_in_time` would stay false.
TEST_F(OpenRouterRelayService, BytesReachCodexBeforeTheUpstreamAnswerEnds)
{
    // Shared, because `m_answer` is a `std::function` and needs a copyable callable, which a
    // promise captured by value would not allow.
    auto first_seen = std::make_shared<std::promise<void>>();
    auto seen_in_time = std::make_shared<std::atomic<bool>>(false);
    m_answer = [first_seen, seen_in_time](const Request&) {
        Response response = reply(200, {}, { { "Content-Type", "text/event-stream" } });
        response.chunks = { "data: {\"id\": \"gen-1\"}\n\n", "data: {\"id\": \"gen-1\", \"usage\": {\"cost\": 0.0012}}\n\n",
            "data: [DONE]\n\n" };
        // `get_future` may be called once per promise, so this answer serves a single request.
        // `share` makes the future copyable for the callback below.
        auto seen = first_seen->get_future().share();
        response.before_chunk = [seen, seen_in_time](std::size_t index) {
            if (index == 1)
                *seen_in_time = seen.wait_for(20s) == std::future_status::ready;
        };
        return response;
    };
    bool signalled = false;
    auto answer = send("/" + token() + "/chat/completions", "POST", "{}", { "Content-Type: application/json" },
        [&](std::string_view) {
            // The client may receive several pieces, and a second `set_value` would throw, so only
            // the first piece signals.
            if (!std::exchange(signalled, true))
                first_seen->set_value();
        });
    EXPECT_EQ(answer.code, 0);
    EXPECT_TRUE(*seen_in_time);
    EXPECT_TRUE(answer.body.ends_with("data: [DONE]\n\n"));
    // Read without waiting: the notice has to be out by the time the client sees the answer end.
    auto notices = charges();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].first, "codex-event");
    EXPECT_EQ(notices[0].second,
        nlohmann::json::parse(R"({"method": "tavrin/openrouterCharge", "params": {"id": "gen-1", "cost": 0.0012}})"));
}

TEST_F(OpenRouterRelayService, AClientThatStopsReadingAWhileGetsEveryByteInOrder)
{
    // More than the sockets between the relay and the client hold, while the client reads
    // nothing for a while: writes the socket takes only in part, or not at all, are queued
    // and go out after the bytes written before them.
    std::vector<std::string> chunks;
    std::string expected;
    for (int i = 0; i < 600; ++i) {
        // Each event has its own number, and its length (20,000 to 20,006) and fill letter vary
        // too, so lost, repeated or swapped bytes show up in the comparison. The 600 events come
        // to about 12 MB.
        chunks.push_back(fmt::format("data: {{\"n\": {}, \"pad\": \"{}\"}}\n\n", i, std::string(20'000 + i % 7, static_cast<char>('a' + i % 26))));
        expected += chunks.back();
    }
    chunks.push_back("data: {\"id\": \"gen-1\", \"usage\": {\"cost\": 0.5}}\n\n");
    expected += chunks.back();
    m_answer = [chunks](const Request&) {
        Response response = reply(200, {}, { { "Content-Type", "text/event-stream" } });
        response.chunks = chunks;
        return response;
    };
    bool paused = false;
    auto answer = send("/" + token() + "/chat/completions", "POST", "{}", { "Content-Type: application/json" }, [&](std::string_view) {
        // Sleeping inside the callback is what stops the client from reading; only the first piece
        // does it.
        if (!std::exchange(paused, true))
            std::this_thread::sleep_for(500ms);
    });
    EXPECT_EQ(answer.code, 0);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), expected.size());
    // Compared inside `EXPECT_TRUE`, so a mismatch does not print megabytes of text.
    EXPECT_TRUE(answer.body == expected);
    EXPECT_EQ(charges().size(), 1u);
}

TEST_F(OpenRouterRelayService, OneNoticePerAnswerFromSplitAndOverlongLines)
{
    std::string pad(300'000, 'p');
    // `pad` is captured by reference, so this answer must not be used once the test body has
    // returned.
    m_answer = [&pad](const Request&) {
        Response response = reply(200, {}, { { "Content-Type", "text/event-stream; charset=utf-8" } });
        // The `big` line is too long and is skipped despite its cost. `gen-7` is cut in the middle
        // of the word `usage` and must be put together again. `gen-8` follows the first receipt
        // and is ignored, which leaves one notice. The charset after the content type must not
        // keep the stream from being observed.
        response.chunks = { "data: {\"id\": \"big\", \"usage\": {\"cost\": 5}, \"pad\": \"" + pad + "\"}\n",
            "data: {\"id\": \"gen-7\", \"us", "age\": {\"cost\": 0.5}}", "\n\n",
            "data: {\"id\": \"gen-8\", \"usage\": {\"cost\": 0.7}}\n\n" };
        return response;
    };
    auto answer = send("/" + token() + "/chat/completions");
    EXPECT_EQ(answer.code, 0);
    auto notices = charges();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].second["params"], nlohmann::json::parse(R"({"id": "gen-7", "cost": 0.5})"));

    // A JSON answer to /responses is read whole.
    m_answer = [](const Request&) {
        return reply(200, R"({"type": "response.completed", "response": {"id": "resp-1", "usage": {"cost": 0.25}}})",
            { { "Content-Type", "application/json" } });
    };
    send("/" + token() + "/responses?stream=false");
    // Notices add up over the test, so the new one is at index 1. The query string does not keep
    // `/responses` from being recognised.
    ASSERT_EQ(charges().size(), 2u);
    EXPECT_EQ(charges()[1].second["params"]["id"], "resp-1");
}

// Each row departs in one respect from an answer that would be charged: an error status, another
// path, a plain text type, or a path that merely begins like the observed one. The body would be a
// valid receipt in every row and still reaches the client unchanged.
TEST_F(OpenRouterRelayService, ErrorAnswersOtherPathsAndPlainTextAreNotObserved)
{
    std::string costly = R"({"id": "gen-1", "usage": {"cost": 1}})";
    struct Case {
        int status;
        const char* path;
        const char* type;
    };
    for (const auto& each : std::initializer_list<Case> {
             { 402, "/chat/completions", "application/json" },
             { 200, "/models", "application/json" },
             { 200, "/chat/completions", "text/plain" },
             { 200, "/chat/completions/extra", "application/json" },
         }) {
        m_answer = [&](const Request&) { return reply(each.status, costly, { { "Content-Type", each.type } }); };
        auto answer = send("/" + token() + each.path);
        EXPECT_EQ(answer.status, each.status);
        EXPECT_EQ(answer.body, costly);
    }
    EXPECT_TRUE(charges().empty());
}

TEST_F(OpenRouterRelayService, ARedirectGoesBackAsItCame)
{
    m_answer = [](const Request&) { return reply(307, "", { { "Location", "https://elsewhere.example/x" } }); };
    auto answer = send("/" + token() + "/chat/completions");
    EXPECT_EQ(answer.status, 307);
    // One upstream request means the relay did not follow the redirect itself.
    EXPECT_EQ(upstream_requests().size(), 1u);
    bool located = false;
    for (const auto& [name, value] : answer.headers)
        located = located || (name == "Location" && value == "https://elsewhere.example/x");
    EXPECT_TRUE(located);
}

// The 200 has already gone to the client when the upstream breaks off, so the status can no longer
// report the failure. The relay must not end the body as if it were complete; the client then gets
// a code other than zero.
TEST_F(OpenRouterRelayService, AnUpstreamThatBreaksOffEndsTheAnswerAbruptly)
{
    m_answer = [](const Request&) {
        Response response = reply(200, {}, { { "Content-Type", "text/event-stream" } });
        response.chunks = { "data: {}\n\n", "data: {}\n\n" };
        response.close_mid_body = true;
        return response;
    };
    auto answer = send("/" + token() + "/chat/completions");
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.code, 0);
}

TEST_F(OpenRouterRelayService, AClosedUpstreamPortAnswers502)
{
    m_relay.reset();
    // Port 1 on loopback, where no listener is expected, so the connection fails at once rather
    // than timing out.
    m_settings.connect_to = { "openrouter.ai:443:127.0.0.1:1" };
    // An empty callback is accepted here, so a relay can be started with no one listening for
    // events.
    auto started = start_openrouter_relay({}, "sk-or-saved", m_settings);
    ASSERT_TRUE(started);
    m_relay = std::move(*started);
    auto answer = send("/" + token() + "/chat/completions", "POST", "{}");
    EXPECT_EQ(answer.status, 502);
    EXPECT_TRUE(answer.body.starts_with("Could not reach OpenRouter: ")) << answer.body;
    // The error text goes to the client and must not contain the relay's token.
    EXPECT_EQ(answer.body.find(token()), std::string::npos);
}

TEST_F(OpenRouterRelayService, KeepAliveServesSeveralRequestsOnOneConnection)
{
    // One session serves the whole loop, so later requests can use the connection kept from the
    // first, unlike `send`, which starts a new session each time.
    HttpsSession session;
    for (int i = 0; i < 3; ++i) {
        HttpsGetRequest request;
        request.url = m_relay->base_url() + "/models";
        request.allow_http = true;
        request.cap = SIZE_MAX;
        auto answer = session.get(request);
        EXPECT_EQ(answer.status, 200);
    }
    EXPECT_EQ(upstream_requests().size(), 3u);
}

TEST_F(OpenRouterRelayService, RequestsShareAKeptAliveUpstreamConnectionAndGetTheirOwnAnswers)
{
    m_upstream.set_keep_alive(true);
    // Each answer repeats the body it belongs to, so bytes left over from an earlier answer on the
    // shared connection would show in the comparison.
    m_answer = [](const Request& request) {
        if (request.target.ends_with("/chat/completions")) {
            Response response = reply(200, {}, { { "Content-Type", "text/event-stream" } });
            response.chunks = { "data: {\"id\": \"gen-1\"}\n\n", "data: " + request.body + "\n\n", "data: [DONE]\n\n" };
            return response;
        }
        return reply(200, "answer to " + request.target + " " + request.body, { { "Content-Type", "text/plain" } });
    };
    auto first = send("/" + token() + "/chat/completions", "POST", R"({"n":1})", { "Content-Type: application/json" });
    auto second = send("/" + token() + "/models?page=2", "POST", "second", { "Content-Type: text/plain" });
    auto third = send("/" + token() + "/chat/completions", "POST", R"({"n":3})", { "Content-Type: application/json" });
    EXPECT_EQ(first.code, 0);
    EXPECT_EQ(first.body, "data: {\"id\": \"gen-1\"}\n\ndata: {\"n\":1}\n\ndata: [DONE]\n\n");
    EXPECT_EQ(second.body, "answer to /api/v1/models?page=2 second");
    EXPECT_EQ(third.body, "data: {\"id\": \"gen-1\"}\n\ndata: {\"n\":3}\n\ndata: [DONE]\n\n");
    // Each `send` uses a new client session, yet the three requests share one upstream connection:
    // the relay, not the client, keeps it open.
    EXPECT_EQ(m_upstream.connections(), 1);
    auto seen = upstream_requests();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& request : seen) {
        EXPECT_EQ(request.header("Authorization"), "Bearer sk-or-saved");
        // Counts the fields as well as checking the value, so that a key header added again on a
        // later request is noticed.
        EXPECT_EQ(std::count_if(request.headers.begin(), request.headers.end(),
                      [](const auto& field) { return ascii::lower(field.first) == "authorization"; }),
            1);
    }
}

// The relay learns that the kept connection is gone only when it tries to use it. It has to send
// the second request again on a new connection, which makes two in all, and the client sees an
// ordinary answer.
TEST_F(OpenRouterRelayService, AnUpstreamThatClosesItsKeptConnectionIsAskedAgainOnANewOne)
{
    m_upstream.set_keep_alive(true);
    m_answer = [](const Request& request) {
        Response response = reply(200, "answer to " + request.body, { { "Content-Type", "text/plain" } });
        // The server drops the connection after the first answer though it said it would keep it.
        response.drop_connection = request.body == "one";
        return response;
    };
    EXPECT_EQ(send("/" + token() + "/files", "POST", "one").body, "answer to one");
    EXPECT_EQ(send("/" + token() + "/files", "POST", "two").body, "answer to two");
    EXPECT_EQ(m_upstream.connections(), 2);
}

TEST_F(OpenRouterRelayService, ACodexHangUpEndsTheUpstreamTransferWhileItIsQuiet)
{
    m_answer = [](const Request&) {
        Response response = reply(200, {}, { { "Content-Type", "text/event-stream" } });
        response.chunks = { "data: {\"id\": \"gen-1\"}\n\n", "data: [DONE]\n\n" };
        // The model "thinks" after the first event: nothing more comes until Codex is gone.
        response.hold_until_hang_up = 1;
        return response;
    };
    HttpsSession session;
    std::atomic<bool> hang_up { false };
    HttpsGetRequest request = completion_request(hang_up);
    std::string body;
    // The body is collected first and then tested for the blank line that ends an event, so the
    // hang-up waits for the whole event even if it comes in several pieces.
    request.on_data = [&](std::string_view piece) {
        body.append(piece);
        // Codex hangs up once the first event is in.
        hang_up = body.ends_with("\n\n");
    };
    auto answer = session.get(request);
    EXPECT_NE(answer.code, 0);
    EXPECT_EQ(body, "data: {\"id\": \"gen-1\"}\n\n");
    // Replaces the old session, and with it goes any connection to the relay it still held.
    session = HttpsSession();

    // The fake server notices the hang-up in its own time, so the count is polled. The limit
    // matters only when the test is about to fail.
    auto until = std::chrono::steady_clock::now() + 60s;
    while (m_upstream.hang_ups() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(m_upstream.hang_ups(), 1);

    // The service goes on serving.
    m_answer = [](const Request&) { return reply(200, "still here"); };
    EXPECT_EQ(send("/" + token() + "/models").body, "still here");
}

// While Codex reads nothing, the relay's writes to it wait for room: hanging up, or the
// relay being dropped, ends that wait and the upstream transfer without Codex reading again.
TEST_F(OpenRouterRelayService, AWriteThatWaitsForCodexEndsWhenCodexHangsUpOrTheRelayIsDropped)
{
    // Counts upstream answers that ended: the response (and with it this) is dropped once
    // the fake upstream stops sending it.
    struct Ended {
        // The counter is shared because it has to be readable after the marker that raises it is
        // gone.
        std::shared_ptr<std::atomic<int>> count;
        ~Ended() { ++*count; }
    };
    for (bool drop_relay : { false, true }) {
        SCOPED_TRACE(drop_relay ? "relay dropped" : "Codex hangs up");
        auto ended = std::make_shared<std::atomic<int>>(0);
        m_answer = [ended](const Request&) {
            Response response = reply(200, {}, { { "Content-Type", "text/event-stream" } });
            // Far more than the sockets along the way hold.
            response.chunks.assign(4'000, "data: {\"pad\": \"" + std::string(20'000, 'p') + "\"}\n\n");
            // The marker lives in the callback, and copies of the response share it, so the count
            // rises once, when the last copy goes. It is built in place by `make_shared`; a
            // temporary `Ended` would raise the count on its own destruction.
            response.before_chunk = [marker = std::make_shared<Ended>(ended)](std::size_t) {};
            return response;
        };
        HttpsSession session;
        std::atomic<bool> hang_up { false };
        HttpsGetRequest request = completion_request(hang_up);
        // Two signals in opposite directions: `reading` tells the test that the first bytes are
        // in, and `go_on` lets the client's callback return.
        std::promise<void> reading;
        std::promise<void> go_on;
        auto go_on_later = go_on.get_future();
        bool first = true;
        request.on_data = [&](std::string_view) {
            if (std::exchange(first, false)) {
                reading.set_value();
                // Codex reads nothing more for a while.
                go_on_later.wait_for(30s);
                // Set before the callback returns, so in the hang-up pass the client stops without
                // reading on. In the other pass it stays false and the relay's end is what closes
                // the transfer.
                hang_up = !drop_relay;
            }
        };
        std::thread client([&] { session.get(request); });
        ASSERT_EQ(reading.get_future().wait_for(30s), std::future_status::ready);
        // The socket buffers between the relay and Codex fill up meanwhile.
        std::this_thread::sleep_for(300ms);
        if (drop_relay) {
            // Has to return although the client is still blocked in its callback and takes no
            // bytes.
            m_relay.reset();
        } else {
            go_on.set_value();
        }
        auto until = std::chrono::steady_clock::now() + 20s;
        while (*ended == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(*ended, 1);
        // In this pass the client is let go only after the count was checked, so its reading again
        // cannot be what ended the upstream answer.
        if (drop_relay)
            go_on.set_value();
        // The thread refers to the session, the request and the promises of this pass, so it is
        // joined before they go out of scope.
        client.join();
    }
}

TEST_F(OpenRouterRelayService, ACodexHangUpBeforeTheUpstreamAnswersEndsTheTransfer)
{
    m_answer = [](const Request&) {
        Response response = reply(200, {}, { { "Content-Type", "text/event-stream" } });
        // Holds before the first chunk, where the earlier hang-up test used 1 to let one event
        // through, so no event reaches the client before it gives up.
        response.hold_until_hang_up = 0;
        return response;
    };
    HttpsSession session;
    // Codex gives up waiting once the request is upstream.
    std::atomic<bool> hang_up { false };
    HttpsGetRequest request = completion_request(hang_up);
    // Waits until the fake server has recorded the request, so the cancel meets a transfer already
    // under way upstream and not one still being set up.
    std::thread giving_up([&] {
        while (upstream_requests().empty())
            std::this_thread::sleep_for(10ms);
        hang_up = true;
    });
    auto answer = session.get(request);
    // Joined before the count is checked, as the thread writes to the local flag.
    giving_up.join();
    EXPECT_NE(answer.code, 0);
    session = HttpsSession();

    auto until = std::chrono::steady_clock::now() + 60s;
    while (m_upstream.hang_ups() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(m_upstream.hang_ups(), 1);
}

}
}
