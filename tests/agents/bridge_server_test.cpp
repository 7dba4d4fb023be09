/*
 * Tests the bridge's request checks at two levels. One test calls handle_bridge_request directly,
 * with a valid request altered for each case; the others go through ensure_bridge_server, and real
 * HTTP requests are sent to it over loopback. The HTTP message and its JSON are checked before the
 * path token is compared, and the handler then deals with tokens, registration, method and tool. A
 * call that passes is either relayed to the page, which the fixture records in relayed, or
 * answered without it.
 */
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "agents/bridge_server.hpp"
#include "support/async_support.hpp"
#include "support/bridge_fixture.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace tavrin_vazi_lib::agents;
using nlohmann::json;
using tavrin_test::run_task;

TEST(TokensEqualTest, ComparesWholeValues)
{
    EXPECT_TRUE(tokens_equal(std::string(64, 'a'), std::string(64, 'a')));
    // The values differ at the last character only, so a comparison that stops early would take
    // them as equal. In the next pair one value is the beginning of the other.
    EXPECT_FALSE(tokens_equal(std::string(64, 'a'), std::string(63, 'a') + "b"));
    EXPECT_FALSE(tokens_equal(std::string(64, 'a'), std::string(63, 'a')));
    EXPECT_TRUE(tokens_equal("", ""));
}

TEST_F(BridgeFixture, HandlerAnswersByTokenSessionAndMethod)
{
    struct Case {
        const char* name;
        // Receives the fixture, the path segment and the request while all are valid, and alters
        // what its case is about; the last case alters nothing.
        std::function<void(BridgeFixture&, std::string& segment, BridgeRequest&)> change;
        unsigned status;
        json body;
    };
    // A refused token or registration gives 404 or 401 and an unknown method 400, but a tool call
    // that is refused still gives 200: its failure is told by ok being false in the body.
    const Case cases[] = {
        { "wrong last character of the path token", [](auto&, auto& s, auto&) { s.back() = s.back() == 'a' ? 'b' : 'a'; }, 404,
            { { "error", "Not found" } } },
        { "path token one shorter", [](auto&, auto& s, auto&) { s.pop_back(); }, 404, { { "error", "Not found" } } },
        { "session token of another length", [](auto&, auto&, auto& r) { r.session.pop_back(); }, 401,
            { { "error", "This sub-agent session is no longer active." } } },
        { "session token one character off", [](auto&, auto&, auto& r) { r.session.back() = 'x'; }, 401,
            { { "error", "This sub-agent session is no longer active." } } },
        { "registration superseded", [](auto& f, auto&, auto&) { f.session->query_cancellation.set(); }, 401,
            { { "error", "This sub-agent registration has ended." } } },
        { "session ended", [](auto& f, auto&, auto&) { f.session->session_end.set(); }, 401,
            { { "error", "This sub-agent registration has ended." } } },
        { "method in other letter case", [](auto&, auto&, auto& r) { r.method = "Call"; }, 400,
            { { "ok", false }, { "error", "Unknown bridge method `Call`" } } },
        { "empty method", [](auto&, auto&, auto& r) { r.method = ""; }, 400, { { "ok", false }, { "error", "Unknown bridge method ``" } } },
        { "describe ignores tool and arguments",
            [](auto&, auto&, auto& r) {
                // The tool name matters to call, not to describe, so a name that means nothing is
                // no error here.
                r.method = "describe";
                r.tool = "nothing";
            },
            200, { { "ok", true }, { "result", { { "instructions", "Use the tools (claude)." }, { "tools", BridgeFixture::catalog() } } } } },
        { "call without a tool", [](auto&, auto&, auto& r) { r.tool = ""; }, 200,
            { { "ok", false }, { "error", "This tool is not available in this thread." } } },
        { "call of a tool another session lists", [](auto&, auto&, auto& r) { r.tool = "spawn_tavrin_agent"; }, 200,
            { { "ok", false }, { "error", "This tool is not available in this thread." } } },
        { "language query answered in the core: a thread without a project",
            [](auto&, auto&, auto& r) {
                // The session has no project, so the query is answered at once and must leave
                // relayed empty although the tool itself is available.
                r.tool = "language_tool_query";
                r.arguments = { { "operation", "symbols" }, { "path", "src/a.ts" } };
            },
            200, { { "ok", false }, { "error", "Language queries require a project thread." } } },
        { "relayed: the Run button's tool, which the page carries out", [](auto&, auto&, auto& r) {
             r.tool = "set_project_run_command";
             r.arguments = { { "command", "make" } };
         },
            200, { { "ok", true }, { "result", { { "delivered", true } } } } },
        { "relayed: a commit-message draft",
            [](auto&, auto&, auto& r) {
                r.tool = "set_commit_message";
                r.arguments = { { "message", "Add the map" }, { "token", std::string(64, 'a') } };
            },
            200, { { "ok", true }, { "result", { { "delivered", true } } } } },
        { "refused by validation", [](auto&, auto&, auto& r) { r.arguments = { { "message", "  " } }; }, 200,
            { { "ok", false }, { "error", "`message` cannot be empty." } } },
        { "relayed to the page", [](auto&, auto&, auto&) {}, 200, { { "ok", true }, { "result", { { "delivered", true } } } } },
    };
    for (const auto& c : cases) {
        // GoogleTest has already called SetUp once. Calling it again gives each case fresh state,
        // because a case such as the superseded registration leaves its session ended, and relayed
        // must count the calls of one case.
        SetUp();
        std::string segment = path_token;
        BridgeRequest request { session->session_token, "call", "message_parent", { { "message", "hello" } } };
        c.change(*this, segment, request);
        auto response = run_task(handle_bridge_request(state, services, path_token, segment, request));
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_TRUE(response.json) << c.name;
        EXPECT_EQ(json::parse(response.body), c.body) << c.name;
        // The expected count comes from the case's name: the exact name of the last case or the
        // prefix "relayed:" means one delivery, other names none. A new case that reaches the page
        // needs that prefix.
        bool relays = std::string_view(c.name) == "relayed to the page" || std::string_view(c.name).starts_with("relayed:");
        EXPECT_EQ(relayed->size(), relays ? 1u : 0u) << c.name;
    }
    // Only the call that passed every check reached the page, unchanged.
    ASSERT_EQ(relayed->size(), 1u);
    // relayed holds what the last case sent, so the unaltered request has to stay last in the
    // table.
    EXPECT_EQ(relayed->front(), (json { { "tool", "message_parent" }, { "arguments", { { "message", "hello" } } } }));
}

namespace {

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
};

HttpAnswer post(const std::string& url, const std::string& target_suffix, http::verb verb, const std::string& type, std::string body)
{
    // stoi stops at the slash, so 40000 followed by a slash and the token gives 40000. Only the
    // port is taken from the URL; the request target is target_suffix alone, which lets a case ask
    // for another path.
    auto port = static_cast<unsigned short>(std::stoi(url.substr(std::string("http://127.0.0.1:").size())));
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({ asio::ip::make_address_v4("127.0.0.1"), port });
    http::request<http::string_body> request { verb, target_suffix, 11 };
    request.set(http::field::host, "127.0.0.1");
    if (!type.empty())
        request.set(http::field::content_type, type);
    request.body() = std::move(body);
    // Sets Content-Length from the body, so it has to follow the assignment.
    request.prepare_payload();
    // A refused body may be answered before it is all sent.
    boost::system::error_code error;
    http::write(socket, request, error);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read(socket, buffer, parser, error);
    return { parser.get().result_int(), parser.get().body() };
}

}

TEST_F(BridgeFixture, TheHttpLayerRefusesWhatIsNoBridgeRequest)
{
    auto address = run_task(ensure_bridge_server(state, services));
    ASSERT_TRUE(address) << address.error();
    auto path = "/" + address->token;
    auto valid = json { { "session", session->session_token }, { "method", "describe" } }.dump();
    struct Case {
        const char* name;
        std::string target;
        http::verb verb;
        std::string type;
        std::string body;
        unsigned status;
    };
    // The cases with a wrong token fix the order of checks: broken JSON gives 400 and a missing
    // method 422, while a well-formed body gets as far as the token and gives 404. The oversized
    // body is 2 * 1024 * 1024 + 1 = 2097153 spaces; it is not JSON either, yet it gives 413.
    const Case cases[] = {
        { "another path", "/elsewhere/x", http::verb::post, "application/json", valid, 404 },
        { "the root", "/", http::verb::post, "application/json", valid, 404 },
        { "another method", path, http::verb::get, "application/json", "", 405 },
        { "not declared as JSON", path, http::verb::post, "text/plain", valid, 415 },
        { "over two mebibytes", path, http::verb::post, "application/json", std::string(2 * 1024 * 1024 + 1, ' '), 413 },
        { "not JSON even with a wrong token", "/" + std::string(64, '0'), http::verb::post, "application/json", "{", 400 },
        { "missing method with a wrong token", "/" + std::string(64, '0'), http::verb::post, "application/json",
            json { { "session", "s" } }.dump(), 422 },
        { "a member twice", path, http::verb::post, "application/json", R"({"session":"s","method":"call","method":"call"})", 422 },
        { "a tool that is not a string", path, http::verb::post, "application/json", R"({"session":"s","method":"call","tool":1})", 422 },
        { "wrong path token", "/" + std::string(64, '0'), http::verb::post, "application/json", valid, 404 },
        { "a bridge request", path, http::verb::post, "application/json; charset=utf-8", valid, 200 },
    };
    for (const auto& c : cases) {
        auto answer = post(address->url, c.target, c.verb, c.type, c.body);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    }
    // A path outside the bridge gets a 404 with an empty body, whereas a wrong token gets the
    // handler's JSON error.
    EXPECT_TRUE(post(address->url, "/elsewhere/x", http::verb::post, "application/json", valid).body.empty());
}

TEST_F(BridgeFixture, OneServerServesEverySessionUntilItsServingEnds)
{
    auto first = run_task(ensure_bridge_server(state, services));
    auto second = run_task(ensure_bridge_server(state, services));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->url, second->url);
    // Rebuilds the URL from the digits between index 17, just behind the colon, and the last
    // slash, so it matches only if the host is loopback and the path is exactly the token.
    EXPECT_EQ(first->url, "http://127.0.0.1:" + first->url.substr(17, first->url.rfind('/') - 17) + "/" + first->token);
    EXPECT_EQ(first->token.size(), 64u);

    (**state->server.try_lock())->serving_ended->store(true);
    // With serving_ended set the stored server counts as finished, so this call starts another. As
    // the URL ends in the token, a new token alone makes it differ, even on the same port.
    auto third = run_task(ensure_bridge_server(state, services));
    ASSERT_TRUE(third);
    EXPECT_NE(third->url, first->url);
    EXPECT_NE(third->token, first->token);
}
