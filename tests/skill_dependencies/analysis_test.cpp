/*
 * Checks the analysis that starts from @mentions in a user message and a system prompt, follows
 * Markdown links between skill and document files, and reports roots, nodes, edges and issues.
 * Most tests fill a Library, analyze one text and compare the report. Many expectations name nodes
 * by index, so the order in which nodes are recorded matters. A refused reference does not abort
 * the analysis but becomes an issue, in several cases with a blocked node.
 */
#include "skill_dependencies/analysis.hpp"

#include <gtest/gtest.h>

#include "skills/skill_fixture.hpp"

namespace tavrin_vazi_lib::skills::skill_dependencies {
namespace {

namespace fs = std::filesystem;
using tavrin_test::SkillsFolder;

struct Library {
    SkillsFolder folder;
    std::vector<SkillBridgeConfig> skills;

    fs::path add(const std::string& name, const fs::path& relative, const std::string& text, bool enabled = true)
    {
        auto path = folder.write(relative, text);
        skills.push_back(SkillBridgeConfig { path.string(), name, enabled });
        return path;
    }

    // The two trailing nullopt values are the preview path and preview text, so this analyzes what
    // is on disk.
    DependencyAnalysis analyze_texts(const std::string& message, const std::string& system_prompt = "")
    {
        return analyze(AnalysisRequest { folder.root().string(), message, system_prompt, std::nullopt, skills, std::nullopt, std::nullopt });
    }
};

std::vector<std::string> codes(const DependencyReport& report)
{
    std::vector<std::string> found;
    for (const auto& issue : report.issues)
        found.push_back(issue.code);
    return found;
}

// The returned reference points into the report, so callers must keep the report in a local
// variable for as long as they use the issue.
const DependencyIssue& only_issue(const DependencyReport& report)
{
    EXPECT_EQ(report.issues.size(), 1u) << write_report_json(report);
    return report.issues.front();
}

TEST(SkillAnalysis, finds_nothing_without_mentions_and_leaves_the_folder_alone)
{
    auto analysis = analyze(AnalysisRequest { "/no/such/folder", "plain text", "no mentions", std::nullopt, {}, std::nullopt, std::nullopt });
    EXPECT_TRUE(analysis.report.roots.empty());
    EXPECT_TRUE(analysis.report.nodes.empty());
    EXPECT_TRUE(analysis.report.issues.empty());
}

TEST(SkillAnalysis, user_and_system_mentions_of_unknown_or_disabled_skills)
{
    Library library;
    library.add("off", "off.md", "x", false);
    // The user's own text: nothing at all.
    auto quiet = library.analyze_texts("@nobody @off");
    EXPECT_TRUE(quiet.report.roots.empty());
    EXPECT_TRUE(quiet.report.issues.empty());
    // The same in the system prompt: an issue, a blocked node and a system root to it.
    auto system = library.analyze_texts("", "@nobody @off");
    EXPECT_EQ(codes(system.report), (std::vector<std::string> { "unknown-skill", "disabled-skill" }));
    EXPECT_EQ(system.report.issues[0].message, "Unknown skill `nobody`.");
    EXPECT_EQ(system.report.issues[1].message, "Skill `off` is disabled.");
    ASSERT_EQ(system.report.roots.size(), 2u);
    EXPECT_EQ(system.report.roots[0].channel, "system");
    EXPECT_EQ(system.report.roots[0].node_id, system.report.nodes[0].id);
    EXPECT_EQ(system.report.nodes[0].status, "blocked");
    EXPECT_EQ(system.report.issues[0].target_node_id, system.report.nodes[0].id);
}

TEST(SkillAnalysis, loads_a_skill_and_its_documents_once)
{
    Library library;
    // ignored.md is never written, so following the front matter link would raise an issue. The
    // two body links differ only in query and fragment and lead to one file: one document node,
    // named after the first spelling, but two edges.
    auto skill = library.add("pdf", "pdf/SKILL.md", "---\ndescription: [x](ignored.md)\n---\nSee [n](notes.md?x=1#top) and [again](notes.md).\n");
    library.folder.write("pdf/notes.md", "Notes.");
    auto analysis = library.analyze_texts("Use @pdf", "and @pdf");
    const auto& report = analysis.report;
    EXPECT_TRUE(report.issues.empty()) << write_report_json(report);
    ASSERT_EQ(report.roots.size(), 2u);
    // The system root comes first even though the user message is the earlier argument.
    EXPECT_EQ(report.roots[0].channel, "system");
    EXPECT_EQ(report.roots[1].channel, "user");
    EXPECT_EQ(report.roots[0].node_id, report.roots[1].node_id);
    ASSERT_EQ(report.nodes.size(), 2u);
    EXPECT_EQ(report.nodes[0].kind, "skill");
    EXPECT_EQ(report.nodes[0].path, skill.string());
    EXPECT_EQ(report.nodes[1].kind, "document");
    EXPECT_EQ(report.nodes[1].name, "notes.md?x=1#top");
    EXPECT_EQ(report.nodes[1].depth, 1u);
    ASSERT_EQ(report.edges.size(), 2u);
    EXPECT_EQ(report.edges[1].reference, "notes.md");
    ASSERT_EQ(analysis.loaded.size(), 2u);
    EXPECT_TRUE(analysis.loaded[1].system_reachable);
}

TEST(SkillAnalysis, refuses_links_it_cannot_follow)
{
    Library library;
    // Written above the folder so that the first link, whose %2e%2e decodes to two dots, is
    // refused for where it points and not as a missing file.
    library.folder.write("../outside.md", "outside");
    library.add("links", "links.md",
        "[a](%2e%2e/outside.md) [b](sub\\\\notes.md) [c](C:notes.md) [d](/etc/notes.md) [e](guide/) [f](data.json) "
        "![img](chart.png) [g](%zz.md) [h](missing.md)");
    auto report = library.analyze_texts("@links").report;
    // One code per link in text order: a leaves the folder, b to d are malformed, e, f and the
    // image are unsupported, g has a bad escape and h names no file.
    EXPECT_EQ(codes(report),
        (std::vector<std::string> { "outside-folder", "malformed-link", "malformed-link", "malformed-link",
            "unsupported-document", "unsupported-document", "unsupported-document", "malformed-link", "missing-file" }));
    EXPECT_EQ(report.issues[1].message, "Use forward slashes in local document links.");
    EXPECT_EQ(report.issues[2].message,
        "Local document links must be relative paths without a drive, control character or URI scheme.");
    EXPECT_EQ(report.issues[6].message,
        "Local image targets are not loaded as skill dependencies. Link a supported UTF-8 text document instead.");
    EXPECT_EQ(report.issues[7].message, "Malformed percent escape in document link.");
    EXPECT_EQ(report.issues[4].chain, (std::vector<std::string> { "@links", "guide/" }));
    // The unsupported target carries the joined path on its blocked node.
    bool joined = false;
    for (const auto& node : report.nodes)
        joined = joined || node.path == (library.folder.root() / "data.json").string();
    EXPECT_TRUE(joined);
}

TEST(SkillAnalysis, a_link_to_a_skill_file_is_that_skill_or_unavailable)
{
    Library library;
    // Both linked files exist. other/SKILL.md is registered and becomes a node under its listed
    // name, while stray/SKILL.md is not and ends as a blocked skill node.
    library.add("main", "main.md", "[o](other/SKILL.md) [s](stray/SKILL.md)");
    library.add("other-name", "other/SKILL.md", "---\ndescription: d\n---\nother body");
    library.folder.write("stray/SKILL.md", "stray");
    auto report = library.analyze_texts("@main").report;
    EXPECT_EQ(codes(report), std::vector<std::string> { "unavailable-skill" });
    ASSERT_GE(report.nodes.size(), 3u);
    EXPECT_EQ(report.nodes[1].kind, "skill");
    EXPECT_EQ(report.nodes[1].name, "other-name");
    EXPECT_EQ(report.nodes[2].kind, "skill");
    EXPECT_EQ(report.nodes[2].status, "blocked");
}

TEST(SkillAnalysis, records_cycles_during_the_walk_or_after_it)
{
    // The document links back to the skill that led to it. The closing link raises the issue and
    // still counts as the second edge.
    Library direct;
    direct.add("s", "s.md", "[d](docs/d.md)");
    direct.folder.write("docs/d.md", "[back](../s.md)");
    auto report = direct.analyze_texts("@s").report;
    const auto& cycle = only_issue(report);
    EXPECT_EQ(cycle.code, "cycle");
    EXPECT_EQ(cycle.target_node_id, report.nodes[0].id);
    EXPECT_EQ(cycle.source_node_id, report.nodes[1].id);
    EXPECT_EQ(report.edges.size(), 2u);

    Library crossed;
    // Documents below the folder's top: a Markdown file at the top would be a skill.
    crossed.add("r", "r.md", "[a](docs/a.md) [b](docs/b.md)");
    crossed.folder.write("docs/a.md", "[b](b.md)");
    crossed.folder.write("docs/b.md", "[a](a.md)");
    auto later = crossed.analyze_texts("@r").report;
    // The two documents link to each other, yet one cycle is reported. Its chain runs from
    // docs/a.md to b.md and back, so b is the source and a the target.
    const auto& found = only_issue(later);
    EXPECT_EQ(found.code, "cycle");
    EXPECT_EQ(found.chain, (std::vector<std::string> { "@r", "docs/a.md", "b.md", "a.md" }));
    EXPECT_EQ(found.target_node_id, later.nodes[1].id);
    EXPECT_EQ(found.source_node_id, later.nodes[2].id);
}

TEST(SkillAnalysis, holds_to_its_bounds)
{
    Library deep;
    // The skill is at depth 0 and d1 at depth 1, so d4 uses up the 4 hops and the link to d5 is
    // refused. d5 still gets a node, at depth 5, and the walk ends there.
    deep.add("d", "d.md", "[1](docs/d1.md)");
    for (int i = 1; i <= 5; ++i)
        deep.folder.write("docs/d" + std::to_string(i) + ".md", "[n](d" + std::to_string(i + 1) + ".md)");
    deep.folder.write("docs/d6.md", "end");
    auto depth = deep.analyze_texts("@d").report;
    EXPECT_EQ(only_issue(depth).code, "depth-limit");
    EXPECT_EQ(depth.issues[0].message, "Skill dependencies may use no more than 4 dependency hops from a direct root.");
    EXPECT_EQ(depth.nodes.back().depth, 5u);

    Library many;
    std::string links;
    for (int i = 0; i < 30; ++i) {
        links += "[l](docs/f" + std::to_string(i) + ".md) ";
        many.folder.write("docs/f" + std::to_string(i) + ".md", "x");
    }
    many.add("m", "m.md", links);
    auto files = many.analyze_texts("@m").report;
    // 7 issues for 30 documents leave 23 accepted, 24 files with the skill itself.
    EXPECT_EQ(files.issues.size(), 7u);
    EXPECT_EQ(files.issues[0].code, "file-limit");

    Library chars;
    chars.add("c", "c.md", std::string(119'990, 'a') + " [big](docs/big.md)");
    chars.folder.write("docs/big.md", std::string(100, 'b'));
    auto characters = chars.analyze_texts("@c").report;
    EXPECT_EQ(only_issue(characters).code, "character-limit");

    Library refs;
    std::string mentions;
    for (int i = 0; i < 140; ++i)
        mentions += "![i](i" + std::to_string(i) + ".png) ";
    refs.add("r", "r.md", mentions);
    auto references = refs.analyze_texts("@r").report;
    // Image targets raise issues of their own, so only this code is counted. Passing the limit is
    // reported once, not again for each further reference.
    std::size_t limit_issues = 0;
    for (const auto& issue : references.issues)
        limit_issues += issue.code == "reference-limit";
    EXPECT_EQ(limit_issues, 1u);
}

TEST(SkillAnalysis, previews_unsaved_text_of_a_known_skill)
{
    Library library;
    auto path = library.add("off", "off.md", "on disk", false);
    // The given text replaces the file's content. The skill is disabled, which is reported, yet
    // its text is loaded and it becomes a root without being mentioned.
    auto preview = analyze(AnalysisRequest { library.folder.root().string(), "", "", std::nullopt, library.skills, path.string(), "unsaved" });
    EXPECT_EQ(only_issue(preview.report).code, "disabled-skill");
    ASSERT_EQ(preview.loaded.size(), 1u);
    EXPECT_EQ(preview.loaded[0].text, "unsaved");
    ASSERT_EQ(preview.report.roots.size(), 1u);
    // Both "unsaved" and "on disk" have 7 characters, so it is the text check above that tells the
    // two sources apart.
    EXPECT_EQ(preview.report.nodes[0].character_count, 7u);

    // Two refusals follow: a path without text, then a path whose file exists but has no entry in
    // the skill list.
    auto half = analyze(AnalysisRequest { library.folder.root().string(), "", "", std::nullopt, library.skills, path.string(), std::nullopt });
    EXPECT_EQ(only_issue(half.report).message, "A preview requires both the known skill path and its content.");
    auto unknown = analyze(AnalysisRequest { library.folder.root().string(), "", "", std::nullopt, library.skills,
        library.folder.write("other.md", "x").string(), "x" });
    EXPECT_EQ(only_issue(unknown.report).message,
        "Preview content must belong to a known skill in the selected folder and be no larger than 1 MB.");
}

TEST(SkillAnalysis, reads_the_page_list_within_its_bounds)
{
    Library library;
    // These two names differ only in case, and @same matches both. Unlike an unknown name in a
    // user message, which is ignored, an ambiguous one is reported and keeps its root.
    library.add("same", "a.md", "a");
    library.add("Same", "b.md", "b");
    library.add("!!!", "c.md", "c");
    auto ambiguous = library.analyze_texts("@same").report;
    EXPECT_EQ(only_issue(ambiguous).code, "ambiguous-skill");
    EXPECT_EQ(ambiguous.roots.size(), 1u);

    // No text mentions a skill here, so the length of the list alone causes the issue.
    std::vector<SkillBridgeConfig> crowd(1'001, SkillBridgeConfig { "/x.md", "x", false });
    auto too_many = analyze(AnalysisRequest { library.folder.root().string(), "", "", std::nullopt, crowd, std::nullopt, std::nullopt });
    EXPECT_EQ(only_issue(too_many.report).code, "configuration-limit");
}

}
}
