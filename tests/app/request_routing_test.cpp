/*
 * Builds a small folder tree, limits the asset scope to two of its folders and checks that each
 * kind of request gets its own status and text: served, outside the scope, missing, too large or
 * badly encoded.
 */
#include "app/request_routing.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "config/asset_scope.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib {
namespace {

namespace fs = std::filesystem;

std::string encode(const fs::path& path)
{
    return tavrin_test::asset_request_path(path);
}

TEST(AssetRequest, answers_the_file_or_a_refusal_the_page_can_tell_apart)
{
    tavrin_test::TempDir temp;
    fs::path root = fs::canonical(temp.path());
    fs::path images = root / "message-images";
    tavrin_test::write_file(images / "a.gif", "GIF89a...");
    tavrin_test::write_file(images / "huge.png", "");
    // Extends the empty file to one byte over the limit, the smallest size that must be refused,
    // without writing the content.
    fs::resize_file(images / "huge.png", asset_file_limit + 1);
    tavrin_test::write_file(root / "secret.txt", "secret");
    fs::create_directories(root / "home");
    // The link's name is in the scope but its target is not, so a file reached through it must get
    // 403. The message still names the path as requested.
    fs::create_directory_symlink(root / "home", root / "pasted-images");
    tavrin_test::write_file(root / "home" / "id_ed25519", "PRIVATE KEY");
    set_asset_scope_folders({ images, root / "pasted-images" });

    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    // In the last case the byte is counted after the leading slash: in "%2Fx%zz" the bad percent
    // sign is at 4.
    const Case cases[] = {
        { encode(images / "a.gif"), 200, "GIF89a..." },
        { encode(root / "secret.txt"), 403, "asset protocol not configured to allow the path: " + (root / "secret.txt").string() },
        { encode(root / "pasted-images" / "id_ed25519"), 403,
            "asset protocol not configured to allow the path: " + (root / "pasted-images" / "id_ed25519").string() },
        { encode(images / "missing.png"), 404, "asset not found: " + (images / "missing.png").string() },
        { encode(images / "huge.png"), 413, "asset protocol does not serve files over 50 MB: " + (images / "huge.png").string() },
        { "/%2Fx%zz", 403, "asset protocol path \"/%2Fx%zz\" is not valid: invalid percent-encoding at byte 4" },
    };
    for (const auto& c : cases) {
        auto response = asset_response(c.path);
        EXPECT_EQ(response.status, c.status) << c.path;
        // Only the head of the body: a refusal is a short sentence, never 50 MB of bytes.
        auto head = std::min<std::size_t>(response.body.size(), 512);
        EXPECT_EQ(std::string(response.body.begin(), response.body.begin() + static_cast<std::ptrdiff_t>(head)), c.body) << c.path;
    }
    EXPECT_EQ(asset_response(encode(images / "a.gif")).content_type, "image/gif");
    // The scope outlives this test, so it is emptied again.
    set_asset_scope_folders({});
}

}
}
