// git_project_diff and git_project_file_diff on real repositories: baselines, the 512 KiB
// cut, untracked files, renames, binary content and the untracked preview.

#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_inspection/diffs.hpp"
#include "git/project_git/untracked_preview.hpp"
#include "inspection_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::string_literals;

// The tests compare these sentences byte for byte. Both truncation notes begin with two newlines,
// and their length comes on top of the 524,288 bytes (512 times 1,024) of content that are kept.
const std::string project_note = "\n\n[Diff preview truncated at 512 KiB. Select a file in Changes to inspect it.]\n";
const std::string file_note = "\n\n[File preview truncated at 512 KiB.]\n";
const std::string binary_note = "Binary file: text preview unavailable.\n";
const std::string gone = "This file is no longer present in the selected Changes group; refresh Changes";

// Sends requests for the fixture's repository. A success comes back as a JSON object and a refusal
// as a bare JSON string, so the tests check is_object() before they read fields and compare
// refusals directly with a sentence.
class ProjectDiffTest : public tavrin_test::InspectionFixture {
protected:
    ordered_json project_diff() { return call("git_project_diff", { { "cwd", repository().string() } }); }

    // The area is "staged", "unstaged" or "untracked". Neither argument is checked here, so the
    // refusal test can send malformed ones.
    ordered_json file_diff(const std::string& path, const std::string& area)
    {
        return call("git_project_file_diff", { { "cwd", repository().string() }, { "path", path }, { "area", area } });
    }

    /// Stages a new file whose diff against HEAD is exactly `size` bytes long.
    void stage_diff_of_size(std::size_t size)
    {
        // Each line is 66 bytes with its newline and 67 in the diff with the leading "+", so 7,000
        // lines give 469,000 bytes plus the headers. That stays under the 524,288 the tests ask
        // for and leaves room to pad.
        std::string content;
        for (int line = 0; line < 7000; ++line)
            content += fmt::format("line {:0>60}\n", line);
        write("big.txt", content);
        in_repository("git add big.txt");
        // The measuring command must print what the tool prints, so external diff drivers, text
        // conversion and colour are switched off. Any of them could change the byte count.
        auto measured = git_raw({ "diff", "--no-ext-diff", "--no-textconv", "--no-color", "HEAD", "--" }).size();
        // The subtraction below is unsigned, so a diff already longer than the wanted size would
        // wrap to a huge padding length.
        ASSERT_LT(measured, size);
        // Lengthening the last line keeps the hunk header and the counts as they are.
        content.insert(content.size() - 1, size - measured, 'x');
        write("big.txt", content);
        in_repository("git add big.txt");
        // Measured again because the test is only meaningful at the exact byte. The assertion
        // macros return from the enclosing function, which is why this helper returns void.
        ASSERT_EQ(git_raw({ "diff", "--no-ext-diff", "--no-textconv", "--no-color", "HEAD", "--" }).size(), size);
    }
};

TEST_F(ProjectDiffTest, a_new_user_sees_changes_rows_and_diffs)
{
    // Both files need a commit first, otherwise they would show as new files without "-" lines.
    // The later writes then leave one row in each group: staged.txt staged, edited.txt unstaged,
    // new.txt untracked.
    commit_file("edited.txt", "one\n");
    commit_file("staged.txt", "first\n");
    write("staged.txt", "second\n");
    in_repository("git add staged.txt");
    write("edited.txt", "two\n");
    write("new.txt", "brand new\n");

    auto changes = call("git_project_changes", { { "cwd", repository().string() } });
    ASSERT_TRUE(changes.is_object()) << changes.dump();
    ASSERT_EQ(changes["rows"].size(), 3u);
    std::string texts;
    for (const auto& row : changes["rows"]) {
        // Path and area are taken from the row itself, which checks that what the changes list
        // prints is accepted as input by the file diff.
        auto diff = file_diff(row["path"], row["area"]);
        ASSERT_TRUE(diff.is_object()) << diff.dump();
        EXPECT_EQ(diff["path"], row["path"]);
        EXPECT_EQ(diff["area"], row["area"]);
        EXPECT_EQ(diff["binary"], false);
        EXPECT_EQ(diff["truncated"], false);
        texts += diff["text"].get<std::string>();
    }
    EXPECT_NE(texts.find("-first\n+second\n"), std::string::npos) << texts;
    EXPECT_NE(texts.find("-one\n+two\n"), std::string::npos) << texts;
    EXPECT_NE(texts.find("brand new\n"), std::string::npos) << texts;

    // One diff against HEAD covers staged and unstaged edits together. Untracked content stays out
    // of the text, and new.txt appears only in untrackedPaths.
    auto whole = project_diff();
    ASSERT_TRUE(whole.is_object()) << whole.dump();
    auto text = whole["text"].get<std::string>();
    EXPECT_NE(text.find("-first\n+second\n"), std::string::npos);
    EXPECT_NE(text.find("-one\n+two\n"), std::string::npos);
    EXPECT_EQ(text.find("brand new"), std::string::npos);
    // Blanking the text lets the dump check all the other fields at once. The JSON type keeps
    // insertion order, so the comparison also fixes the order of the keys.
    whole["text"] = "";
    EXPECT_EQ(whole.dump(),
        R"({"text":"","source":"repository","baseline":"HEAD","untrackedPaths":["new.txt"],"untrackedTruncated":false,"truncated":false})");
}

TEST_F(ProjectDiffTest, a_repository_without_commits_diffs_the_index_then_the_working_tree)
{
    write("a.txt", "staged line\n");
    in_repository("git add a.txt");
    // Without a HEAD there are two diffs to join: the empty repository to the index, then the
    // index to the working tree. In the second one "staged line" is only context with a leading
    // space, so "+staged line" can come only from the first.
    write("a.txt", "staged line\nworking line\n");
    auto answer = project_diff();
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    auto text = answer["text"].get<std::string>();
    auto staged = text.find("+staged line\n");
    auto working = text.find("+working line\n");
    ASSERT_NE(staged, std::string::npos) << text;
    ASSERT_NE(working, std::string::npos) << text;
    EXPECT_LT(staged, working);
    EXPECT_EQ(answer["baseline"], "the empty repository");
    EXPECT_EQ(answer["source"], "repository");
}

TEST_F(ProjectDiffTest, a_diff_of_exactly_the_limit_is_whole)
{
    commit_file("seed.txt", "seed\n");
    // The limit is inclusive: 524,288 bytes pass whole and get no note.
    stage_diff_of_size(524'288);
    auto answer = project_diff();
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["truncated"], false);
    EXPECT_EQ(answer["text"].get<std::string>().size(), 524'288u);
}

TEST_F(ProjectDiffTest, a_diff_one_byte_longer_is_cut_with_the_note)
{
    commit_file("seed.txt", "seed\n");
    stage_diff_of_size(524'289);
    auto answer = project_diff();
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["truncated"], true);
    auto text = answer["text"].get<std::string>();
    ASSERT_EQ(text.size(), 524'288u + project_note.size());
    // The one byte that is cut is the diff's final newline. The kept part therefore ends in the
    // padding "x", and the note follows it directly.
    EXPECT_TRUE(text.ends_with("x" + project_note));
}

TEST_F(ProjectDiffTest, five_hundred_and_one_untracked_files)
{
    commit_file("seed.txt", "seed\n");
    // Zero-padded numbers make name order equal to number order. The list keeps u000 to u499 and
    // drops u500, the 501st name.
    for (int index = 0; index < 501; ++index)
        tavrin_test::write_file(repository() / fmt::format("u{:0>3}.txt", index), "untracked\n");
    auto answer = project_diff();
    ASSERT_TRUE(answer.is_object());
    ASSERT_EQ(answer["untrackedPaths"].size(), 500u);
    EXPECT_EQ(answer["untrackedPaths"][0], "u000.txt");
    EXPECT_EQ(answer["untrackedPaths"][499], "u499.txt");
    EXPECT_EQ(answer["untrackedTruncated"], true);
    // Untracked files alone leave the diff text empty; they never count towards its size.
    EXPECT_EQ(answer["text"], "");
}

TEST_F(ProjectDiffTest, a_staged_rename_diffs_against_its_source)
{
    commit_file("old.txt", "same content\nfor the rename\n");
    in_repository("git mv old.txt new.txt");
    auto answer = file_diff("new.txt", "staged");
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    auto text = answer["text"].get<std::string>();
    EXPECT_NE(text.find("rename from old.txt\nrename to new.txt\n"), std::string::npos) << text;
    // A staged rename is one row listed under the new path, so asking for the old path finds no
    // row.
    EXPECT_EQ(file_diff("old.txt", "staged"), gone);
}

TEST_F(ProjectDiffTest, binary_content)
{
    // The s suffix keeps the NUL bytes; a plain literal would end at the first one. Those NULs are
    // also what makes Git treat the file as binary.
    std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s + std::string(64, '\1');
    commit_file("image.png", png);
    write("image.png", png + "\2\0\3"s);
    auto modified = file_diff("image.png", "unstaged");
    ASSERT_TRUE(modified.is_object()) << modified.dump();
    // For a tracked file the text is Git's own output, with its "Binary files" line. The fixed
    // note is used only for untracked files, where there is no Git diff to show.
    EXPECT_TRUE(modified["text"].get<std::string>().starts_with("diff --git")) << modified;
    EXPECT_NE(modified["text"].get<std::string>().find("\nBinary files a/image.png and b/image.png differ\n"),
        std::string::npos);
    EXPECT_EQ(modified["binary"], true);

    write("blob.bin", "text\0more"s);
    auto untracked = file_diff("blob.bin", "untracked");
    EXPECT_EQ(untracked["text"], binary_note);
    EXPECT_EQ(untracked["binary"], true);
    EXPECT_EQ(untracked["truncated"], false);

    // There is no NUL here, but a lone 0xE9 byte is not valid UTF-8, and that is enough to count
    // as binary.
    write("latin1.txt", "caf\xe9\n");
    EXPECT_EQ(file_diff("latin1.txt", "untracked")["text"], binary_note);
}

TEST_F(ProjectDiffTest, long_untracked_text_is_cut_with_the_note)
{
    write("long.txt", std::string(600'000, 'a'));
    auto answer = file_diff("long.txt", "untracked");
    ASSERT_TRUE(answer.is_object()) << answer.dump().substr(0, 200);
    EXPECT_EQ(answer["text"], std::string(524'288, 'a') + file_note);
    EXPECT_EQ(answer["binary"], false);
    EXPECT_EQ(answer["truncated"], true);

    // A character cut by the limit is replaced, not taken for binary content.
    write("long.txt", std::string(524'287, 'a') + "\xc3\xa9" + "tail");
    // The first byte of the two-byte character is byte 524,288, the last one kept, and its second
    // byte falls outside. The replacement character takes three bytes in UTF-8, so the text before
    // the note is 524,290 bytes long, slightly over the limit.
    answer = file_diff("long.txt", "untracked");
    EXPECT_EQ(answer["text"], std::string(524'287, 'a') + "\uFFFD" + file_note);
    EXPECT_EQ(answer["binary"], false);
}

TEST_F(ProjectDiffTest, an_untracked_link_shows_its_target)
{
    // The target need not exist. The preview shows the path stored in the link, not the content it
    // leads to.
    fs::create_symlink("../somewhere/else", repository() / "link");
    EXPECT_EQ(file_diff("link", "untracked").dump(),
        R"({"path":"link","area":"untracked","text":"Symbolic link target: ../somewhere/else\n","binary":false,"truncated":false})");
}

TEST_F(ProjectDiffTest, refusals)
{
    commit_file("a.txt", "a\n");
    write("a.txt", "b\n");
    const std::string filename = "Git filename must be a literal repository-relative path";
    struct Case {
        std::string path;
        std::string area;
        std::string sentence;
    };
    // The row with an empty path and the area "Staged" breaks both rules and gets the filename
    // sentence, so the path is checked before the area. The last two rows are well formed but name
    // groups that do not hold a.txt.
    Case cases[] = {
        { "a.txt", "Staged", "Git change area is invalid" },
        { "../a.txt", "unstaged", filename },
        { "/a.txt", "unstaged", filename },
        { "dir//a.txt", "unstaged", filename },
        { "", "Staged", filename },
        { "a.txt", "staged", gone },
        { "a.txt", "untracked", gone },
    };
    for (const auto& c : cases)
        EXPECT_EQ(file_diff(c.path, c.area), c.sentence) << c.path << " " << c.area;

    // A row committed since the page listed it.
    ASSERT_TRUE(file_diff("a.txt", "unstaged").is_object());
    // The request just before this succeeded, so only the commit can explain why the same request
    // is now refused.
    in_repository("git commit -q -am done");
    EXPECT_EQ(file_diff("a.txt", "unstaged"), gone);
}

TEST(UntrackedPreview, a_fifo_is_refused_without_blocking)
{
    tavrin_test::TempDir temp;
    // Opening a FIFO for reading normally waits until a writer opens it. Nobody writes here, so a
    // preview that opened it that way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((temp.path() / "pipe").c_str(), 0600), 0);
    auto answer = tavrin_vazi_lib::git_inspection::preview_untracked_file(fs::canonical(temp.path()), "pipe");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Only regular untracked files can be previewed");
}

TEST(BinaryDeclaration, lines_that_declare_binary_content)
{
    using tavrin_vazi_lib::git_inspection::diff_reports_binary;
    struct Case {
        std::string text;
        bool binary;
    };
    // "Binary files " counts as a prefix at the start of a line and needs its trailing space,
    // while "GIT binary patch" must be the whole line apart from a carriage return. Content lines
    // in a diff start with "+", "-" or a space, so file text that quotes these phrases does not
    // match.
    Case cases[] = {
        { "Binary files a/x and b/x differ\n", true },
        { "diff --git a/x b/x\r\nBinary files a/x and b/x differ\r\n", true },
        { "header\nGIT binary patch\nliteral 3\n", true },
        { "GIT binary patch\r\n", true },
        { "Binary files ", true },
        { "Binary files", false },
        { "+Binary files a/x and b/x differ\n", false },
        { " GIT binary patch\n", false },
        { "GIT binary patch trailing\n", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(diff_reports_binary(c.text), c.binary) << c.text;
}

}
