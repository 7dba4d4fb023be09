/*
 * Checks which paths an AssetScope admits, using real files under a temporary root. Patterns are
 * registered first, the files are written next, and lookups then compare the scope's answer with
 * the place each path really resolves to. A second scope receives its grants from
 * allow_image_folders instead of explicit patterns.
 */
#include "lib/asset_scope.hpp"

#include <gtest/gtest.h>

#include "support/services_support.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib {
namespace {

namespace fs = std::filesystem;

TEST(AssetScope, files_and_folder_patterns_are_matched_on_canonical_paths)
{
    tavrin_test::TempDir temp;
    // Patterns and lookups are both built from the canonical root, so a temporary directory
    // reached through a link cannot upset the comparisons.
    fs::path root = fs::canonical(temp.path());
    AssetScope scope;
    ASSERT_TRUE(scope.allow_folder_pattern((root / "images").string() + "/**"));
    ASSERT_TRUE(scope.allow_folder_pattern((root / "flat").string() + "/*"));
    tavrin_test::write_file(root / "images/a/deep.png", "x");
    tavrin_test::write_file(root / "flat/top.png", "x");
    tavrin_test::write_file(root / "flat/sub/deep.png", "x");
    tavrin_test::write_file(root / "single.png", "x");
    tavrin_test::write_file(root / "other.png", "x");
    tavrin_test::write_file(root / "images-not/x.png", "x");

    EXPECT_TRUE(scope.is_allowed(root / "images/a/deep.png"));
    EXPECT_TRUE(scope.is_allowed(root / "flat/top.png"));
    EXPECT_FALSE(scope.is_allowed(root / "flat/sub/deep.png"));
    EXPECT_FALSE(scope.is_allowed(root / "images-not/x.png"));
    EXPECT_FALSE(scope.is_allowed(root / "images/../other.png"));
    EXPECT_FALSE(scope.is_allowed(root / "images"));
    EXPECT_FALSE(scope.is_allowed("images/a/deep.png"));

    // The same path is refused before allow_file and admitted after it, which shows that the grant
    // makes the difference.
    EXPECT_FALSE(scope.is_allowed(root / "single.png"));
    ASSERT_TRUE(scope.allow_file(root / "single.png"));
    EXPECT_TRUE(scope.is_allowed(root / "single.png"));
    EXPECT_TRUE(scope.is_allowed(root / "flat/../single.png"));

    // A link inside an allowed folder is judged by where it points.
    fs::create_symlink(root / "other.png", root / "images/escape.png");
    EXPECT_FALSE(scope.is_allowed(root / "images/escape.png"));
    fs::create_symlink(root / "single.png", root / "alias.png");
    EXPECT_TRUE(scope.is_allowed(root / "alias.png"));

    AssetScope images;
    ASSERT_TRUE(allow_image_folders(images, root / "data"));
    tavrin_test::write_file(root / "data/pasted-images/p.png", "x");
    tavrin_test::write_file(root / "data/message-images/1-abcdef01/m.png", "x");
    tavrin_test::write_file(root / "data/custom-fonts/f.ttf", "x");
    EXPECT_TRUE(images.is_allowed(root / "data/pasted-images/p.png"));
    EXPECT_TRUE(images.is_allowed(root / "data/message-images/1-abcdef01/m.png"));
    EXPECT_FALSE(images.is_allowed(root / "data/custom-fonts/f.ttf"));

    EXPECT_FALSE(scope.allow_file("relative.png"));
    EXPECT_FALSE(scope.allow_folder_pattern("relative/**"));
    // A folder without a wildcard ending is refused, and so is a wildcard in the middle of the
    // path.
    EXPECT_FALSE(scope.allow_folder_pattern((root / "x").string()));
    EXPECT_FALSE(scope.allow_folder_pattern((root / "*" / "x").string() + "/**"));
}

}
}
