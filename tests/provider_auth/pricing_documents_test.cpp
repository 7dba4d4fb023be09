/*
 * Checks the redirect rule and the content-type filter as plain function calls, then runs the
 * fetch_pricing_document command against a local HTTPS server. The fixture routes the pricing
 * hosts to that one server, whose handler records a request and then returns whatever m_answer
 * builds. A test that expects a fetch therefore sets m_answer first, calls run, and compares the
 * JSON result: a string holds the document, an object with an error key holds a refusal.
 */
#include "provider_auth/pricing_documents.hpp"

#include <gtest/gtest.h>

#include "model_service_test_support.hpp"

namespace tavrin_vazi_lib {
namespace {

using tavrin_test::HttpsTestServer;
using tavrin_test::reply;
using Request = HttpsTestServer::Request;
using Response = HttpsTestServer::Response;

TEST(PricingSources, RedirectRuleTable)
{
    const char* origin = "https://developers.openai.com/api/docs/pricing.md";
    struct Case {
        const char* next;
        int visited;
        bool allowed;
    };
    // A redirect must keep the origin's https scheme, host and port, and an explicit :443 counts
    // as the default port. The visited count caps the chain: the same host passes at 1 and 2 but
    // is refused at 3. A missing host or unparsable text is refused rather than treated as
    // relative.
    for (const auto& each : std::initializer_list<Case> {
             { "https://developers.openai.com/api/docs/pricing-v2.md", 1, true },
             { "https://developers.openai.com:443/x.md", 2, true },
             { "https://developers.openai.com/x.md", 3, false },
             { "http://developers.openai.com/x.md", 1, false },
             { "https://developers.openai.com:8443/x.md", 1, false },
             { "https://evil.example/x.md", 1, false },
             { "https:///x.md", 1, false },
             { "not a url", 1, false },
         })
        EXPECT_EQ(pricing_sources::redirect_allowed(origin, each.next, each.visited), each.allowed) << each.next;
}

TEST(PricingSources, ContentTypeTable)
{
    struct Case {
        std::optional<std::string> type;
        bool accepted;
    };
    // Matching ignores case, surrounding spaces and parameters such as charset, so " TEXT/MARKDOWN
    // " passes. A response with no Content-Type at all is refused, the same as HTML or JSON.
    for (const auto& each : std::initializer_list<Case> {
             { "text/markdown; charset=utf-8", true },
             { "text/plain", true },
             { " TEXT/MARKDOWN ", true },
             { "text/html", false },
             { "Text/HTML; charset=utf-8", false },
             { "application/json", false },
             { std::nullopt, false },
         })
        EXPECT_EQ(pricing_sources::accepts_content_type(each.type), each.accepted) << each.type.value_or("(none)");
}

class PricingDocuments : public tavrin_test::ModelServiceCommandTest {
protected:
    void SetUp() override
    {
        ModelServiceCommandTest::SetUp();
        provider_auth::register_pricing_commands(m_registry);
        // The hosts share one server, so tests tell the sources apart by request path and Host
        // header.
        for (const char* host : { "cursor.com", "developers.openai.com", "platform.claude.com" })
            route(host, m_server);
    }

    // Assign this between runs, because the handler reads it without taking m_mutex. It is
    // declared ahead of m_server, as are the mutex and the list, so that the server is destroyed
    // before the members its handler uses.
    std::function<Response(const Request&)> m_answer;
    std::mutex m_mutex;
    std::vector<Request> m_requests;
    HttpsTestServer m_server { HttpsTestServer::RequestHandler([this](const Request& request) {
        {
            // The lock covers only the recording and is released before the answer is built.
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
        }
        return m_answer(request);
    }) };
};

Response markdown(std::string body, const char* type = "text/markdown; charset=utf-8")
{
    return reply(200, std::move(body), { { "Content-Type", type } });
}

TEST_F(PricingDocuments, FetchesEachSourceAsText)
{
    // Echoing the target in the body makes the returned text prove which path was requested for
    // the source.
    m_answer = [](const Request& request) { return markdown("# Prices at " + request.target); };
    EXPECT_EQ(run("fetch_pricing_document", { { "source", "cursor" } }), "# Prices at /docs/models-and-pricing.md");
    EXPECT_EQ(run("fetch_pricing_document", { { "source", "openai" } }), "# Prices at /api/docs/pricing.md");
    EXPECT_EQ(run("fetch_pricing_document", { { "source", "anthropic" } }), "# Prices at /docs/en/about-claude/pricing.md");
    // The handler appends to m_requests under this mutex, so reading takes it too. The last entry
    // belongs to the anthropic fetch, hence the Host expected below.
    std::lock_guard lock(m_mutex);
    EXPECT_EQ(m_requests.back().header("User-Agent"), "TavrinVazi/" + std::string("1.31.5") + " pricing-check");
    EXPECT_EQ(m_requests.back().header("Host"), "platform.claude.com");
}

TEST_F(PricingDocuments, UnknownSources)
{
    // Source names match exactly: a capital letter, a product name in place of "anthropic" and an
    // empty name are all refused.
    for (const char* source : { "Cursor", "claude", "" })
        EXPECT_EQ(run("fetch_pricing_document", { { "source", source } }), refusal("Unknown pricing source")) << source;
}

TEST_F(PricingDocuments, RedirectsTable)
{
    struct Case {
        std::vector<std::string> locations;
        const char* expected;
    };
    // Locations are the successive Location headers, and the document is served once they run out.
    // Two hops succeed; with three, the request for /b.md is answered with /c.md, which is not
    // followed, so that 302 itself becomes the error. A change of host, scheme or port ends the
    // same way on the first hop.
    for (const auto& each : std::initializer_list<Case> {
             { { "/api/docs/pricing-moved.md" }, "moved document" },
             { { "https://developers.openai.com/a.md", "https://developers.openai.com/b.md" }, "moved document" },
             { { "/a.md", "/b.md", "/c.md" }, R"({"error": "The pricing page returned HTTP 302"})" },
             { { "https://other.example/pricing.md" }, R"({"error": "The pricing page returned HTTP 302"})" },
             { { "http://developers.openai.com/pricing.md" }, R"({"error": "The pricing page returned HTTP 302"})" },
             { { "https://developers.openai.com:8443/pricing.md" }, R"({"error": "The pricing page returned HTTP 302"})" },
         }) {
        // The answer depends only on the request path, so no hop counter has to be reset between
        // cases. For /a.md, /b.md, /c.md, the starting path gives hop 0 and sends /a.md; a request
        // for /a.md matches index 0, becomes hop 1 and sends /b.md.
        m_answer = [&each](const Request& request) {
            std::size_t hop = 0;
            if (request.target != "/api/docs/pricing.md") {
                while (hop < each.locations.size() && !each.locations[hop].ends_with(request.target))
                    ++hop;
                ++hop;
            }
            if (hop < each.locations.size())
                return reply(302, "moved", { { "Location", each.locations[hop] } });
            return markdown("moved document");
        };
        auto fetched = run("fetch_pricing_document", { { "source", "openai" } });
        // A leading brace marks an expected error object, which is parsed so that the comparison
        // ignores JSON spacing.
        auto expected = std::string(each.expected).starts_with("{") ? nlohmann::json::parse(each.expected) : nlohmann::json(each.expected);
        EXPECT_EQ(fetched, expected) << each.locations.back();
    }
}

TEST_F(PricingDocuments, ContentChecksTable)
{
    // Exactly 2 MiB (2 × 1024 × 1024 bytes) is the largest body accepted; the rows that add one
    // "a" must fail.
    std::string largest(2'097'152, 'a');
    struct Case {
        Response response;
        const char* error;
    };
    // Sends the body in two halves. One byte over the limit splits into 1,048,576 and 1,048,577
    // bytes, so neither piece is too large alone and the total has to be counted.
    auto chunked = [](std::string body) {
        Response response = markdown({});
        response.chunks = { body.substr(0, body.size() / 2), body.substr(body.size() / 2) };
        return response;
    };
    auto undeclared = [](std::string body) {
        Response response = markdown(std::move(body));
        response.omit_length = true;
        return response;
    };
    // A null error means the body is accepted. The 404 row carries no content type yet reports the
    // status, so the status is judged before the type. The byte 0xff can never occur in UTF-8.
    for (const auto& each : std::initializer_list<Case> {
             { markdown(largest), nullptr },
             { chunked(largest), nullptr },
             { markdown("x", "TEXT/PLAIN"), nullptr },
             { markdown(largest + "a"), "The pricing page was unexpectedly large" },
             { chunked(largest + "a"), "The pricing page was unexpectedly large" },
             { undeclared(largest + "a"), "The pricing page was unexpectedly large" },
             { markdown("<html>", "text/html; charset=utf-8"), "The pricing page was not returned as text" },
             { markdown("{}", "application/json"), "The pricing page was not returned as text" },
             { reply(200, "no type"), "The pricing page was not returned as text" },
             { markdown("bad \xff bytes"), "The pricing page was not UTF-8 text" },
             { reply(404, "gone"), "The pricing page returned HTTP 404" },
         }) {
        m_answer = [&each](const Request&) { return each.response; };
        auto fetched = run("fetch_pricing_document", { { "source", "cursor" } });
        // Accepted bodies can be 2 MiB long, so a failure prints only the first 200 characters.
        if (each.error == nullptr)
            EXPECT_TRUE(fetched.is_string()) << fetched.dump().substr(0, 200);
        else
            EXPECT_EQ(fetched, refusal(each.error));
    }
}

TEST_F(PricingDocuments, AnUnreachableHostIsNamed)
{
    // Sends cursor.com:443 to port 1 on the loopback address, where normally nothing listens, so
    // the connection fails without leaving the machine.
    m_settings->connect_to = { "cursor.com:443:127.0.0.1:1" };
    auto refused = run("fetch_pricing_document", { { "source", "cursor" } });
    // Only the prefix is compared, since the detail after it comes from the failed connection.
    EXPECT_TRUE(refused["error"].get<std::string>().starts_with("Could not reach the pricing page: ")) << refused;
}

}
}
