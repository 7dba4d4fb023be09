/*
 * Checks how a Claude version text becomes a set of feature gates and how those gates are cached
 * per executable. refresh_claude_version_gates probes and stores an entry, while
 * claude_gate_passed and claude_version_verified answer from the cache, so a refresh has to come
 * first. An entry stops counting once the file at the path is replaced, and one without a usable
 * version holds off new probes for a while.
 */
#include "runtimes/common/claude_version_gates.hpp"

#include <gtest/gtest.h>

#include "runtime_fixture.hpp"
#include "runtimes/common/runtime_discovery.hpp"
#include "support/async_support.hpp"

namespace tavrin_vazi_lib {
namespace {

using tavrin_test::run_task;
using enum VersionGate;

struct GateCase {
    std::optional<std::string> version;
    // prompt snapshot, native sub-agents, native background, Haiku 5.5, model compaction
    std::array<VersionGate, 5> answers;
};

TEST(ClaudeVersionGates, each_gate_compares_the_first_word_with_its_threshold)
{
    const std::vector<GateCase> cases = {
        { "2.1.300 (Claude Zedi) extra words", { Supported, Supported, Unsupported, Supported, Supported } },
        { "v2.1.290", { Supported, Supported, Unsupported, Unsupported, Supported } },
        { "  2.1.257\n", { Supported, Unsupported, Unsupported, Unsupported, Unsupported } },
        { "2.1.257-beta.1", { Unsupported, Unsupported, Unsupported, Unsupported, Unsupported } },
        { "2.1.312+build.7", { Supported, Supported, Supported, Supported, Supported } },
        { "2.1.256", { Unsupported, Unsupported, Unsupported, Unsupported, Unsupported } },
        { "3.0.0", { Supported, Supported, Supported, Supported, Supported } },
        { "vv2.1.300", { Undecided, Undecided, Undecided, Undecided, Undecided } },
        { "Claude 2.1.300", { Undecided, Undecided, Undecided, Undecided, Undecided } },
        { "", { Undecided, Undecided, Undecided, Undecided, Undecided } },
        { std::nullopt, { Undecided, Undecided, Undecided, Undecided, Undecided } },
    };
    for (const auto& test : cases) {
        // Views the string inside the case, which outlives it; it stays empty for the case without
        // any version.
        std::optional<std::string_view> version;
        if (test.version)
            version = *test.version;
        auto gates = ClaudeVersionGates::from_version({}, {}, version);
        // The order must match the one given at GateCase::answers, since the arrays are compared
        // position by position.
        std::array<VersionGate, 5> got { gates.prompt_snapshot, gates.native_subagents, gates.native_background,
            gates.haiku55, gates.model_compaction };
        EXPECT_EQ(got, test.answers) << test.version.value_or("<none>");
    }
}

TEST(ClaudeVersionGates, a_determined_entry_is_reused_and_a_replaced_executable_is_probed_again)
{
    tavrin_test::RuntimeMachine machine;
    auto claude = tavrin_test::install_fake_runtime(machine.root.path() / "claude", "v2.1.290");
    ClaudeVersionGateCache cache;
    EXPECT_FALSE(run_task(claude_version_verified(cache, claude))); // nothing cached yet

    EXPECT_TRUE(run_task(refresh_claude_version_gates(cache, claude)));
    EXPECT_TRUE(run_task(claude_gate_passed(cache, claude, ClaudeGate::NativeSubagents)));
    EXPECT_FALSE(run_task(claude_gate_passed(cache, claude, ClaudeGate::NativeBackground)));
    // A determined entry is not enough to be verified: 2.1.290 leaves native_background and
    // haiku55 Unsupported. The same check passes for 2.1.320 below.
    EXPECT_FALSE(run_task(claude_version_verified(cache, claude)));

    // A new file in its place (new inode and size) with a newer version.
    auto replacement = machine.root.path() / "claude.new";
    tavrin_test::install_fake_runtime(replacement, std::nullopt);
    {
        // The inner scope closes the stream, so the added bytes are on file before the rename.
        std::ofstream grow(replacement, std::ios::app);
        grow << "\n# replaced\n";
    }
    std::filesystem::rename(replacement, claude);
    // The rename moves just the executable. Its version text lives in a separate file named after
    // the path, so it is written anew for the new program.
    tavrin_test::write_file(claude.string() + ".version", "2.1.320\n");
    // Until the next start refreshes, the entry belongs to the old file and gates fail.
    EXPECT_FALSE(run_task(claude_gate_passed(cache, claude, ClaudeGate::NativeSubagents)));
    EXPECT_TRUE(run_task(refresh_claude_version_gates(cache, claude)));
    EXPECT_TRUE(run_task(claude_version_verified(cache, claude)));
    EXPECT_TRUE(run_task(claude_gate_passed(cache, claude, ClaudeGate::NativeBackground)));
}

TEST(ClaudeVersionGates, an_undetermined_entry_blocks_probes_for_thirty_seconds)
{
    tavrin_test::RuntimeMachine machine;
    // --version fails at first.
    auto claude = tavrin_test::install_fake_runtime(machine.root.path() / "claude", std::nullopt);
    ClaudeVersionGateCache cache;
    EXPECT_FALSE(run_task(refresh_claude_version_gates(cache, claude)));
    // An Undecided gate fails just like an Unsupported one.
    EXPECT_FALSE(run_task(claude_gate_passed(cache, claude, ClaudeGate::ModelCompaction)));

    // The version text is now good, but the undetermined entry is still young: no probe.
    tavrin_test::write_file(claude.string() + ".version", "2.1.300\n");
    EXPECT_FALSE(run_task(refresh_claude_version_gates(cache, claude)));
    // The coroutine reaches cache through its closure, a temporary that lives until run_task
    // returns. The cache lock is released when the coroutine ends, before the next refresh needs
    // it.
    run_task([&]() -> boost::asio::awaitable<void> {
        auto held = co_await cache.lock();
        // The ASSERT macros use a plain return, which a coroutine does not allow, so the value is
        // tested again before it is used.
        EXPECT_TRUE(held->has_value() && (*held)->native_subagents == Undecided);
        if (held->has_value())
            (*held)->checked_at -= std::chrono::seconds(31);
    }());
    // Moved back by 31 seconds, the entry is past its thirty, so this refresh probes again and
    // reads 2.1.300.
    EXPECT_TRUE(run_task(refresh_claude_version_gates(cache, claude)));
    EXPECT_TRUE(run_task(claude_gate_passed(cache, claude, ClaudeGate::ModelCompaction)));
}

}
}
