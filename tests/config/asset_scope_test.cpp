#include "config/asset_scope.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tavrin_vazi_lib {
namespace {

namespace fs = std::filesystem;

std::string encode(const fs::path& path)
{
    std::string encoded = "/";
    for (unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.')
            encoded.push_back(static_cast<char>(c));
        else
            encoded += fmt::format("%{:02X}", c);
    }
    return encoded;
}

void touch(const fs::path& path)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

class AssetScopeTest : public ::testing::Test {
protected:
    AssetScopeTest()
        : app_data(fs::canonical(temp.path()) / "app-data")
        , scope(asset_scope_folders({ "$APPDATA/pasted-images/**", "$APPDATA/message-images/**" }, app_data))
    {
        touch(app_data / "message-images" / "a.png");
        touch(app_data / "pasted-images" / "sub" / "b.png");
        touch(app_data / "secret.txt");
        touch(fs::canonical(temp.path()) / "elsewhere" / "c.png");
        fs::create_symlink(app_data / "secret.txt", app_data / "message-images" / "link.png");
    }

    tavrin_test::TempDir temp;
    fs::path app_data;
    AssetScope scope;
};

TEST_F(AssetScopeTest, serves_files_below_the_scope_folders)
{
    EXPECT_EQ(scope.resolve(encode(app_data / "message-images" / "a.png")).value(), app_data / "message-images" / "a.png");
    EXPECT_EQ(scope.resolve(encode(app_data / "pasted-images" / "sub" / "b.png")).value(),
        app_data / "pasted-images" / "sub" / "b.png");
}

TEST_F(AssetScopeTest, refuses_everything_else_with_the_sentence)
{
    using Kind = AssetRefusal::Kind;
    struct Case {
        std::string encoded;
        Kind kind;
    };
    const fs::path images = app_data / "message-images";
    const Case cases[] = {
        { encode(app_data / "secret.txt"), Kind::OutOfScope },
        { encode(images / ".." / "secret.txt"), Kind::OutOfScope },
        { encode(images / "." / "a.png"), Kind::OutOfScope },
        { encode(app_data / "message-images"), Kind::OutOfScope },
        { encode(app_data / "message-images-other" / "a.png"), Kind::OutOfScope },
        { encode(images / "link.png"), Kind::OutOfScope },
        { encode(images / "missing.png"), Kind::NotFound },
        { encode(images) + "%2Fa.png%00.txt", Kind::InvalidPath },
        { "/%2Fx%zz", Kind::InvalidPath },
        { "/%2Fx%2", Kind::InvalidPath },
        { "/relative%2Fa.png", Kind::InvalidPath },
    };
    for (const auto& c : cases) {
        auto resolved = scope.resolve(c.encoded);
        ASSERT_FALSE(resolved) << c.encoded;
        EXPECT_EQ(resolved.error().kind, c.kind) << c.encoded << ": " << resolved.error().message;
    }
    auto refused = scope.resolve(encode(app_data / "secret.txt"));
    EXPECT_EQ(refused.error().message,
        "asset protocol not configured to allow the path: " + (app_data / "secret.txt").string());
    auto invalid = scope.resolve("/%2Fx%zz");
    EXPECT_EQ(invalid.error().message, "asset protocol path \"/%2Fx%zz\" is not valid: invalid percent-encoding at byte 4");
}

TEST_F(AssetScopeTest, a_file_added_at_run_time_is_served_by_its_own_path_only)
{
    fs::path file = fs::canonical(temp.path()) / "elsewhere" / "c.png";
    EXPECT_FALSE(scope.resolve(encode(file)));
    ASSERT_TRUE(scope.allow_file(file));
    EXPECT_EQ(scope.resolve(encode(file)).value(), file);
    fs::create_symlink(file, fs::canonical(temp.path()) / "elsewhere" / "alias.png");
    EXPECT_FALSE(scope.resolve(encode(fs::canonical(temp.path()) / "elsewhere" / "alias.png")));
    EXPECT_FALSE(scope.resolve(encode(fs::canonical(temp.path()) / "elsewhere")));
}

}
}

namespace tavrin_vazi_lib {
namespace {

TEST(AssetScope, is_allowed_judges_canonical_paths_of_folders_and_added_files)
{
    namespace fs = std::filesystem;
    tavrin_test::TempDir temp;
    fs::path root = fs::canonical(temp.path());
    for (auto file : { "images/a/deep.png", "single.png", "other.png", "images-not/x.png" }) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << "x";
    }
    AssetScope scope({ root / "images" });
    EXPECT_TRUE(scope.is_allowed(root / "images/a/deep.png"));
    EXPECT_FALSE(scope.is_allowed(root / "images-not/x.png"));
    EXPECT_FALSE(scope.is_allowed(root / "images/../other.png"));
    EXPECT_FALSE(scope.is_allowed("images/a/deep.png"));

    EXPECT_FALSE(scope.is_allowed(root / "single.png"));
    ASSERT_TRUE(scope.allow_file(root / "single.png"));
    EXPECT_TRUE(scope.is_allowed(root / "single.png"));
    EXPECT_FALSE(scope.allow_file("relative.png"));

    // A link inside an allowed folder is judged by where it points.
    fs::create_symlink(root / "other.png", root / "images/escape.png");
    EXPECT_FALSE(scope.is_allowed(root / "images/escape.png"));
    fs::create_symlink(root / "single.png", root / "alias.png");
    EXPECT_TRUE(scope.is_allowed(root / "alias.png"));
}

TEST(AssetScope, path_is_within_compares_whole_components)
{
    EXPECT_TRUE(path_is_within("/a/b/c", "/a/b"));
    EXPECT_TRUE(path_is_within("/a/b", "/a/b"));
    EXPECT_TRUE(path_is_within("/a/b/c", "/a/b/"));
    EXPECT_FALSE(path_is_within("/a/bc", "/a/b"));
    EXPECT_FALSE(path_is_within("/a", "/a/b"));
}

}
}
