/*
 * Exercises the lookup that answers page requests from the asset table held in an AppContext. A
 * request path and a nonce go into answer_page_request, and out comes the chosen file with its
 * content type and, for the HTML document, a security policy assembled from the table's script
 * digests and the nonce. Paths that match no file get the start document instead. Content type
 * detection and Brotli decoding are also called directly.
 */
#include "config/page_scheme.hpp"

#include <gtest/gtest.h>

namespace tavrin_vazi_lib {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST(PageScheme, serves_the_embedded_document_and_falls_back_to_it)
{
    AppContext context = app_context();
    // Even the absent script /assets/none.js is answered with the HTML document, so a successful
    // answer does not prove that the requested file exists; page->path tells which file was
    // served.
    for (std::string_view path : { "/index.html", "/", "/settings", "/settings/deep?x=1", "/index", "/assets/none.js" }) {
        auto page = answer_page_request(context, path, "abc123");
        ASSERT_TRUE(page) << path;
        EXPECT_EQ(page->path, "/index.html") << path;
        EXPECT_EQ(page->content_type, "text/html") << path;
        EXPECT_NE(text_of(page->body).find("<title>Tavrin Zedi</title>"), std::string::npos) << path;
    }
}

TEST(PageScheme, documents_carry_the_policy_with_every_script_digest_and_the_nonce)
{
    AppContext context = app_context();
    auto page = answer_page_request(context, "/index.html", "abc123");
    ASSERT_TRUE(page);
    const std::string& policy = page->content_security_policy;
    EXPECT_TRUE(policy.starts_with("default-src 'self'; connect-src ipc: http://ipc.localhost ")) << policy;
    EXPECT_NE(policy.find("; img-src 'self' asset: http://asset.localhost data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self' "),
        std::string::npos)
        << policy;
    // The nonce closes the policy, which also shows that no directive follows script-src and its
    // digests.
    EXPECT_TRUE(policy.ends_with(" 'nonce-abc123'")) << policy;
    ASSERT_FALSE(context.assets.script_digests.empty());
    for (auto digest : context.assets.script_digests)
        EXPECT_NE(policy.find(std::string(digest)), std::string::npos) << digest;
    // One digest per script file of the table.
    std::size_t scripts = 0;
    for (const auto& file : context.assets.files)
        scripts += file.path.ends_with(".js") ? 1 : 0;
    // The loop over the digests shows that each one reaches the policy; equal counts catch a
    // script that was added to the table without a digest.
    EXPECT_EQ(scripts, context.assets.script_digests.size());
}

TEST(PageScheme, scripts_and_styles_get_their_types_and_no_policy)
{
    AppContext context = app_context();
    // Without this flag the test would pass on a table that holds no scripts.
    bool saw_module = false;
    for (const auto& file : context.assets.files) {
        auto page = answer_page_request(context, file.path, "n");
        ASSERT_TRUE(page) << file.path;
        EXPECT_EQ(page->path, file.path);
        if (file.path.ends_with(".js")) {
            saw_module = true;
            EXPECT_EQ(page->content_type, "text/javascript") << file.path;
            EXPECT_TRUE(page->content_security_policy.empty());
        }
        if (file.path.ends_with(".css")) {
            EXPECT_EQ(page->content_type, "text/css") << file.path;
        }
    }
    EXPECT_TRUE(saw_module);
}

TEST(PageScheme, a_table_without_the_start_document_answers_not_found)
{
    AppContext context = app_context();
    // Emptying the table removes the fallback document too. The error must still name the path
    // that was asked for, /x, not /index.html.
    context.assets.files = {};
    auto page = answer_page_request(context, "/x", "n");
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), "asset not found: /x");
}

TEST(PageScheme, content_types_from_contents_then_extension)
{
    struct Case {
        std::string path;
        std::string bytes;
        std::string type;
    };
    // The first two rows carry a signature that contradicts the extension, and the signature wins.
    // In the last row the dot belongs to the folder dir.v2, so the file has no extension and gets
    // the generic type.
    const Case cases[] = {
        { "/a.bin", std::string("\x89PNG\r\n\x1a\n....", 12), "image/png" },
        { "/a.txt", "wOF2....", "font/woff2" },
        { "/a.svg", "<svg/>", "image/svg+xml" },
        { "/a.json", "{}", "application/json" },
        { "/a.txt", "hello", "text/plain" },
        { "/a.css", "a{}", "text/css" },
        { "/dir.v2/file", "data", "application/octet-stream" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(content_type_for(c.path, std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end())), c.type) << c.path;
}

TEST(PageScheme, corrupt_brotli_data_is_an_error)
{
    const std::uint8_t garbage[] = { 0xff, 0xff, 0xff, 0xff, 0x00 };
    EXPECT_FALSE(brotli_decompress(garbage, sizeof garbage));
}

}
}
