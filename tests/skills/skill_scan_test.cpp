/*
 * Covers the discovery of skills in a folder: which files count, in what order they come, the
 * limits on a scan, and the fingerprint that tells whether a skill or something it depends on has
 * changed. The helpers run a fresh scan on each call, so the tests write files, scan, edit and
 * scan again, then compare fingerprints by relative path. Since a loose Markdown file at the top
 * is itself a skill, many tests look at one path and ignore the rest.
 */
#include "skills/skill_scan.hpp"

#include <map>

#include <unistd.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "skills/skill_file.hpp"
#include "skills/skill_fixture.hpp"

namespace tavrin_vazi_lib::skills {
namespace {

namespace fs = std::filesystem;
using tavrin_test::SkillsFolder;

// Records a failed scan as a test failure and goes on with an empty list, so callers need no error
// handling. Tests that expect an error call scan_local_skills directly.
std::vector<LocalSkill> scan(const SkillsFolder& folder)
{
    auto skills = scan_local_skills(folder.root());
    EXPECT_TRUE(skills) << skills.error();
    return skills.value_or(std::vector<LocalSkill> {});
}

// Keyed by relative path, so fingerprints from two scans can be compared even when files were
// added in between.
std::map<std::string, std::string> fingerprints(const SkillsFolder& folder)
{
    std::map<std::string, std::string> by_path;
    for (const auto& skill : scan(folder))
        by_path[skill.relative_path] = skill.content_fingerprint;
    return by_path;
}

std::vector<std::string> relative_paths(const SkillsFolder& folder)
{
    std::vector<std::string> paths;
    for (const auto& skill : scan(folder))
        paths.push_back(skill.relative_path);
    return paths;
}

TEST(SkillsFolderPath, must_resolve_to_a_folder)
{
    SkillsFolder folder;
    auto file = folder.write("a.md", "x");
    EXPECT_EQ(canonical_skill_folder(file).error(), "The selected skills path is not a folder.");
    EXPECT_EQ(canonical_skill_folder(folder.root() / "missing").error(), "Could not open the skills folder: No such file or directory");
    // The scan reports a plain file with the system's reason, unlike canonical_skill_folder, which
    // has a sentence of its own.
    EXPECT_EQ(scan_local_skills(file).error(), "Could not scan " + file.string() + ": Not a directory");
    EXPECT_TRUE(scan(folder).size() == 1);
}

TEST(SkillScan, finds_loose_files_and_packages_to_eight_levels)
{
    SkillsFolder folder;
    EXPECT_TRUE(scan(folder).empty());
    folder.write("Loose One.md", "# One\nDoes one thing.\n");
    folder.write("notes.txt", "not a skill");
    // The entry name matches in any mix of case, and the path keeps the spelling on disk.
    folder.write("Report Writer/Skill.MD", "---\ndescription: Writes reports\n---\nBody");
    folder.write("Report Writer/guide.md", "a support file, no skill");
    // Eight folders, a to h, lie above this file and it is found; the next one has nine and is
    // not.
    folder.write("a/b/c/d/e/f/g/h/SKILL.md", "eight levels");
    folder.write("a/b/c/d/e/f/g/h/i/SKILL.md", "nine levels");
    folder.write(".hidden/SKILL.md", "hidden");
    folder.write(".hidden.md", "hidden");
    // Both links lead to skills that are found anyway; following them would list those skills
    // twice.
    fs::create_symlink(folder.root() / "Loose One.md", folder.root() / "linked.md");
    fs::create_directory_symlink(folder.root() / "Report Writer", folder.root() / "linked-package");

    auto skills = scan(folder);
    ASSERT_EQ(skills.size(), 3u);
    // The expected order is not the byte order of the paths, where the capital L of "Loose One.md"
    // would come before "a/". The default names h, loose-one and report-writer do stand in order.
    EXPECT_EQ(skills[0].default_name, "h");
    EXPECT_EQ(skills[0].relative_path, "a/b/c/d/e/f/g/h/SKILL.md");
    EXPECT_EQ(skills[1].default_name, "loose-one");
    EXPECT_EQ(skills[1].description, "Does one thing.");
    EXPECT_EQ(skills[1].file_name, "Loose One.md");
    EXPECT_EQ(skills[2].default_name, "report-writer");
    EXPECT_EQ(skills[2].description, "Writes reports");
    EXPECT_EQ(skills[2].path, (folder.root() / "Report Writer/Skill.MD").string());
    EXPECT_EQ(skills[2].content_fingerprint.size(), 16u);

    auto json = to_json(skills[2]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items())
        keys.push_back(key);
    // The order of the keys is checked too. It is not alphabetical, so to_json has to keep them as
    // inserted.
    EXPECT_EQ(keys, (std::vector<std::string> { "path", "relativePath", "fileName", "defaultName", "description",
                        "supportingMarkdownCount", "contentFingerprint", "source" }));
    EXPECT_TRUE(json["source"].is_null());
}

TEST(SkillScan, a_top_level_skill_file_is_a_package_of_the_whole_folder)
{
    SkillsFolder folder;
    folder.write("SKILL.md", "root");
    auto before = fingerprints(folder);
    // Belongs to the package at the top: it adds no skill of its own but must change that
    // package's fingerprint.
    folder.write("deep/notes.md", "support");
    auto skills = scan(folder);
    ASSERT_EQ(skills.size(), 1u);
    // The name comes from the folder itself, which the fixture calls "skills".
    EXPECT_EQ(skills[0].default_name, "skills");
    EXPECT_NE(skills[0].content_fingerprint, before["SKILL.md"]);
}

TEST(SkillScan, leaves_out_files_too_large_unreadable_or_not_utf8)
{
    SkillsFolder folder;
    folder.write("big.md", std::string(skill_file_limit + 1, 'a'));
    folder.write("latin.md", "caf\xE9");
    auto locked = folder.write("locked.md", "x");
    // Takes away all permissions, so an ordinary user cannot open the file and the scan has to
    // leave it out.
    fs::permissions(locked, fs::perms::none);
    folder.write("fine.md", "fine");
    auto paths = relative_paths(folder);
    // A process that reads everything (root) still reads the locked file.
    if (::access(locked.c_str(), R_OK) == 0)
        EXPECT_EQ(paths, (std::vector<std::string> { "fine.md", "locked.md" }));
    else
        EXPECT_EQ(paths, std::vector<std::string> { "fine.md" });
}

TEST(SkillScan, limits_the_number_of_skills)
{
    SkillsFolder folder;
    for (int i = 0; i < 500; ++i)
        folder.write(fmt::format("s{:03}.md", i), "x");
    EXPECT_EQ(scan(folder).size(), 500u);
    // Too large to be listed, yet it still counts as number 501. The limit applies to candidates,
    // before their content is judged.
    folder.write("s500.md", std::string(skill_file_limit + 1, 'a'));
    EXPECT_EQ(scan_local_skills(folder.root()).error(),
        "The skills folder contains more than 500 skills. Select a smaller skills folder so every skill can be discovered.");
}

TEST(SkillScan, limits_the_entries_of_a_walk)
{
    SkillsFolder folder;
    // 19,999 hidden files and one skill: 20,000 entries.
    for (int i = 0; i < 19'999; ++i)
        folder.write(fmt::format(".h{}", i), "");
    folder.write("skill.md", "x");
    EXPECT_EQ(scan(folder).size(), 1u);
    // Entry 20,001 crosses the limit. Hidden files are never skills, but the walk counts them.
    folder.write(".one-more", "");
    EXPECT_EQ(scan_local_skills(folder.root()).error(),
        "The skills folder contains too many entries to scan safely. Select a smaller skills folder.");
}

TEST(SkillScan, counts_linked_markdown_documents_once)
{
    SkillsFolder folder;
    folder.write("docs/guide.md", "guide");
    folder.write("docs/data.txt", "text");
    folder.write("docs/.drafts/a.md", "draft");
    // Only docs/guide.md counts, once for its two links. The others are a text file, a hidden
    // folder, the document itself, a missing file, an absolute path and a web address.
    folder.write("loose.md",
        "[a](docs/guide.md) [b](docs/guide.md#x) [c](docs/data.txt) [d](docs/.drafts/a.md) [e](loose.md) "
        "[f](missing.md) [g](/etc/passwd) [h](https://x.org/a.md)");
    auto skills = scan(folder);
    ASSERT_EQ(skills.size(), 1u);
    EXPECT_EQ(skills[0].supporting_markdown_count, 1u);
}

TEST(SkillScan, fingerprints_change_with_what_each_skill_depends_on)
{
    SkillsFolder folder;
    folder.write("outer/SKILL.md", "outer");
    // A package within a package: inner is a skill of its own and also part of what outer depends
    // on.
    folder.write("outer/inner/SKILL.md", "inner");
    folder.write("outer/inner/notes.md", "notes");
    folder.write("outer/readme.txt", "readme");
    folder.write("linker.md", "[n](outer/inner/notes.md) [m](later.md?x=1#part)");
    folder.write("other.md", "unrelated");
    auto first = fingerprints(folder);
    // Two scans without an edit must agree, otherwise the differences below would prove nothing.
    EXPECT_EQ(first, fingerprints(folder));

    // This file lies in both packages and is linked from linker.md, so three fingerprints change
    // and other.md keeps its own.
    folder.write("outer/inner/notes.md", "notes, edited");
    auto second = fingerprints(folder);
    EXPECT_NE(second["outer/SKILL.md"], first["outer/SKILL.md"]);
    EXPECT_NE(second["outer/inner/SKILL.md"], first["outer/inner/SKILL.md"]);
    EXPECT_NE(second["linker.md"], first["linker.md"]);
    EXPECT_EQ(second["other.md"], first["other.md"]);

    // Lies in outer only. A package does not depend on the files of the folder above it, so inner
    // stays the same.
    folder.write("outer/readme.txt", "readme, edited");
    auto third = fingerprints(folder);
    EXPECT_NE(third["outer/SKILL.md"], second["outer/SKILL.md"]);
    EXPECT_EQ(third["outer/inner/SKILL.md"], second["outer/inner/SKILL.md"]);
    EXPECT_EQ(third["linker.md"], second["linker.md"]);

    // A missing document linked with a query and a fragment counts once it exists.
    folder.write("later.md", "now here");
    auto fourth = fingerprints(folder);
    EXPECT_NE(fourth["linker.md"], third["linker.md"]);
    EXPECT_EQ(fourth["other.md"], first["other.md"]);
}

TEST(SkillScan, follows_links_five_documents_deep)
{
    SkillsFolder folder;
    // A chain from start.md to d1.md and on to d6.md, which makes d5.md the fifth document and
    // d6.md the sixth.
    folder.write("start.md", "[1](d1.md)");
    for (int i = 1; i <= 6; ++i)
        folder.write(fmt::format("d{}.md", i), fmt::format("level {} [next](d{}.md)", i, i + 1));
    auto before = fingerprints(folder)["start.md"];
    // One step too deep: the edit changes d6.md as a skill of its own, but not the fingerprint of
    // start.md.
    folder.write("d6.md", "level 6, edited");
    EXPECT_EQ(fingerprints(folder)["start.md"], before);
    // The last document still followed. Its link to d6.md is kept, so the edited text is what
    // makes the difference.
    folder.write("d5.md", "level 5, edited [next](d6.md)");
    EXPECT_NE(fingerprints(folder)["start.md"], before);
}

TEST(SkillScan, stops_following_after_128_links)
{
    SkillsFolder folder;
    std::string links;
    // Links n0.md to n199.md, none of which exists yet. The 128th link is n127.md and the 129th is
    // n128.md.
    for (int i = 0; i < 200; ++i)
        links += fmt::format("[l](n{}.md) ", i);
    folder.write("many.md", links);
    auto before = fingerprints(folder)["many.md"];
    // The 129th link's text is in the stream, its document is not.
    folder.write("n128.md", "present");
    EXPECT_EQ(fingerprints(folder)["many.md"], before);
    // The last link within the limit, so the appearance of its document changes the fingerprint.
    folder.write("n127.md", "present");
    EXPECT_NE(fingerprints(folder)["many.md"], before);
}

TEST(SkillScan, a_changing_support_file_or_a_too_large_one_does_not_fail_the_scan)
{
    SkillsFolder folder;
    folder.write("pkg/SKILL.md", "skill");
    // Neither this file nor latin.md could be a skill, but as support files they must not cost the
    // package its place.
    folder.write("pkg/big.md", std::string(skill_file_limit + 5, 'b'));
    folder.write("pkg/latin.md", "caf\xE9");
    auto skills = scan(folder);
    ASSERT_EQ(skills.size(), 1u);
    auto before = skills[0].content_fingerprint;
    // Bytes that are not valid UTF-8 still take part in the fingerprint, so an edit to them is
    // noticed.
    folder.write("pkg/latin.md", "caf\xE9s");
    EXPECT_NE(scan(folder)[0].content_fingerprint, before);
}

}
}
