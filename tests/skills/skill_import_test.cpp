/*
 * Checks the import of chosen paths into a skills folder, from the accepted cases to the exact
 * sentences for refusals. An ImportWorld holds a skills folder and a separate source tree next to
 * it; a test fills the sources, calls import, then compares the answer, the copied bytes and the
 * full listing of the folder. Loose files arrive flat, a SKILL.md brings its package along, and a
 * path already in the folder stays put. A failure anywhere in a batch must leave the folder as it
 * was, which is why refusals are followed by a look at the listing.
 */
#include "skills/skill_import.hpp"

#include <cerrno>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "skills/file_seams.hpp"
#include "skills/skill_fixture.hpp"

namespace tavrin_vazi_lib::skills {
namespace {

namespace fs = std::filesystem;
using tavrin_test::SkillsFolder;

/// A skills folder and, beside it, a tree of files to import from.
struct ImportWorld {
    // Must stay declared before outside, whose initializer calls folder.outside(); members are
    // initialized in order of declaration.
    SkillsFolder folder;
    fs::path outside = folder.outside() / "sources";

    ImportWorld() { fs::create_directories(outside); }

    // Writes a file to import from, creating its folders. The stream is a temporary that closes at
    // the end of its statement, so the bytes are on disk before the path is returned.
    fs::path source(const fs::path& relative, std::string_view text) const
    {
        auto path = outside / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Hands the paths over as strings in the given order, duplicates included, since the answer is
    // compared entry by entry.
    std::expected<std::vector<std::string>, std::string> import(const std::vector<fs::path>& paths) const
    {
        std::vector<std::string> texts;
        for (const auto& path : paths)
            texts.push_back(path.string());
        return import_local_skill_sources_at(folder.root(), texts);
    }

    // Lists folders as well as files, hidden ones included, so a leftover empty folder would show
    // up too. The iterator promises no order, hence the sort.
    std::vector<std::string> listing() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folder.root()))
            names.push_back(entry.path().lexically_relative(folder.root()).string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

::mode_t imported_mode(const fs::path& path)
{
    // Starts at zero, so a failed stat gives mode 0 and the comparison fails instead of reading
    // garbage.
    struct ::stat status {};
    ::stat(path.c_str(), &status);
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
    return status.st_mode & 07777;
}

std::string not_discovered(const fs::path& path)
{
    return path.string() + " is not a discovered skill. Select a top-level Markdown file or a nested SKILL.md package entry.";
}

TEST(SkillImport, skills_already_in_the_folder_are_accepted_where_they_are)
{
    ImportWorld world;
    auto top = world.folder.write("review.md", "# Review\n");
    auto nested = world.folder.write("a/b/SKILL.md", "# Nested\n");
    auto before = world.listing();
    // The same path is given twice: the answer has one entry for each input, in input order,
    // without merging duplicates.
    auto answer = world.import({ top, nested, top });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (std::vector<std::string> { top.string(), nested.string(), top.string() }));
    EXPECT_EQ(world.listing(), before);
    EXPECT_TRUE(world.import({})->empty());

    // Three reasons for not being discovered: a file in a subfolder that is not named SKILL.md, a
    // hidden folder on the way, and nine folders of depth where the scan goes to eight.
    auto loose = world.folder.write("sub/notes.md", "notes");
    auto hidden = world.folder.write(".private/x/SKILL.md", "# Hidden\n");
    auto deep = world.folder.write("1/2/3/4/5/6/7/8/9/SKILL.md", "# Deep\n");
    for (const auto& refused : { loose, hidden, deep }) {
        SCOPED_TRACE(refused);
        auto result = world.import({ refused });
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), not_discovered(refused));
    }
}

TEST(SkillImport, a_loose_file_arrives_flat_under_a_free_name_with_its_bytes_and_mode)
{
    ImportWorld world;
    // Takes the name first, so the import has to settle on notes-2.md.
    world.folder.write("notes.md", "existing");
    // Web links and an @ mention need no local file, so they do not stop a flat import, and the
    // text must arrive unchanged.
    const std::string text = "---\ndescription: Mine\n---\n# Notes\n\nSee https://example.com and [docs](https://example.com/d) for @review.\n";
    auto source = world.source("notes.md", text);
    ::chmod(source.c_str(), 0640);
    auto answer = world.import({ source });
    ASSERT_TRUE(answer) << answer.error();
    auto created = world.folder.root() / "notes-2.md";
    EXPECT_EQ(*answer, std::vector<std::string> { created.string() });
    EXPECT_EQ(SkillsFolder::read(created), text);
    EXPECT_EQ(imported_mode(created), 0640u);
    EXPECT_EQ(SkillsFolder::read(world.folder.root() / "notes.md"), "existing");
}

TEST(SkillImport, a_flat_file_that_depends_on_other_files_is_refused)
{
    // Holds 129 links, a0.md to a128.md, for the case with more references than can be inspected.
    std::string many;
    for (int i = 0; i < 129; ++i)
        many += "[a](a" + std::to_string(i) + ".md)\n";
    struct Case {
        const char* text;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        { "See [guide](guide.md).\n", "Document link `guide.md` in {} would lose its target during flat import. Put this file and "
                                      "its references in a SKILL.md package, then import that package." },
        { "![chart](chart.png)\n", "Local image `chart.png` in {} cannot be imported or mirrored as a skill asset. Use a text-only skill package." },
        { "", "Cannot inspect every dependency reference in {}; import it as a SKILL.md package." },
    };
    for (const auto& test : cases) {
        ImportWorld world;
        // An empty text stands for the long list with an image in front. That image alone would be
        // refused with the sentence of the second case, so the expected answer shows that too many
        // references take precedence.
        auto source = world.source("flat.md", *test.text ? std::string(test.text) : "![x](x.png)\n" + many);
        auto answer = world.import({ source });
        ASSERT_FALSE(answer);
        auto expected = test.sentence;
        // Each sentence must contain "{}"; without it find gives npos and replace throws.
        expected.replace(expected.find("{}"), 2, source.string());
        EXPECT_EQ(answer.error(), expected);
        // A refused file leaves nothing behind, not even a partial copy.
        EXPECT_TRUE(world.listing().empty());
    }
}

TEST(SkillImport, what_is_not_a_markdown_file_is_refused_as_chosen)
{
    ImportWorld world;
    // A valid Markdown file, so the link to it below is refused for being a link and not for its
    // target.
    auto real = world.source("real/notes.md", "# Notes\n");
    auto link = world.outside / "link.md";
    fs::create_symlink(real, link);
    auto text = world.source("notes.txt", "text");
    // Twice the limit of one mebibyte, with a proper .md name so that only the size is at fault.
    auto big = world.source("big.md", std::string(2 * 1024 * 1024, 'x'));
    struct Case {
        fs::path chosen;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        { link, "The selected skill source is a symbolic link and cannot be imported: " + link.string() },
        { text, "Only Markdown files can be imported: " + text.string() },
        { world.outside / "real", "Only Markdown files can be imported: " + (world.outside / "real").string() },
        { big, big.string() + " is larger than 1 MB" },
    };
    for (const auto& test : cases) {
        auto answer = world.import({ test.chosen });
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), test.sentence);
    }
    // Checked once after the loop, since all four refusals share this world and none may add an
    // entry.
    EXPECT_TRUE(world.listing().empty());
    // A folder reached through a link is fine; only the chosen file itself may not be one.
    fs::create_directory_symlink(world.outside / "real", world.outside / "via");
    auto answer = world.import({ world.outside / "via" / "notes.md" });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(SkillsFolder::read(world.folder.root() / "notes.md"), "# Notes\n");
}

TEST(SkillImport, a_skill_package_arrives_as_a_private_package_with_its_documents)
{
    ImportWorld world;
    // The links carry a fragment and a query; both must be set aside to find docs/guide.md and
    // notes.txt.
    auto entry = world.source("Report Tools/SKILL.md", "# Report\n\nRead [guide](docs/guide.md#intro) and [n](notes.txt?x=1).\n");
    world.source("Report Tools/docs/guide.md", "Guide.\n");
    world.source("Report Tools/notes.txt", "Notes.\n");
    // Neither the picture nor the hidden file is linked, so they are left out without failing the
    // import.
    world.source("Report Tools/picture.png", "png");
    world.source("Report Tools/.secret.md", "hidden");
    auto answer = world.import({ entry });
    ASSERT_TRUE(answer) << answer.error();
    auto package = world.folder.root() / "report-tools";
    EXPECT_EQ(*answer, std::vector<std::string> { (package / "SKILL.md").string() });
    // The package folder is open to its owner only.
    EXPECT_EQ(imported_mode(package), 0700u);
    // Capitals sort before small letters in byte order, so SKILL.md stands ahead of docs.
    EXPECT_EQ(world.listing(), (std::vector<std::string> { "report-tools", "report-tools/SKILL.md", "report-tools/docs",
                                   "report-tools/docs/guide.md", "report-tools/notes.txt" }));

    // A lower-case entry arrives as SKILL.md; the taken name gets a number.
    auto lower = world.source("x/Report Tools/skill.md", "# Again\n");
    answer = world.import({ lower });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, std::vector<std::string> { (world.folder.root() / "report-tools-2" / "SKILL.md").string() });
    EXPECT_EQ(SkillsFolder::read(world.folder.root() / "report-tools-2" / "SKILL.md"), "# Again\n");

    // No character of "!!!" can be used in a name, so the package falls back to "skill".
    auto punctuation = world.source("!!!/SKILL.md", "# P\n");
    answer = world.import({ punctuation });
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, std::vector<std::string> { (world.folder.root() / "skill" / "SKILL.md").string() });
}

TEST(SkillImport, a_package_whose_links_leave_it_is_refused_and_removed)
{
    struct Case {
        const char* link;
        const char* sentence_start;
    };
    const std::vector<Case> cases = {
        { "../outside.md", "Document link `../outside.md` in {} escapes the imported skill package; " },
        { "notes.pdf", "Document link `notes.pdf` in {} targets an unsupported file type; only .md, .markdown, and .txt documents can be imported." },
        { "docs/", "Document link `docs/` in {} targets an unsupported file type" },
        { ".private/a.md", "Document link `.private/a.md` in {} targets hidden file " },
        { "missing.md", "Document link `missing.md` in {} targets " },
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.link);
        ImportWorld world;
        world.source("outside.md", "Outside.\n");
        // The entry links only to guide.md, and guide.md holds the bad link. The check therefore
        // has to follow documents beyond the entry.
        auto entry = world.source("pkg/SKILL.md", "# Pkg\n\nSee [guide](guide.md).\n");
        world.source("pkg/guide.md", std::string("Go to [there](") + test.link + ").\n");
        world.source("pkg/notes.pdf", "pdf");
        world.source("pkg/docs/a.md", "a");
        world.source("pkg/.private/a.md", "private");
        auto answer = world.import({ entry });
        ASSERT_FALSE(answer);
        std::string expected = test.sentence_start;
        // The message names the document at its place in the skills folder, not in the source
        // tree.
        expected.replace(expected.find("{}"), 2, (world.folder.root() / "pkg" / "guide.md").string());
        // Only the start is compared, as some of the expected sentences stop before the resolved
        // path or the advice that follows.
        EXPECT_TRUE(answer.error().starts_with(expected)) << answer.error();
        EXPECT_TRUE(world.listing().empty());
    }
}

TEST(SkillImport, a_failing_path_rolls_back_what_the_batch_made)
{
    ImportWorld world;
    auto kept = world.folder.write("kept.md", "# Kept\n");
    auto flat = world.source("one.md", "# One\n");
    auto package = world.source("two/SKILL.md", "# Two\n");
    auto broken = world.source("three.md", "[x](x.md)\n");
    // The failing path comes last, so a flat file and a package have already been made when the
    // batch fails.
    auto answer = world.import({ kept, flat, package, broken });
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Document link `x.md`")) << answer.error();
    // Rollback removes what this batch made, while kept.md, accepted in the same batch, stays
    // because it was there before.
    EXPECT_EQ(world.listing(), std::vector<std::string> { "kept.md" });

    // A removal that fails is named after the failure.
    file_seams::install([](std::string_view point) { return point == "import-rollback" ? EBUSY : 0; });
    answer = world.import({ flat, broken });
    // Cleared before the assertions: a failed ASSERT returns at once and would leave the seam in
    // place for later tests.
    file_seams::install({});
    ASSERT_FALSE(answer);
    // The first batch was rolled back, so the name one.md is free again and no number is added.
    auto made = world.folder.root() / "one.md";
    EXPECT_TRUE(answer.error().ends_with(" Batch rollback could not remove: " + made.string() + ": " + std::strerror(EBUSY)))
        << answer.error();
    // The original failure still comes first; the rollback problem is added at the end.
    EXPECT_TRUE(answer.error().starts_with("Document link `x.md`"));
}

}
}
