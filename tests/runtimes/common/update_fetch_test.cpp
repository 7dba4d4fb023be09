/*
 * Runs the blocking update fetch against a local HTTPS server and checks the text or error it
 * gives for various statuses, sizes, encodings, certificates and redirects. Tests give the server
 * a handler, build settings that trust the test certificate authority, and then compare the
 * result. For failures the retryable flag is checked as well as the sentence, because similar
 * failures can differ in that flag alone.
 */
#include "runtimes/common/update_fetch.hpp"

#include <gtest/gtest.h>

#include "support/https_server.hpp"

namespace tavrin_vazi_lib {
namespace {

using Server = tavrin_test::HttpsTestServer;

// The five-second limits make a hanging connection fail the test instead of stalling the run.
// Callers get their own copy and may change it freely.
UpdateClientSettings trusting_test_ca()
{
    UpdateClientSettings settings;
    settings.connect_timeout = std::chrono::seconds(5);
    settings.request_timeout = std::chrono::seconds(5);
    settings.trusted_ca_file = tavrin_test::TestCertificates::shared().ca_file;
    return settings;
}

std::string unavailable(int status)
{
    return "The update service is unavailable (HTTP " + std::to_string(status) + "). Try again later.";
}

const std::string too_large = "The update service returned an unexpectedly large response. Try again later.";

TEST(UpdateFetch, judges_answers_by_status_size_and_encoding)
{
    struct Case {
        const char* name;
        Server::Response response;
        std::string expected; // text, or "!" + sentence + (retryable ? "+" : "-")
    };
    // The length equals the limit of 1000 passed to the fetch below, so one more byte crosses it.
    std::string cap_body(1000, 'a');
    // A 503 is retryable until it carries Retry-After, whose name matches in any letter case; 501
    // and 505 are not, despite being 5xx. A redirect without a location counts as an answer with
    // empty text. In a response the fourth value is the declared length and the fifth sends the
    // body without declaring one. Declaring 5000 is enough to be refused, though only five bytes
    // follow.
    const Case cases[] = {
        { "trimmed text", { 200, {}, "\t 1.2.3 \n" }, "1.2.3" },
        { "white space only", { 200, {}, " \n" }, "" },
        { "404", { 404, {}, "missing" }, "!" + unavailable(404) + "-" },
        { "503", { 503, {}, "" }, "!" + unavailable(503) + "+" },
        { "503 with retry-after", { 503, { { "rEtRy-AfTeR", "7" } }, "" }, "!" + unavailable(503) + "-" },
        { "408", { 408, {}, "" }, "!" + unavailable(408) + "+" },
        { "501", { 501, {}, "" }, "!" + unavailable(501) + "-" },
        { "505", { 505, {}, "" }, "!" + unavailable(505) + "-" },
        { "redirect without location", { 302, {}, "" }, "" },
        { "exactly the cap", { 200, {}, cap_body }, cap_body },
        { "exactly the cap, undeclared", { 200, {}, cap_body, 0, true }, cap_body },
        { "over the cap, declared", { 200, {}, cap_body + "b" }, "!" + too_large + "-" },
        { "over the cap, streamed", { 200, {}, cap_body + "b", 0, true }, "!" + too_large + "-" },
        { "declared larger than sent", { 200, {}, "small", 5000 }, "!" + too_large + "-" },
        { "not utf-8", { 200, {}, "ok\xff" }, "!The update service returned an unreadable response. Try again later.-" },
    };
    for (const auto& c : cases) {
        // The handler refers to the current case, so the server is created anew in each round and
        // ends before the case does.
        Server server([&](const std::string&) { return c.response; });
        auto result = fetch_update_service_text_blocking(trusting_test_ca(), server.base_url() + "/feed", 1000);
        std::string got = result ? *result : "!" + result.error().message + (result.error().retryable ? "+" : "-");
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(UpdateFetch, an_untrusted_certificate_is_a_tls_failure_never_retried)
{
    Server server([](const std::string&) { return Server::Response { 200, {}, "1.0.0" }; });
    auto settings = trusting_test_ca();
    // The server's certificate does not chain to this authority, so the handshake fails before the
    // handler's valid answer can matter.
    settings.trusted_ca_file = tavrin_test::TestCertificates::shared().other_ca_file;
    auto result = fetch_update_service_text_blocking(settings, server.base_url() + "/feed", 1000);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Couldn’t securely connect to the update service. Check your device’s date and network, then try again.");
    EXPECT_FALSE(result.error().retryable);
}

TEST(UpdateFetch, a_refused_connection_is_retryable)
{
    int port = 0;
    {
        // A real server is started to obtain a port and destroyed at the end of the block, so
        // nothing listens there when the fetch connects.
        Server closed([](const std::string&) { return Server::Response {}; });
        port = closed.port();
    }
    auto result = fetch_update_service_text_blocking(trusting_test_ca(), "https://localhost:" + std::to_string(port) + "/x", 1000);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Couldn’t check for updates. Check your connection and try again.");
    EXPECT_TRUE(result.error().retryable);
}

TEST(UpdateFetch, plain_http_is_refused)
{
    // A refused connection would be retryable, as the test above shows, so the false flag points
    // to the scheme being rejected rather than to a failed connection.
    auto result = fetch_update_service_text_blocking(trusting_test_ca(), "http://localhost:1/feed", 1000);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().retryable);
}

TEST(UpdateFetch, redirects_are_followed_only_over_https_to_allowed_hosts)
{
    // The port is known only once the server runs, so the handler captures this string by
    // reference and it is filled in afterwards, before the first request. Declared first, it also
    // outlives the server.
    std::string base;
    Server server([&](const std::string& path) {
        if (path == "/start")
            return Server::Response { 302, { { "Location", base + "/script" } }, "" };
        if (path == "/to-http")
            return Server::Response { 302, { { "Location", "http://localhost/script" } }, "" };
        // The port is cut from the base address: one ending in ":4433" gives ":4433". The target
        // is therefore the same server, reached under a host that is not on the list.
        if (path == "/to-ip")
            return Server::Response { 302, { { "Location", "https://127.0.0.1" + base.substr(base.rfind(':')) + "/script" } }, "" };
        return Server::Response { 200, {}, "echo hi" };
    });
    base = server.base_url();
    auto settings = trusting_test_ca();
    // Upper case shows that host names are compared without regard to case.
    settings.allowed_redirect_hosts = { "LOCALHOST" };
    auto client = UpdateHttpClient::create(settings);
    ASSERT_TRUE(client);
    // The fetches use the settings held by the created client, not the local ones.
    EXPECT_EQ(fetch_update_service_text_blocking(client->settings(), base + "/start", 1000), "echo hi");
    EXPECT_FALSE(fetch_update_service_text_blocking(client->settings(), base + "/to-http", 1000));
    EXPECT_FALSE(fetch_update_service_text_blocking(client->settings(), base + "/to-ip", 1000));
}

TEST(UpdateFetch, an_installer_needs_a_200_answer_with_a_body)
{
    Server server([](const std::string& path) {
        if (path == "/empty")
            return Server::Response { 200, {}, "  \n" };
        return Server::Response { 203, {}, "echo hi" };
    });
    auto settings = trusting_test_ca();
    // Without this flag a 200 answer holding only white space succeeds with empty text, as in the
    // table above; with it, that is an error.
    settings.require_ok_with_body = true;
    auto empty = fetch_update_service_text_blocking(settings, server.base_url() + "/empty", 1000);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "The update service returned an unreadable response. Try again later.");
    // The body is not empty, so the status alone causes the refusal: 203 is a success code but not
    // 200.
    auto partial = fetch_update_service_text_blocking(settings, server.base_url() + "/other", 1000);
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().message, unavailable(203));
}

}
}
