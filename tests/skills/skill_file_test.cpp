/*
 * Exercises the reading of one skill file and the text helpers that work on what was read. The
 * reading tests each build a fresh temporary SkillsFolder, place files in it or beside it, and
 * compare the error code or full message that read_skill_file answers. The front matter and
 * description tests work on literal text alone and touch no disk. The last test needs real folders
 * and links again, because its answer depends on what a path passes through.
 */
#include "skills/skill_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "skills/skill_fixture.hpp"

namespace tavrin_vazi_lib::skills {
namespace {

namespace fs = std::filesystem;
using tavrin_test::SkillsFolder;

// Folds success and failure into one string, so a refusal can be checked in a single comparison
// without a separate test for success first.
std::string code_of(const std::expected<SkillFileText, SkillFileIssue>& read)
{
    return read ? "ok" : read.error().code;
}

TEST(ReadSkillFile, reads_up_to_one_mebibyte_and_refuses_one_byte_more)
{
    SkillsFolder folder;
    // The limit is inclusive: exactly skill_file_limit bytes are read, one more is refused. Plain
    // 'a' bytes keep the UTF-8 check out of the result.
    auto exact = folder.write("exact.md", std::string(skill_file_limit, 'a'));
    auto over = folder.write("over.md", std::string(skill_file_limit + 1, 'a'));
    auto read = read_skill_file(folder.root(), exact);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text.size(), skill_file_limit);
    auto refused = read_skill_file(folder.root(), over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "file-size-limit");
    EXPECT_EQ(refused.error().message, over.string() + " is larger than 1 MB");
}

TEST(ReadSkillFile, refuses_links_other_files_and_other_places)
{
    SkillsFolder folder;
    auto target = folder.write("docs/real.md", "text");
    // Both links lead to a good file inside the folder, so a refusal can only come from the link
    // itself.
    fs::create_symlink(target, folder.root() / "link.md");
    fs::create_directory_symlink(folder.root() / "docs", folder.root() / "linked");
    ::mkfifo((folder.root() / "pipe.md").c_str(), 0600);
    auto outside = folder.outside() / "outside.md";
    std::ofstream(outside) << "x";

    EXPECT_EQ(code_of(read_skill_file(folder.root(), folder.root() / "link.md")), "read-error");
    // The code depends on where the link sits: as the last name it gives "read-error", as a folder
    // on the way it gives "changed-file".
    EXPECT_EQ(code_of(read_skill_file(folder.root(), folder.root() / "linked" / "real.md")), "changed-file");
    EXPECT_EQ(code_of(read_skill_file(folder.root(), outside)), "changed-file");
    EXPECT_EQ(code_of(read_skill_file(folder.root(), folder.root() / "docs")), "changed-file");
    // A named pipe is refused without waiting for a writer.
    auto pipe = read_skill_file(folder.root(), folder.root() / "pipe.md");
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().message, (folder.root() / "pipe.md").string() + " changed or is not a regular file in the selected folder.");
    auto missing = read_skill_file(folder.root(), folder.root() / "missing.md");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Could not read " + (folder.root() / "missing.md").string() + ": No such file or directory");
    // The links' target itself reads well, which rules out its content as the reason for the
    // refusals above.
    EXPECT_EQ(code_of(read_skill_file(folder.root(), target)), "ok");
}

TEST(ReadSkillFile, refuses_text_that_is_not_utf8)
{
    SkillsFolder folder;
    // Byte 0xE9 opens a three-byte UTF-8 sequence, but a space follows where a continuation byte
    // is needed. The three letters before it take indexes 0 to 2, hence one invalid byte at index
    // 3.
    auto latin = folder.write("latin.md", "caf\xE9 cr\xE8me\n");
    auto read = read_skill_file(folder.root(), latin);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, "invalid-utf8");
    EXPECT_EQ(read.error().message, "Could not read " + latin.string() + " as UTF-8: invalid utf-8 sequence of 1 bytes from index 3");
}

struct FrontMatterCase {
    const char* name;
    std::string_view text;
    std::optional<std::string> description;
    std::string_view body;
};

TEST(SplitFrontMatter, takes_the_description_and_leaves_the_body)
{
    // Keys match in either case and with a space before the colon, and an empty value lets a later
    // description count. Without a closing fence the block is ordinary text: the whole input comes
    // back as the body.
    const FrontMatterCase cases[] = {
        { "plain", "---\ndescription: Writes reports\n---\nBody", "Writes reports", "Body" },
        { "carriage_returns", "---\r\nname: x\r\nDescription : 'Writes reports'\r\n---\r\nBody", "Writes reports", "Body" },
        { "closing_fence_last", "---\ndescription: \"Quoted\"\n---", "Quoted", "" },
        { "unclosed", "---\ndescription: x\nBody", std::nullopt, "---\ndescription: x\nBody" },
        { "empty_first_value", "---\ndescription:\nDESCRIPTION: later\n---\nB", "later", "B" },
        { "byte_order_mark", "\xEF\xBB\xBF---\ndescription: d\n---\nB", "d", "B" },
        { "no_block", "# Title\nText", std::nullopt, "# Title\nText" },
        { "short", "--", std::nullopt, "--" },
    };
    for (const auto& c : cases) {
        auto [description, body] = split_front_matter(c.text);
        EXPECT_EQ(description, c.description) << c.name;
        EXPECT_EQ(body, c.body) << c.name;
    }
}

TEST(SkillDescription, prefers_front_matter_then_plain_lines_then_the_file_name)
{
    // Headings, blank lines and the line that opens a comment give no description, so the file
    // name is used.
    EXPECT_EQ(skill_description("# Only\n<!-- note\n\n## More\n", "a.md"), "Instructions from a.md");
    // At most three plain lines are taken, each trimmed and joined by one space; "four" is left
    // out.
    EXPECT_EQ(skill_description("# T\none\n two \nthree\nfour\n", "a.md"), "one two three");
    std::string long_text = "---\ndescription: " + std::string(299, 'x') + "\xC3\xA9\n---\n";
    EXPECT_EQ(skill_description(long_text, "a.md"), std::string(240, 'x'));
    // The limit of 240 counts characters, not bytes. Here 239 letters and the two-byte accented
    // letter make 240 characters in 241 bytes, and only the "z" is dropped; a cut at 240 bytes
    // would split the accented letter.
    std::string accented = "---\ndescription: " + std::string(239, 'x') + "\xC3\xA9z\n---\n";
    EXPECT_EQ(skill_description(accented, "a.md"), std::string(239, 'x') + "\xC3\xA9");
}

TEST(CrossesHiddenOrLink, notices_hidden_names_and_linked_folders_below_the_folder)
{
    SkillsFolder folder;
    folder.write("docs/a.md", "x");
    fs::create_directory_symlink(folder.root() / "docs", folder.root() / "linked");
    // Nothing creates .git here, so the name alone is enough for a hidden path.
    EXPECT_TRUE(crosses_hidden_or_link(folder.root(), folder.root() / ".git" / "x.md"));
    EXPECT_TRUE(crosses_hidden_or_link(folder.root(), folder.root() / "linked" / "a.md"));
    // A ".." step begins with a dot but is not taken for a hidden name.
    EXPECT_FALSE(crosses_hidden_or_link(folder.root(), folder.root() / "docs" / ".." / "docs" / "a.md"));
    EXPECT_FALSE(crosses_hidden_or_link(folder.root(), folder.root() / "docs" / "a.md"));
    // Outside the folder the answer is false even for a hidden name.
    EXPECT_FALSE(crosses_hidden_or_link(folder.root(), folder.outside() / ".hidden"));
}

}
}
