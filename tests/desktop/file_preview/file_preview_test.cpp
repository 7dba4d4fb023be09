/*
 * Checks which files may be previewed and where text may be exported, with real files and symbolic
 * links in temporary folders. A project preview takes a root and an absolute path, and gives text
 * with truncated and binary flags; the Git preview takes a path relative to the root and returns
 * bytes. The two treat links differently: the first accepts one that ends inside the project, the
 * second shows a link's target or refuses a linked parent folder. The export tests replace HOME
 * and check both the accepted path and what is left on disk.
 */
#include "desktop/file_preview/file_preview.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/export_path.hpp"
#include "git/project_git/untracked_preview.hpp"
#include "support/services_support.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib::file_preview {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavrin_test::ScopedEnv;

class FilePreviewTest : public ::testing::Test {
protected:
    tavrin_test::TempDir temp;
    // canonical fails on a path that does not exist, so it resolves the temporary folder and the
    // project name is added afterwards. The project folder itself appears with the first file
    // written into it.
    fs::path project = fs::canonical(temp.path()) / "project";

    std::string add(const std::string& relative, std::string_view bytes)
    {
        tavrin_test::write_file(project / relative, bytes);
        return (project / relative).string();
    }

    std::expected<FilePreview, std::string> preview(const std::string& relative, std::string_view bytes)
    {
        return preview_sync(project.string(), add(relative, bytes));
    }
};

TEST_F(FilePreviewTest, text_is_cut_at_the_preview_limit)
{
    auto exact = preview("exact.txt", std::string(preview_limit, 'a'));
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->text.size(), preview_limit);
    EXPECT_FALSE(exact->truncated);
    EXPECT_FALSE(exact->binary);

    auto longer = preview("longer.txt", std::string(preview_limit + 1, 'a'));
    EXPECT_EQ(longer->text.size(), preview_limit);
    EXPECT_TRUE(longer->truncated);

    // Longer than what the reader takes at all.
    auto huge = preview("huge.txt", std::string(git_inspection::untracked_preview_limit + 10, 'b'));
    EXPECT_EQ(huge->text.size(), preview_limit);
    EXPECT_TRUE(huge->truncated);

    auto empty = preview("empty.txt", "");
    EXPECT_EQ(empty->text, "");
    EXPECT_FALSE(empty->truncated);
    EXPECT_FALSE(empty->binary);
}

TEST_F(FilePreviewTest, a_character_cut_by_the_limit_is_dropped_not_called_binary)
{
    // The 250,000th byte starts a three-byte character.
    std::string text(preview_limit - 1, 'a');
    // The euro sign is E2 82 AC. With 249,999 letters before it, its first byte takes the last
    // place within the limit and the other two fall outside, so the sign is dropped whole and
    // 249,999 bytes remain.
    text += "\u20ac";
    text += std::string(300'000 - text.size(), 'z');
    auto cut = preview("euro.txt", text);
    EXPECT_EQ(cut->text.size(), preview_limit - 1);
    EXPECT_TRUE(cut->truncated);
    EXPECT_FALSE(cut->binary);

    // The same bytes in a file that ends there are simply not UTF-8.
    auto ended = preview("ended.txt", std::string(10, 'a') + "\xe2\x82");
    EXPECT_TRUE(ended->binary);
    EXPECT_EQ(ended->text, "");

    // An invalid byte before the cut is still binary.
    std::string broken(preview_limit - 2, 'a');
    // FF takes the last place but one within the limit and E2 the last. Forgiving the unfinished
    // E2 must not also forgive the FF, which never occurs in UTF-8.
    broken += "\xff\xe2";
    broken += std::string(100, 'z');
    EXPECT_TRUE(preview("broken.txt", broken)->binary);
}

TEST_F(FilePreviewTest, binary_content_is_reported_without_text)
{
    auto latin1 = preview("latin1.txt", "caf\xe9");
    EXPECT_TRUE(latin1->binary);
    EXPECT_FALSE(latin1->truncated);
    // The length 9 keeps the zero byte, which is valid UTF-8, so decoding alone would not mark
    // this as binary.
    auto nul = preview("nul.txt", std::string("text\0text", 9));
    EXPECT_TRUE(nul->binary);
    EXPECT_EQ(nul->text, "");
}

TEST_F(FilePreviewTest, only_files_inside_the_project_are_read)
{
    // This also creates the project folder, which must exist before the links can be placed in it.
    add("src/main.rs", "fn main() {}");
    fs::path outside = temp.path() / "secret.txt";
    tavrin_test::write_file(outside, "secret");
    fs::create_symlink(outside, project / "escape.txt");
    fs::create_symlink(project / "src" / "main.rs", project / "alias.rs");

    EXPECT_EQ(preview_sync("src", "/x").error(), "File previews require an absolute project folder and file path");
    EXPECT_EQ(preview_sync(project.string(), "src/main.rs").error(), "File previews require an absolute project folder and file path");
    EXPECT_EQ(preview_sync("", "").error(), "File previews require an absolute project folder and file path");
    EXPECT_EQ(preview_sync(project.string(), outside.string()).error(), "The selected file is outside the project folder");
    // The link lies in the project but leads out of it, and the place it leads to decides.
    // alias.rs passes by the same rule.
    EXPECT_EQ(preview_sync(project.string(), (project / "escape.txt").string()).error(), "The selected file is outside the project folder");
    EXPECT_EQ(preview_sync(project.string(), (project / "alias.rs").string())->text, "fn main() {}");
    EXPECT_EQ(preview_sync(project.string() + "-other", (project / "alias.rs").string()).error(),
        "Could not open the project folder: No such file or directory");
    EXPECT_EQ(preview_sync((project / "src/main.rs").string(), (project / "src/main.rs").string()).error(),
        "The project folder is not a directory");
    EXPECT_EQ(preview_sync(project.string(), (project / "nope").string()).error(),
        "Could not open the selected file: No such file or directory");
    // The root itself leaves no relative file name, so the Git path rule refuses it.
    EXPECT_EQ(preview_sync(project.string(), project.string()).error(), "Git filename must be a literal repository-relative path");
    // The system would read each path only up to its NUL: a real file there must not be shown.
    const std::string nul_refusal = "File previews require a project folder and file path without NUL characters";
    using namespace std::string_literals;
    // The s suffix builds a string with the zero byte inside; a plain literal would end there and
    // name the real main.rs.
    EXPECT_EQ(preview_sync(project.string(), (project / "src/main.rs").string() + "\0.txt"s).error(), nul_refusal);
    EXPECT_EQ(preview_sync(project.string() + "\0/elsewhere"s, (project / "src/main.rs").string()).error(), nul_refusal);
    auto refused = tavrin_test::run_command(
        "preview_project_file", { { "root", project.string() }, { "path", (project / "src/main.rs").string() + "\0"s } });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), nul_refusal);
    EXPECT_EQ(preview_sync(project.string(), (project / "src").string()).error(), "Only regular untracked files can be previewed");

    auto answer = tavrin_test::run_command("preview_project_file", { { "root", project.string() }, { "path", (project / "src/main.rs").string() } });
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(std::holds_alternative<JsonText>(*answer));
    EXPECT_EQ(std::get<JsonText>(*answer).text, R"({"text":"fn main() {}","truncated":false,"binary":false})");
}

TEST_F(FilePreviewTest, untracked_preview_never_follows_links)
{
    add("dir/file.txt", "inside");
    // The target is not created here: the preview reads the link itself, so a dangling link still
    // works.
    fs::create_symlink("../outside/target", project / "link");
    fs::create_symlink(project / "dir", project / "dirlink");
    auto link = git_inspection::preview_untracked_file(project, "link");
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(std::string(link->bytes.begin(), link->bytes.end()), "Symbolic link target: ../outside/target\n");
    EXPECT_FALSE(link->truncated);
    // dirlink leads to a folder inside the project and is refused even so, because a link among
    // the parent folders is not followed. The end of the message is left open.
    EXPECT_TRUE(git_inspection::preview_untracked_file(project, "dirlink/file.txt").error().starts_with(
        "Cannot preview through a symbolic-link or unavailable parent folder: "));
    EXPECT_TRUE(git_inspection::preview_untracked_file(project, "dir/missing").error().starts_with("Could not preview untracked file: "));
    // Refused are an empty path, an absolute one, empty parts such as a trailing slash leaves, and
    // parts that are exactly . or .. in the path.
    for (const char* bad : { "", "/dir/file.txt", "dir//file.txt", "dir/./file.txt", "../x", "dir/", "a/.." }) {
        auto refused = git_inspection::validate_git_path(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(), "Git filename must be a literal repository-relative path") << bad;
    }
    EXPECT_FALSE(git_inspection::validate_git_path(std::string_view("a\0b", 3)));
    EXPECT_FALSE(git_inspection::validate_git_path(std::string(32'769, 'a')));
    EXPECT_TRUE(git_inspection::validate_git_path(std::string(32'768, 'a')));
    // Dots are fine as part of a longer name; ..x and x.. do not climb.
    EXPECT_TRUE(git_inspection::validate_git_path(".hidden/..x/x.."));
}

class ExportTest : public ::testing::Test {
protected:
    tavrin_test::TempDir temp;
    // HOME is set from this member, so it must be declared before home_env. The path is resolved
    // first because accepted export paths are compared as text, and a link in the temporary path
    // could make them differ.
    fs::path home = fs::canonical(temp.path()) / "home";
    ScopedEnv home_env { "HOME", home.c_str() };

    void SetUp() override { fs::create_directories(home / "docs"); }
};

TEST_F(ExportTest, export_path_rules)
{
    fs::create_directories(home / ".secret" / "deep");
    fs::create_directories(temp.path() / "outside");
    fs::create_symlink(temp.path() / "outside", home / "out");
    // real.txt does not exist; being a link is enough for the refusal.
    fs::create_symlink(home / "docs" / "real.txt", home / "docs" / "link.txt");
    struct Case {
        std::string path;
        std::string answer;
    };
    std::string h = home.string();
    // The second column holds the accepted path or the refusal text. docs/.. ends without a file
    // name, while docs/../x.txt is reduced to x.txt in the home folder. out lies in the home
    // folder but leads away from it, and a missing folder is an error.
    for (const Case& c : std::initializer_list<Case> {
             { "", "Diagnostics can only be exported to an absolute path." },
             { "docs/x.txt", "Diagnostics can only be exported to an absolute path." },
             { "/", "Diagnostics export needs a file name." },
             { h + "/docs/..", "Diagnostics export needs a file name." },
             { h + "/.hidden.txt", "Diagnostics cannot be exported to a hidden file." },
             { h + "/.secret/x.txt", "Diagnostics cannot be exported into a hidden folder." },
             { h + "/.secret/deep/x.txt", "Diagnostics cannot be exported into a hidden folder." },
             { temp.path().string() + "/outside/x.txt", "Diagnostics can only be exported inside your home folder." },
             { h + "/out/x.txt", "Diagnostics can only be exported inside your home folder." },
             { h + "/docs/link.txt", "The export destination is a symbolic link. Choose a regular file path." },
             { h + "/missing/x.txt", "Could not open the export folder: No such file or directory (os error 2)" },
             { h + "/docs/../x.txt", h + "/x.txt" },
             { h + "/docs/./x.txt/", h + "/docs/x.txt" },
             { h + "/x.txt", h + "/x.txt" },
         }) {
        auto answer = validated_export_path(c.path);
        EXPECT_EQ(answer ? answer->string() : answer.error(), c.answer) << c.path;
    }
}

TEST_F(ExportTest, export_replaces_the_file_whole_and_keeps_its_permissions)
{
    fs::path target = home / "docs" / "chat.md";
    // Longer than the new text, so a leftover tail would show.
    tavrin_test::write_file(target, "old text that is longer");
    ::chmod(target.c_str(), 0640);
    auto answer = tavrin_test::run_command("export_text_file", { { "path", target.string() }, { "contents", "new" } });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(std::get<json>(*answer).is_null());
    EXPECT_EQ(tavrin_test::read_file(target), "new");
    // The mask keeps the nine read, write and execute bits; 0640 is read and write for the owner
    // and read for the group.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(home / "docs"), fs::directory_iterator()), 1);

    fs::path fresh = home / "fresh.txt";
    // A file that does not exist yet is created, and a text of exactly the limit is accepted.
    EXPECT_TRUE(export_text_sync(fresh.string(), std::string(export_limit, 'x')));
    EXPECT_EQ(fs::file_size(fresh), export_limit);
}

TEST_F(ExportTest, export_refusals_leave_the_disk_alone)
{
    fs::path target = home / "docs" / "big.txt";
    EXPECT_EQ(export_text_sync(target.string(), std::string(export_limit + 1, 'x')).error(), "The exported text exceeds 20 MB.");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(export_text_sync("/etc/x.txt", "x").error(), "Diagnostics can only be exported inside your home folder.");
    // A folder where the file should go fails at the write and stays a folder.
    fs::create_directories(home / "docs" / "folder.txt");
    EXPECT_TRUE(export_text_sync((home / "docs" / "folder.txt").string(), "x").error().starts_with("Could not export the text file: "));
    EXPECT_TRUE(fs::is_directory(home / "docs" / "folder.txt"));
    // The one entry is folder.txt, so neither big.txt nor a temporary file was left.
    EXPECT_EQ(std::distance(fs::directory_iterator(home / "docs"), fs::directory_iterator()), 1);
}

}
}
