/*
 * Exercises reading, saving, creating and deleting skill files on a real temporary folder. Reads,
 * saves and deletes go through a check that the path is a skill the folder scan detects, and a
 * save must also present the text the editor loaded. Failures and races in the middle of a save
 * are staged through file_seams, whose hook is called at named points. Several tests count the
 * folder's entries afterwards, since a save must leave no extra file behind.
 */
#include "skills/skill_editing.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "skills/file_seams.hpp"
#include "skills/remove_path.hpp"
#include "skills/skill_file.hpp"
#include "skills/skill_fixture.hpp"

namespace tavrin_vazi_lib::skills {
namespace {

namespace fs = std::filesystem;
using tavrin_test::SkillsFolder;

const char* const changed_after
    = "This skill changed on disk after you opened it. Reload it before saving so those changes are not overwritten.";
const char* const not_detected = "The selected file is not a detected Tavrin Zedi skill.";
const char* const not_markdown = "The selected skill source is not a Markdown file in the skills folder.";

::mode_t mode_of(const fs::path& path)
{
    // Zeroed first, so a failed stat yields mode 0 instead of garbage.
    struct ::stat status {};
    ::stat(path.c_str(), &status);
    // Drops the file type bits and keeps the permission, set-id and sticky bits, so the result
    // compares directly with values such as 0644.
    return status.st_mode & 07777;
}

TEST(SkillEditing, reads_only_detected_skills)
{
    SkillsFolder folder;
    auto skill = folder.write("pkg/SKILL.md", "# Skill\n");
    folder.write("pkg/notes.md", "notes");
    folder.write(".hidden.md", "hidden");
    folder.write("notes.txt", "text");
    // The link lies outside the skills folder but leads into it, so the read through it below
    // succeeds only if paths are compared after links are resolved.
    fs::create_directory_symlink(folder.root() / "pkg", folder.outside() / "via-link");

    EXPECT_EQ(read_local_skill_source(folder.root(), skill).value(), "# Skill\n");
    EXPECT_EQ(read_local_skill_source(folder.root(), folder.outside() / "via-link" / "SKILL.md").value(), "# Skill\n");
    // A package is represented by its SKILL.md; other Markdown files beside it are not skills of
    // their own. This gets a different error from a path that is no Markdown file at all.
    EXPECT_EQ(read_local_skill_source(folder.root(), folder.root() / "pkg/notes.md").error(), not_detected);
    EXPECT_EQ(read_local_skill_source(folder.root(), folder.root() / ".hidden.md").error(), not_detected);
    EXPECT_EQ(read_local_skill_source(folder.root(), folder.root() / "notes.txt").error(), not_markdown);
    EXPECT_EQ(read_local_skill_source(folder.root(), folder.root() / "pkg").error(), not_markdown);
    auto outside = folder.outside() / "outside.md";
    std::ofstream(outside) << "x";
    EXPECT_EQ(delete_local_skill_source(folder.root(), outside).error(), not_markdown);
    EXPECT_TRUE(fs::exists(outside));
}

TEST(SkillEditing, saves_only_over_the_text_the_editor_loaded)
{
    SkillsFolder folder;
    auto skill = folder.write("a.md", "# A\r\nold\n");
    // Sets mode 0644 explicitly, whatever the umask, so the check after the save can show that the
    // mode was carried over to the new content.
    fs::permissions(skill, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    // The loaded text must match byte for byte: line endings of "\n" against the file's "\r\n"
    // already count as a change on disk.
    EXPECT_EQ(update_local_skill_source(folder.root(), skill, "new", "# A\nold\n").error(), changed_after);
    EXPECT_EQ(SkillsFolder::read(skill), "# A\r\nold\n");
    EXPECT_EQ(update_local_skill_source(folder.root(), skill, " \n\t", "# A\r\nold\n").error(), "Skill Markdown cannot be empty.");
    // One byte over the limit is refused, while a text of exactly the limit is saved further down.
    EXPECT_EQ(update_local_skill_source(folder.root(), skill, std::string(skill_file_limit + 1, 'x'), "# A\r\nold\n").error(),
        "Skill Markdown must be smaller than 1 MB.");

    ASSERT_TRUE(update_local_skill_source(folder.root(), skill, "# A\nnew\n", "# A\r\nold\n"));
    EXPECT_EQ(SkillsFolder::read(skill), "# A\nnew\n");
    EXPECT_EQ(mode_of(skill), 0644u);
    std::string exact(skill_file_limit, 'y');
    ASSERT_TRUE(update_local_skill_source(folder.root(), skill, exact, "# A\nnew\n"));
    EXPECT_EQ(SkillsFolder::read(skill).size(), skill_file_limit);
    // Nothing is left beside the skill.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.root()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

/// Installs a seam for one test and removes it at the end.
struct SeamGuard {
    explicit SeamGuard(file_seams::Seam seam) { file_seams::install(std::move(seam)); }
    // Runs on an early return from a failed ASSERT too, so a hook cannot reach into the next test.
    ~SeamGuard() { file_seams::install({}); }
};

std::size_t entries_of(const fs::path& folder)
{
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder))
        ++entries;
    return entries;
}

TEST(SkillEditing, a_file_replaced_after_the_last_check_is_put_back_and_the_save_refused)
{
    SkillsFolder folder;
    auto skill = folder.write("a.md", "# A\nold\n");
    // The hook refers to folder and skill by reference. Declared after them, the guard is
    // destroyed first and the hook is removed while both still exist.
    SeamGuard seam([&](std::string_view point) {
        if (point == "save-before-rename") {
            // Another editor saves the way editors do: a new file renamed over the old one.
            auto other = folder.root() / "other.tmp";
            // The unnamed stream closes at the end of this statement, so the text is complete in
            // the file before the rename.
            std::ofstream(other) << "# A\ntheirs\n";
            fs::rename(other, skill);
        }
        // Zero lets the save go on; a nonzero errno value makes it fail at that point, as the next
        // test uses.
        return 0;
    });
    EXPECT_EQ(update_local_skill_source(folder.root(), skill, "# A\nmine\n", "# A\nold\n").error(), changed_after);
    // The other editor's text survives, and the single entry shows that neither the new text nor a
    // set-aside copy stays behind.
    EXPECT_EQ(SkillsFolder::read(skill), "# A\ntheirs\n");
    EXPECT_EQ(entries_of(folder.root()), 1u);
}

TEST(SkillEditing, a_failed_rename_keeps_the_file_and_leaves_nothing_beside_it)
{
    SkillsFolder folder;
    auto skill = folder.write("a.md", "# A\nold\n");
    // ENOSPC stands in for a full disk, and its system text must appear at the end of the message.
    SeamGuard seam([](std::string_view point) { return point == "save-before-rename" ? ENOSPC : 0; });
    EXPECT_EQ(update_local_skill_source(folder.root(), skill, "# A\nmine\n", "# A\nold\n").error(),
        "Could not save " + skill.string() + ": No space left on device");
    EXPECT_EQ(SkillsFolder::read(skill), "# A\nold\n");
    EXPECT_EQ(entries_of(folder.root()), 1u);
}

TEST(SkillEditing, refuses_a_file_that_grew_past_the_limit_and_a_publisher_skill)
{
    SkillsFolder folder;
    auto skill = folder.write("pkg/SKILL.md", "start");
    folder.write("pkg/.tavrin-official-skill.json", "{}");
    // The marker file beside SKILL.md is what makes the skill read-only, although the loaded text
    // given here is correct.
    EXPECT_EQ(update_local_skill_source(folder.root(), skill, "x", "start").error(),
        "Publisher skills are read-only. Create a custom skill to edit your own instructions.");
    fs::remove(folder.root() / "pkg/.tavrin-official-skill.json");
    auto big = folder.write("big.md", "start");
    // The scan leaves out a file over the limit, so it is no detected skill any more.
    folder.write("big.md", "start" + std::string(skill_file_limit, 'x'));
    EXPECT_EQ(update_local_skill_source(folder.root(), big, "x", "start").error(), not_detected);
}

TEST(SkillEditing, creates_under_a_free_name)
{
    SkillsFolder folder;
    // The file name is trimmed, lowercased and hyphenated, while the heading keeps the capitals.
    // The instructions are trimmed too and end in one newline.
    auto created = create_local_skill(folder.root(), " My Skill", "  Do the thing.\n");
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(*created, folder.root() / "my-skill.md");
    EXPECT_EQ(SkillsFolder::read(*created), "# My Skill\n\nDo the thing.\n");
    // Only owner read and write may be set. A stricter umask can clear those as well, so the test
    // looks for extra bits instead of an exact mode.
    EXPECT_EQ(mode_of(*created) & ~0600u, 0u);
    EXPECT_EQ(create_local_skill(folder.root(), "My Skill", "again").value(), folder.root() / "my-skill-2.md");
    // A dangling link and a directory both occupy their names, so the third variant is used. An
    // existence check that follows links would call taken.md free, and writing there would create
    // the link's target.
    fs::create_symlink(folder.root() / "nowhere", folder.root() / "taken.md");
    fs::create_directory(folder.root() / "taken-2.md");
    EXPECT_EQ(create_local_skill(folder.root(), "Taken", "x").value(), folder.root() / "taken-3.md");
    EXPECT_FALSE(fs::exists(folder.root() / "nowhere"));

    // Both the name and the instructions are bad here, and the name is reported first.
    EXPECT_EQ(create_local_skill(folder.root(), "!!!", "").error(), "Enter a skill name containing letters or numbers.");
    EXPECT_EQ(create_local_skill(folder.root(), "n", " \n").error(), "Enter instructions for the skill.");
    EXPECT_EQ(create_local_skill(folder.root(), "n", std::string(skill_file_limit + 1, 'x')).error(),
        "Skill instructions must be smaller than 1 MB.");
    // The instructions alone just fit, but the heading "# n" and the blank line after it push the
    // whole file over the limit.
    EXPECT_EQ(create_local_skill(folder.root(), "n", std::string(skill_file_limit, 'x')).error(),
        "The skill title and instructions together must be smaller than 1 MB.");
}

TEST(SkillEditing, gives_up_after_9999_variants)
{
    SkillsFolder folder;
    folder.write("busy.md", "");
    // Numbering starts at 2, so busy.md and the 9,998 files made here use up the 9,999 names that
    // may be tried.
    for (int i = 2; i <= 9'999; ++i)
        folder.write("busy-" + std::to_string(i) + ".md", "");
    EXPECT_EQ(create_import_file(folder.root(), "busy.md").error(),
        "This skills folder has too many files with the same name. Choose a different name.");
    auto odd = create_import_file(folder.root(), ".md");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->path, folder.root() / ".md");
    // With nothing before the dot, ".md" counts as the whole stem, so the number and a new
    // extension are appended to it.
    EXPECT_EQ(create_import_file(folder.root(), ".md").value().path, folder.root() / ".md-2.md");
}

TEST(SkillEditing, deletes_only_the_skill_file)
{
    SkillsFolder folder;
    auto skill = folder.write("pkg/SKILL.md", "skill");
    folder.write("pkg/notes.md", "notes");
    ASSERT_TRUE(delete_local_skill_source(folder.root(), skill));
    EXPECT_FALSE(fs::exists(skill));
    EXPECT_TRUE(fs::exists(folder.root() / "pkg/notes.md"));
    // The missing file is reported as a failure to open it, not as an undetected skill.
    EXPECT_EQ(delete_local_skill_source(folder.root(), skill).error(),
        "Could not open the skill source: No such file or directory");
}

TEST(RemovePathIfPresent, removes_trees_and_never_follows_a_link)
{
    SkillsFolder folder;
    auto kept = folder.write("kept/important.md", "keep me");
    auto tree = folder.root() / "tree";
    folder.write("tree/a/b/c.md", "x");
    // This link sits deep inside the tree. Removing the tree must delete the link itself and not
    // enter the folder it leads to, or important.md would be lost.
    fs::create_directory_symlink(folder.root() / "kept", tree / "a" / "link-to-kept");
    fs::create_directory_symlink(folder.root() / "kept", folder.root() / "top-link");

    ASSERT_TRUE(remove_path_if_present(tree));
    EXPECT_FALSE(fs::exists(tree));
    // The same holds when the given path is itself a link to a folder.
    ASSERT_TRUE(remove_path_if_present(folder.root() / "top-link"));
    EXPECT_FALSE(fs::is_symlink(folder.root() / "top-link"));
    EXPECT_EQ(SkillsFolder::read(kept), "keep me");
    // A path that does not exist counts as success, so callers need not check first.
    EXPECT_TRUE(remove_path_if_present(folder.root() / "never-there"));
    ASSERT_TRUE(remove_path_if_present(kept));
    EXPECT_FALSE(fs::exists(kept));
}

}
}
