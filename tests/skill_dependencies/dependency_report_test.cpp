/*
 * Checks the dependency report and its builder with no skill files on disk. Issues and blocked
 * nodes go in through ReportBuilder, whose public report is then read directly or turned into JSON
 * by write_report_json. The tests fix the caps on issues and nodes, the cleaning of texts and
 * paths, and the exact key order and omitted keys of the JSON.
 */
#include "skill_dependencies/dependency_report.hpp"

#include <gtest/gtest.h>

namespace tavrin_vazi_lib::skills::skill_dependencies {
namespace {

TEST(DependencyReport, an_empty_report_is_one_line_with_the_fixed_limits)
{
    EXPECT_EQ(write_report_json(DependencyReport {}),
        R"({"version":1,"limits":{"maxDepth":4,"maxSkills":8,"maxFiles":24,"maxCharacters":120000,"maxFileBytes":1048576},"roots":[],"nodes":[],"edges":[],"issues":[]})");
}

TEST(DependencyReport, caps_issues_with_one_diagnostic_limit)
{
    ReportBuilder builder;
    // Of the 300 issues 255 are kept, at indexes 0 to 254. The last slot, index 255, holds the
    // notice that the cap was reached.
    for (int i = 0; i < 300; ++i)
        builder.record_issue("unknown-skill", "x", { "@a" }, std::nullopt, "@a");
    ASSERT_EQ(builder.report.issues.size(), 256u);
    EXPECT_EQ(builder.report.issues[254].code, "unknown-skill");
    EXPECT_EQ(builder.report.issues[255].code, "diagnostic-limit");
    EXPECT_FALSE(builder.issue_just_recorded);
    // No issue was just recorded, so this node must not attach its id to the notice in the last
    // slot.
    builder.record_blocked_node("a", "skill", std::nullopt, 0, std::nullopt, "@a");
    EXPECT_FALSE(builder.report.issues[255].target_node_id);
}

TEST(DependencyReport, sanitises_texts_and_paths)
{
    EXPECT_EQ(sanitize_diagnostic_text(std::string(5000, 'a')).size(), 4096u);
    // The two-byte character would end at byte 4097. Cutting at 4096 would split it, so it is
    // dropped whole and 4095 bytes remain.
    EXPECT_EQ(sanitize_diagnostic_text(std::string(4095, 'a') + "\xC3\xA9").size(), 4095u);
    EXPECT_EQ(sanitize_diagnostic_text("a\tb\nc"), "a b c");
    EXPECT_EQ(display_path("/a/b.md"), "/a/b.md");
    EXPECT_FALSE(display_path("a/b.md"));
    EXPECT_FALSE(display_path("/a\nb.md"));
    EXPECT_FALSE(display_path("/" + std::string(4096, 'a')));

    ReportBuilder builder;
    // The root name is the first chain entry without its at signs, and a relative source path is
    // left out of the issue.
    builder.record_issue("cycle", "m", { "@@pdf", "docs/a.md" }, std::filesystem::path("relative"), std::nullopt);
    builder.record_issue("cycle", "m", {}, std::nullopt, std::nullopt);
    EXPECT_EQ(builder.report.issues[0].root_name, "pdf");
    EXPECT_FALSE(builder.report.issues[0].source_path);
    auto json = write_report_json(builder.report);
    EXPECT_NE(json.find(R"({"vazi":"cycle","message":"m","rootName":"pdf","chain":["@@pdf","docs/a.md"]})"), std::string::npos) << json;
    EXPECT_NE(json.find(R"({"vazi":"cycle","message":"m","chain":[]})"), std::string::npos) << json;
}

TEST(DependencyReport, blocked_nodes_are_distinct_reuse_paths_and_stop_past_192_nodes)
{
    ReportBuilder builder;
    auto first = builder.record_blocked_node("x", "document", std::nullopt, 1, "file:a", "x.png");
    auto second = builder.record_blocked_node("x", "document", std::nullopt, 1, "file:a", "x.png");
    EXPECT_NE(first, second);
    EXPECT_TRUE(first.starts_with("blocked:"));
    auto at_path = builder.record_blocked_node("g", "document", std::filesystem::path("/f/g.md"), 1, "file:a", "g.md");
    auto again = builder.record_blocked_node("g", "document", std::filesystem::path("/f/g.md"), 1, "file:b", "g.md");
    EXPECT_EQ(at_path, again);
    EXPECT_EQ(builder.report.nodes.size(), 3u);
    EXPECT_EQ(builder.report.edges.size(), 4u);
    // These calls name no source node and so add no edge, which is why the last edge checked below
    // still leads to the reused node.
    while (builder.report.nodes.size() < 193)
        builder.record_blocked_node("n", "skill", std::nullopt, 0, std::nullopt, "@n");
    auto beyond = builder.record_blocked_node("n", "skill", std::nullopt, 0, "file:a", "@n");
    EXPECT_EQ(builder.report.nodes.size(), 193u);
    EXPECT_EQ(builder.report.edges.back().to, again);
    EXPECT_TRUE(beyond.starts_with("blocked:"));
}

}
}
