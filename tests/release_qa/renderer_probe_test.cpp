/*
 * Runs the renderer's identity check through a table of inputs and compares its answer, its exit
 * request and the record it logs. All cases share one open profile, so the log is emptied before
 * each.
 */
#include "release_qa/renderer_probe.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "release_qa/qa_profile_fixture.hpp"
#include "release_qa/release_qa.hpp"

namespace tavrin_vazi_lib::release_qa {
namespace {

TEST(RendererProbe, answers_and_records)
{
    tavrin_test::QaProfileFolder folder;
    auto opened = open_profile(folder.root());
    ASSERT_TRUE(opened) << opened.error();
    const ReleaseQaProfile& profile = **opened;
    const std::string id = tavrin_test::qa_profile_id;
    const std::string other = "5a0e2b7c-1d3f-4e5a-9b8c-7d6e5f4a3b2c";
    using Text = std::optional<std::string>;

    struct Case {
        const ReleaseQaProfile* profile;
        std::string label;
        std::string profile_id;
        Text previous;
        Text error;
        std::string answer;   // "" for null
        bool exit_requested;
        std::string record;   // the details written, "" for none
    };
    // A wrong id or label is refused without a record. With both right, a previous identity that
    // is absent or the same passes; a different one, or a storage error, is recorded and asks for
    // exit.
    const std::vector<Case> cases {
        { nullptr, "main", id, {}, {}, "Release QA is not active", false, "" },
        { &profile, "main", other, {}, {}, "QA renderer identity mismatch", false, "" },
        { &profile, "settings", id, {}, {}, "QA renderer identity mismatch", false, "" },
        { &profile, "main", id, {}, {}, "", false, R"({"current":")" + id + R"(","previous":null})" },
        { &profile, "main", id, id, {}, "", false, R"({"current":")" + id + R"(","previous":")" + id + "\"}" },
        { &profile, "main", id, other, {}, "QA WebView storage is unavailable or contains another profile", true,
            R"({"error":null,"foreignIdentity":true})" },
        { &profile, "main", id, {}, "SecurityError: denied", "QA WebView storage is unavailable or contains another profile",
            true, R"({"error":"SecurityError: denied","foreignIdentity":false})" },
    };
    for (const auto& c : cases) {
        // The profile keeps its log open meanwhile, so the next record starts at offset 0 only
        // because the log appends.
        std::filesystem::resize_file(folder.root() / "events.jsonl", 0);
        auto outcome = check_renderer_probe(c.profile, c.label, c.profile_id, c.previous, c.error);
        EXPECT_EQ(outcome.answer ? "" : outcome.answer.error(), c.answer) << c.label << c.profile_id;
        EXPECT_EQ(outcome.exit_requested, c.exit_requested) << c.answer;
        std::string log = tavrin_test::read_file(folder.root() / "events.jsonl");
        if (c.record.empty()) {
            EXPECT_EQ(log, "") << c.answer;
            continue;
        }
        // Parses the whole log, so a second record would make this throw.
        auto record = nlohmann::json::parse(log);
        EXPECT_EQ(record["kind"], c.exit_requested ? "renderer-storage-failed" : "renderer-storage");
        // dump() sorts keys and adds no spaces, so the expected text must be written that way.
        EXPECT_EQ(record["details"].dump(), c.record);
    }
}

}
}
