/*
 * Checks the private storage folder, the files written into it and the settings loaded from it.
 * Storage calls return either success or a fixed sentence, and the tests compare the sentence as
 * well as what is left on disk, since a refusal must not create, change or follow anything.
 * Settings are read from settings.json under the root; a missing file means defaults, while a bad
 * one is an error and stays as it was.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "language_tools/state.hpp"
#include "language_tools/storage.hpp"
#include "language_tools_fixture.hpp"
#include "support/test_support.hpp"

namespace lt = tavrin_vazi_lib::language_tools;
namespace fs = std::filesystem;
using tavrin_test::LanguageToolsTest;
using tavrin_test::read_file;
using tavrin_test::write_file;

namespace {

::mode_t mode_of(const fs::path& path)
{
    // lstat describes a link itself rather than its target. The mask keeps the setuid, setgid and
    // sticky bits too, so a comparison with 0700 also fails if one of them is set.
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

}

TEST_F(LanguageToolsTest, root_is_private_and_tightened_again)
{
    EXPECT_EQ(mode_of(root), 0700u);
    ::chmod(root.c_str(), 0755);
    // Asking for the root again reaches the existing folder and must reset its mode, not merely
    // accept what it finds.
    ASSERT_TRUE(lt::root_in(temp.path() / "app-data"));
    EXPECT_EQ(mode_of(root), 0700u);
}

TEST_F(LanguageToolsTest, redirected_storage_is_refused_and_nothing_created)
{
    fs::create_directories(temp.path() / "real");
    fs::create_directory_symlink(temp.path() / "real", temp.path() / "linked");
    auto through_link = lt::root_in(temp.path() / "linked");
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error(), "Language tool storage is redirected or unavailable.");
    // The link's target is a proper folder, so only the link can explain the refusal; nothing may
    // have been created through it first.
    EXPECT_FALSE(fs::exists(temp.path() / "real/language-tools"));

    // Here a regular file occupies the place where the storage folder belongs.
    write_file(temp.path() / "file-data/language-tools", "x");
    EXPECT_FALSE(lt::root_in(temp.path() / "file-data"));
}

TEST_F(LanguageToolsTest, atomic_json_leaves_an_equal_file_alone_and_refuses_a_link)
{
    auto file = root / "settings.json";
    nlohmann::ordered_json value { { "autoInstall", false }, { "enabled", nlohmann::ordered_json::object() } };
    ASSERT_TRUE(lt::atomic_json(file, value));
    // The members keep their insertion order because the value is an ordered_json. The text uses
    // two spaces of indent and has no final newline.
    EXPECT_EQ(read_file(file), "{\n  \"autoInstall\": false,\n  \"enabled\": {}\n}");
    EXPECT_EQ(mode_of(file), 0600u);
    struct stat before {};
    ::stat(file.c_str(), &before);
    ASSERT_TRUE(lt::atomic_json(file, value));
    struct stat after {};
    ::stat(file.c_str(), &after);
    // Replacing the file by a rename would normally change the inode, and rewriting it in place
    // would change the modification time. Both must stay the same when the content is equal.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    write_file(temp.path() / "target", "keep");
    fs::create_symlink(temp.path() / "target", root / "linked.json");
    auto refused = lt::atomic_json(root / "linked.json", value);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Language tool storage file is redirected.");
    EXPECT_EQ(read_file(temp.path() / "target"), "keep");
    EXPECT_FALSE(lt::atomic_bytes(root / "linked.json", "x"));
    // Neither the finished writes nor the refused ones may leave a temporary file behind.
    for (const auto& entry : fs::directory_iterator(root))
        EXPECT_FALSE(entry.path().filename().native().ends_with(".tmp")) << entry.path();
}

TEST_F(LanguageToolsTest, private_empty_file_accepts_only_an_empty_regular_file)
{
    ASSERT_TRUE(lt::private_empty_file(root / "empty-user-npmrc"));
    EXPECT_EQ(mode_of(root / "empty-user-npmrc"), 0600u);
    ::chmod((root / "empty-user-npmrc").c_str(), 0644);
    // Looser permissions on an existing file are no reason to refuse it; as the next case shows, a
    // single byte of content is.
    EXPECT_TRUE(lt::private_empty_file(root / "empty-user-npmrc"));
    write_file(root / "empty-global-npmrc", "x");
    auto refused = lt::private_empty_file(root / "empty-global-npmrc");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The private npm configuration is redirected or modified.");
}

TEST_F(LanguageToolsTest, missing_settings_mean_defaults_and_no_file)
{
    auto settings = lt::load_settings(root);
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->auto_install);
    EXPECT_TRUE(settings->enabled.empty());
    // Loading only reads: the defaults are not written back.
    EXPECT_FALSE(fs::exists(root / "settings.json"));
    auto state = lt::runtime(root);
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)->generation.load(), 1u);
    // Another spelling of the same root shares the state.
    auto again = lt::runtime(fs::path(root.native() + "/"));
    ASSERT_TRUE(again);
    // Comparing the pointers shows that both spellings lead to one shared object, not to two equal
    // ones.
    EXPECT_EQ(state->get(), again->get());
}

TEST_F(LanguageToolsTest, bad_settings_files_are_refused_and_kept)
{
    struct Case {
        std::string contents;
        const char* sentence;
    };
    const char* invalid = "Language tool settings are invalid; existing settings were preserved.";
    const char* records = "Language tool installation records are invalid.";
    // Trailing text and duplicate keys, at the top or nested, count as invalid. An unknown tool or
    // a non-UUID id gets the sentence about records. The last case is one byte over 65536 and gets
    // the reading error, so size is judged before the content is parsed.
    std::vector<Case> cases {
        { "", invalid },
        { "null", invalid },
        { "{} {}", invalid },
        { R"({"enabled":{"go":true},"enabled":{}})", invalid },
        { R"({"enabled":{"go":true,"go":false}})", invalid },
        { R"({"autoInstall":"yes"})", invalid },
        { R"({"installations":{"unknown":"0f8fad5b-d9cb-469f-a165-70867728950e"}})", records },
        { R"({"installations":{"go":"latest"}})", records },
        { std::string(65537, ' '), "Language tool settings cannot be read safely." },
    };
    for (const auto& [contents, sentence] : cases) {
        write_file(root / "settings.json", contents);
        auto loaded = lt::load_settings(root);
        ASSERT_FALSE(loaded) << contents.substr(0, 40);
        EXPECT_EQ(loaded.error(), sentence) << contents.substr(0, 40);
        EXPECT_EQ(read_file(root / "settings.json"), contents);
    }
    // The target holds well-formed settings, so the refusal comes from the link alone.
    write_file(temp.path() / "valid.json", "{}");
    fs::remove(root / "settings.json");
    fs::create_symlink(temp.path() / "valid.json", root / "settings.json");
    EXPECT_EQ(lt::load_settings(root).error(), "Language tool settings cannot be read safely.");
}

TEST_F(LanguageToolsTest, settings_accept_uuid_forms_and_ignore_unknown_members)
{
    for (const char* form : { "0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5BD9CB469FA16570867728950E",
             "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e" }) {
        // The unknown member "future" and the unknown key in errors are accepted, unlike an
        // unknown key in installations, which the previous test refuses.
        write_file(root / "settings.json",
            std::string(R"({"future":1,"installations":{"docker":")") + form + R"("},"errors":{"x":"y"}})");
        auto loaded = lt::load_settings(root);
        ASSERT_TRUE(loaded) << form;
        // The id is kept exactly as written, not brought into one common form.
        EXPECT_EQ(loaded->installations.at("docker"), form);
        EXPECT_EQ(loaded->errors.at("x"), "y");
    }
}
