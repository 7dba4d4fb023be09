/*
 * Checks which local files the asset scheme hands out and how it words a refusal. The fixture
 * builds a temporary tree with files inside and outside the scope folders, and requests go through
 * the encoded form of a path to serve_asset, which answers with bytes and a type or with an
 * AssetRefusal. A path must be well formed, and the place it really leads to after links are
 * followed must lie in a scope folder or be a file added with allow_file. Many cases therefore
 * plant symbolic links and ask for the same file by several routes.
 */
#include "config/asset_scope.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tavrin_vazi_lib {
namespace {

namespace fs = std::filesystem;

std::string encode(const fs::path& path)
{
    return tavrin_test::asset_request_path(path);
}

// Creates the parent folders first, since opening the stream does not. The stream is a temporary,
// so the file is closed before the function returns.
void touch(const fs::path& path, std::string_view text = "x")
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// What the asset scheme answers for a local path: its bytes, or the refusal.
std::expected<std::string, AssetRefusal> fetch(const AssetScope& scope, const fs::path& path)
{
    auto served = serve_asset(scope, encode(path));
    if (!served)
        return std::unexpected(served.error());
    return std::string(served->bytes.begin(), served->bytes.end());
}

// The members initialise in order of declaration, and the later ones use the earlier: root comes
// from temp, app_data from root and scope from app_data. The scope is thus set up before the image
// folders exist, which the constructor body and the tests create afterwards. With temp declared
// first, it is destroyed last.
class AssetScopeTest : public ::testing::Test {
protected:
    AssetScopeTest()
        : root(fs::canonical(temp.path()))
        , app_data(root / "app-data")
        , scope(asset_scope_folders({ "$APPDATA/pasted-images/**", "$APPDATA/message-images/**" }, app_data))
    {
        touch(app_data / "message-images" / "a.png", "message image");
        touch(app_data / "secret.txt");
        touch(root / "elsewhere" / "c.png", "granted image");
        fs::create_symlink(app_data / "secret.txt", app_data / "message-images" / "link.png");
    }

    tavrin_test::TempDir temp;
    fs::path root;
    fs::path app_data;
    AssetScope scope;
};

TEST_F(AssetScopeTest, serves_files_below_the_scope_folders_with_their_type)
{
    const std::string png("\x89PNG\r\n\x1a\n....", 12);
    touch(app_data / "pasted-images" / "sub" / "b.png", png);
    auto served = serve_asset(scope, encode(app_data / "pasted-images" / "sub" / "b.png"));
    ASSERT_TRUE(served) << served.error().message;
    EXPECT_EQ(served->content_type, "image/png");
    EXPECT_EQ(std::string(served->bytes.begin(), served->bytes.end()), png);
    EXPECT_EQ(fetch(scope, app_data / "message-images" / "a.png").value(), "message image");
}

TEST_F(AssetScopeTest, refuses_everything_else_with_the_sentence)
{
    using Kind = AssetRefusal::Kind;
    struct Case {
        std::string encoded;
        Kind kind;
    };
    const fs::path images = app_data / "message-images";
    // Well-formed requests come first. A dot or dot-dot part is refused even where it would lead
    // to a served file, as in message-images/./a.png; a link is judged by its target; and the
    // folder itself is refused too. The last four are invalid as paths: a NUL byte, a bad escape,
    // a cut-off escape and a path that is not absolute.
    const Case cases[] = {
        { encode(app_data / "secret.txt"), Kind::OutOfScope },
        { encode(images / ".." / "secret.txt"), Kind::OutOfScope },
        { encode(images / "." / "a.png"), Kind::OutOfScope },
        { encode(app_data / "message-images"), Kind::OutOfScope },
        { encode(app_data / "message-images-other" / "a.png"), Kind::OutOfScope },
        { encode(images / "link.png"), Kind::OutOfScope },
        { encode(images / "missing.png"), Kind::NotFound },
        // Outside the scope a missing file is refused like an existing one.
        { encode(root / "elsewhere" / "missing.png"), Kind::OutOfScope },
        { encode(images) + "%2Fa.png%00.txt", Kind::InvalidPath },
        { "/%2Fx%zz", Kind::InvalidPath },
        { "/%2Fx%2", Kind::InvalidPath },
        { "/relative%2Fa.png", Kind::InvalidPath },
    };
    for (const auto& c : cases) {
        auto served = serve_asset(scope, c.encoded);
        ASSERT_FALSE(served) << c.encoded;
        EXPECT_EQ(served.error().kind, c.kind) << c.encoded << ": " << served.error().message;
    }
    auto refused = serve_asset(scope, encode(app_data / "secret.txt"));
    EXPECT_EQ(refused.error().message,
        "asset protocol not configured to allow the path: " + (app_data / "secret.txt").string());
    auto invalid = serve_asset(scope, "/%2Fx%zz");
    // The position counts from after the leading slash, though the message quotes that slash: in
    // %2Fx%zz the bytes %2Fx take 0 to 3, so the bad escape is at 4.
    EXPECT_EQ(invalid.error().message, "asset protocol path \"/%2Fx%zz\" is not valid: invalid percent-encoding at byte 4");
}

TEST_F(AssetScopeTest, a_link_at_a_scope_folder_grants_nothing)
{
    // Nothing writes "pasted-images": a link standing there was planted, whether before
    // the scope was set up or afterwards.
    fs::path home = root / "home";
    touch(home / ".ssh" / "id_ed25519", "PRIVATE KEY");
    touch(home / "Pictures" / "p.png", "picture");
    for (bool planted_before : { true, false }) {
        SCOPED_TRACE(planted_before ? "planted before" : "planted after");
        // Clears the link left by the first pass; remove deletes the link itself, not the folder
        // it points to.
        fs::remove(app_data / "pasted-images");
        if (planted_before)
            fs::create_symlink(home, app_data / "pasted-images");
        AssetScope fresh;
        // A link present at set-up is reported as left out. One planted later cannot be seen here,
        // so the refusals below have to come from the check made when a file is requested.
        auto left_out = fresh.set_folders(asset_scope_folders({ "$APPDATA/pasted-images/**", "$APPDATA/message-images/**" }, app_data));
        if (planted_before)
            EXPECT_EQ(left_out, std::vector<fs::path> { app_data / "pasted-images" });
        else
            EXPECT_TRUE(left_out.empty());
        if (!planted_before)
            fs::create_symlink(home, app_data / "pasted-images");

        // Asks both through the link and by the real place: had the scope resolved the link and
        // stored home, the second kind would be served.
        for (const fs::path& path : { app_data / "pasted-images" / ".ssh" / "id_ed25519", home / ".ssh" / "id_ed25519",
                 app_data / "pasted-images" / "Pictures" / "p.png", home / "Pictures" / "p.png" }) {
            auto served = fetch(fresh, path);
            ASSERT_FALSE(served) << path;
            EXPECT_EQ(served.error().kind, AssetRefusal::Kind::OutOfScope) << path;
        }
        EXPECT_EQ(fetch(fresh, app_data / "message-images" / "a.png").value(), "message image");
    }
}

TEST_F(AssetScopeTest, a_scope_folder_is_found_through_a_moved_data_folder)
{
    // The data folder itself may be a link to another disk; the image folders inside it
    // are real folders and stay in the scope.
    fs::path moved = root / "moved-data";
    // The rename frees the old name for the link, and the new scope is built after both, so the
    // data folder is already a link when its folders are worked out.
    fs::rename(app_data, moved);
    fs::create_symlink(moved, app_data);
    AssetScope linked_data(asset_scope_folders({ "$APPDATA/message-images/**" }, app_data));
    EXPECT_EQ(fetch(linked_data, app_data / "message-images" / "a.png").value(), "message image");
    EXPECT_EQ(fetch(linked_data, moved / "message-images" / "a.png").value(), "message image");
    EXPECT_EQ(fetch(linked_data, moved / "secret.txt").error().kind, AssetRefusal::Kind::OutOfScope);
}

TEST_F(AssetScopeTest, a_file_added_at_run_time_is_served_by_any_path_that_leads_to_it)
{
    fs::path file = root / "elsewhere" / "c.png";
    EXPECT_FALSE(fetch(scope, file));
    ASSERT_TRUE(scope.allow_file(file));
    EXPECT_EQ(fetch(scope, file).value(), "granted image");

    // A folder linked to another disk (~/Pictures) leads to the same granted file.
    fs::create_directories(root / "home");
    fs::create_directory_symlink(root / "elsewhere", root / "home" / "Pictures");
    EXPECT_EQ(fetch(scope, root / "home" / "Pictures" / "c.png").value(), "granted image");

    // Its neighbours and its folder stay out.
    touch(root / "elsewhere" / "d.png");
    EXPECT_EQ(fetch(scope, root / "home" / "Pictures" / "d.png").error().kind, AssetRefusal::Kind::OutOfScope);
    EXPECT_EQ(fetch(scope, root / "elsewhere" / "d.png").error().kind, AssetRefusal::Kind::OutOfScope);
    EXPECT_EQ(fetch(scope, root / "elsewhere").error().kind, AssetRefusal::Kind::OutOfScope);
    // Refused although it leads to the granted file, since a dot-dot part is not accepted in a
    // request.
    EXPECT_EQ(fetch(scope, root / "home" / "Pictures" / ".." / "Pictures" / "c.png").error().kind,
        AssetRefusal::Kind::OutOfScope);
    EXPECT_FALSE(scope.allow_file("relative.png"));
}

TEST_F(AssetScopeTest, a_file_over_the_size_limit_is_refused)
{
    fs::path images = app_data / "message-images";
    touch(images / "limit.png");
    fs::resize_file(images / "limit.png", asset_file_limit);
    touch(images / "over.png");
    // Resizing sets the length without writing the content out; one byte over the limit must tip
    // the answer, while the exact limit is still served.
    fs::resize_file(images / "over.png", asset_file_limit + 1);

    auto at_limit = serve_asset(scope, encode(images / "limit.png"));
    ASSERT_TRUE(at_limit) << at_limit.error().message;
    EXPECT_EQ(at_limit->bytes.size(), asset_file_limit);
    auto over = serve_asset(scope, encode(images / "over.png"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, AssetRefusal::Kind::TooLarge);
    EXPECT_EQ(over.error().message, "asset protocol does not serve files over 50 MB: " + (images / "over.png").string());
}

TEST(AssetScope, links_inside_a_scope_folder_are_judged_by_their_target)
{
    tavrin_test::TempDir temp;
    fs::path root = fs::canonical(temp.path());
    for (auto file : { "images/a/deep.png", "other.png", "images-not/x.png" })
        touch(root / file);
    AssetScope scope({ root / "images" });
    EXPECT_TRUE(fetch(scope, root / "images/a/deep.png"));
    EXPECT_FALSE(fetch(scope, root / "images-not/x.png"));
    fs::create_symlink(root / "other.png", root / "images/escape.png");
    fs::create_directory_symlink(root / "images-not", root / "images/escape-folder");
    fs::create_directory_symlink(root / "images/a", root / "images/inner");
    EXPECT_FALSE(fetch(scope, root / "images/escape.png"));
    EXPECT_FALSE(fetch(scope, root / "images/escape-folder/x.png"));
    EXPECT_TRUE(fetch(scope, root / "images/inner/deep.png"));
}

TEST(AssetScope, path_is_within_compares_whole_components)
{
    EXPECT_TRUE(path_is_within("/a/b/c", "/a/b"));
    // A folder counts as within itself, and a trailing slash changes nothing; /a/bc shares the
    // characters of /a/b but not its second component.
    EXPECT_TRUE(path_is_within("/a/b", "/a/b"));
    EXPECT_TRUE(path_is_within("/a/b/c", "/a/b/"));
    EXPECT_FALSE(path_is_within("/a/bc", "/a/b"));
    EXPECT_FALSE(path_is_within("/a", "/a/b"));
}

}
}
