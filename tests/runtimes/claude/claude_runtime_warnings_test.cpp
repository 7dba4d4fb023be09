/*
 * Checks how the text of a Claude Zedi version becomes feature gates, and how those gates become
 * the warning for an installed runtime. The first test passes each text to five gate functions and
 * compares the five answers as one row. The second compares joined warnings with the constants
 * below. Both keep a version that is known to be too old apart from one that cannot be read,
 * because the two lead to different sentences.
 */
#include "runtimes/claude/claude_runtime_warnings.hpp"

#include <array>

#include <gtest/gtest.h>

namespace tavrin_vazi_lib {
namespace {

constexpr auto gate_yes = VersionGate::Supported;
constexpr auto gate_no = VersionGate::Unsupported;
constexpr auto gate_unknown = VersionGate::Undecided;

const std::string warning_unverifiable = "Tavrin Zedi could not verify this Claude Zedi version. Updated system instructions "
                                 "in resumed conversations may not apply; recheck or update the Claude Zedi runtime.";
const std::string warning_wrap_up_unknown = "Included wrap-up support could not be verified; it requires Claude Zedi 2.1.277 "
                                    "or newer. Recheck or update Claude Zedi in Updates.";
const std::string warning_wrap_up_missing = "Included wrap-up support requires Claude Zedi 2.1.277 or newer. Update Claude "
                                    "Zedi in Updates; normal Claude conversations remain available.";

TEST(ClaudeVersionGates, read_the_first_word_of_the_version_text)
{
    struct Case {
        std::optional<std::string> version;
        // Prompt snapshot, native sub-agents, model compaction, Haiku 5.5, native background.
        std::array<VersionGate, 5> expected;
    };
    // The rows bracket the gates: 2.1.266 passes just the first, 2.1.288 the first three, 2.1.300
    // all but native background, 2.1.312 all five. In semantic versioning a pre-release sorts
    // below its release and build metadata does not count, so 2.1.257-beta.1 fails the first gate
    // while 2.1.257+build.7 passes it. One leading v is accepted, two are not.
    const Case cases[] = {
        { "2.1.300 (Claude Code) extra words", { gate_yes, gate_yes, gate_yes, gate_yes, gate_no } },
        { "v2.1.312", { gate_yes, gate_yes, gate_yes, gate_yes, gate_yes } },
        { "2.1", { gate_unknown, gate_unknown, gate_unknown, gate_unknown, gate_unknown } },
        { "", { gate_unknown, gate_unknown, gate_unknown, gate_unknown, gate_unknown } },
        { std::nullopt, { gate_unknown, gate_unknown, gate_unknown, gate_unknown, gate_unknown } },
        { "   ", { gate_unknown, gate_unknown, gate_unknown, gate_unknown, gate_unknown } },
        { "vv2.1.312", { gate_unknown, gate_unknown, gate_unknown, gate_unknown, gate_unknown } },
        { "2.1.257-beta.1", { gate_no, gate_no, gate_no, gate_no, gate_no } },
        { "2.1.257+build.7", { gate_yes, gate_no, gate_no, gate_no, gate_no } },
        { "2.1.266", { gate_yes, gate_no, gate_no, gate_no, gate_no } },
        { "2.1.288", { gate_yes, gate_yes, gate_yes, gate_no, gate_no } },
        { "3.0.0", { gate_yes, gate_yes, gate_yes, gate_yes, gate_yes } },
        { "1.9.999", { gate_no, gate_no, gate_no, gate_no, gate_no } },
    };
    for (const auto& c : cases) {
        // The view borrows from the row, which outlives the calls. It stays empty for a missing
        // version, so absent and blank texts are separate inputs.
        std::optional<std::string_view> text;
        if (c.version)
            text = *c.version;
        std::array<VersionGate, 5> got { claude_prompt_snapshot_version_support(text),
            claude_native_subagent_version_support(text), claude_model_compaction_version_support(text),
            claude_haiku55_version_support(text), claude_native_background_version_support(text) };
        EXPECT_EQ(got, c.expected) << c.version.value_or("(none)");
    }
}

TEST(ClaudeRuntimeWarnings, name_what_the_installed_version_lacks_after_the_given_warning)
{
    EXPECT_EQ(claude_runtime_warnings("2.1.250", std::nullopt), warning_wrap_up_missing)
        << "an old version is known, so it is not called unverifiable";
    // With no version, both unverifiable sentences follow the given warning, joined by single
    // spaces.
    EXPECT_EQ(claude_runtime_warnings(std::nullopt, "W."), "W. " + warning_unverifiable + " " + warning_wrap_up_unknown);
    EXPECT_EQ(claude_runtime_warnings("2.1.277 (Claude Zedi)", std::nullopt), std::nullopt);
    EXPECT_EQ(claude_runtime_warnings("2.1.300", "W."), "W.");
    EXPECT_EQ(claude_runtime_warnings("2.1.260", "W."), "W. " + warning_wrap_up_missing);
}

}
}
