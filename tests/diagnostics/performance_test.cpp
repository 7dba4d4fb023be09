/*
 * Tests how process memory is summed over the application's process tree and how a sample is
 * cached. A hand-made table gives exact totals, the real process table gets only lower bounds, and
 * a counting sampler shows when the cache asks for fresh data. The last test reads the same
 * figures through the command.
 */
#include "diagnostics/performance.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "persistence/store_fixture.hpp"

namespace tavrin_vazi_lib {
namespace {

TEST(ProcessMemory, summary_follows_the_tree_from_the_own_process)
{
    std::vector<ProcessSample> table = {
        { 1, std::nullopt, 100, 10 },
        { 10, 1, 1'000, 50 },   // the application
        { 11, 10, 200, 60 },    // its child
        { 12, 11, 30, 70 },     // a grandchild
        { 13, 10, 4'000, 40 },  // "child" that started before its parent: a reused pid
        { 14, 13, 5, 80 },      // only reachable through the reused pid
        { 15, 10, 7, 0 },       // unknown start time counts
        { 20, 1, 9'999, 55 },   // an App Server the application did not start
    };
    // Processes 10, 11, 12 and 15 count: 1000 + 200 + 30 + 7 = 1237. Process 13 started at 40,
    // before its parent's 50, so it is dropped, and 14 goes with it.
    auto summary = summarize_process_memory(table, 10, 11);
    EXPECT_EQ(summary.host_resident_bytes, 1'000u);
    EXPECT_EQ(summary.managed_process_count, 4u);
    EXPECT_EQ(summary.managed_process_tree_resident_bytes, 1'237u);
    EXPECT_EQ(summary.app_server_resident_bytes, 200u);
    EXPECT_FALSE(summary.cached);

    // Process 20 is in the table but not under 10, so its memory is not reported as the App
    // Server's.
    EXPECT_EQ(summarize_process_memory(table, 10, 20).app_server_resident_bytes, std::nullopt);
    // Without the root process there are no sizes to give, which is kept distinct from zero; only
    // the count becomes 0.
    auto absent = summarize_process_memory(table, 99, 11);
    EXPECT_EQ(absent.host_resident_bytes, std::nullopt);
    EXPECT_EQ(absent.managed_process_tree_resident_bytes, std::nullopt);
    EXPECT_EQ(absent.managed_process_count, 0u);
    EXPECT_EQ(absent.app_server_resident_bytes, std::nullopt);
}

TEST(ProcessMemory, the_real_table_lists_this_process)
{
    auto snapshot = sample_process_table(std::nullopt);
    ASSERT_TRUE(snapshot.host_resident_bytes);
    EXPECT_GT(*snapshot.host_resident_bytes, 0u);
    EXPECT_GE(snapshot.managed_process_count, 1u);
}

TEST(ProcessMemory, a_sample_is_reused_for_the_same_app_server_only)
{
    PerformanceSample slot;
    int samples = 0;
    // Stores the call number in managed_process_count, so a result tells which sampling produced
    // it. The second result below still carries 1.
    auto sample = [&](std::optional<std::uint32_t>) {
        ++samples;
        ProcessMemorySnapshot snapshot;
        snapshot.managed_process_count = static_cast<std::uint64_t>(samples);
        return snapshot;
    };
    auto first = cached_process_memory(slot, std::nullopt, sample);
    auto second = cached_process_memory(slot, std::nullopt, sample);
    EXPECT_FALSE(first.cached);
    EXPECT_TRUE(second.cached);
    EXPECT_LE(second.sampled_age_ms, 5'000u);
    EXPECT_EQ(second.managed_process_count, 1u);
    // The slot keeps one sample for one App Server: 42 replaces the earlier one, so going back to
    // no App Server samples again.
    EXPECT_FALSE(cached_process_memory(slot, 42, sample).cached);
    EXPECT_TRUE(cached_process_memory(slot, 42, sample).cached);
    EXPECT_FALSE(cached_process_memory(slot, std::nullopt, sample).cached);
    // An old sample is taken again.
    slot.last->at -= std::chrono::seconds(6);
    EXPECT_FALSE(cached_process_memory(slot, std::nullopt, sample).cached);
    // The four samplings are the first call, the change to 42, the change back, and the one after
    // the sample was aged by six seconds, past the five second limit.
    EXPECT_EQ(samples, 4);
}

class PerformanceCommandTest : public persistence::testing::StoreTest { };

TEST_F(PerformanceCommandTest, snapshot_command_answers_the_six_keys)
{
    auto first = ok("performance_snapshot");
    auto second = ok("performance_snapshot");
    for (const char* key : { "hostResidentBytes", "managedProcessTreeResidentBytes", "managedProcessCount", "appServerResidentBytes", "sampledAgeMs", "cached" })
        EXPECT_TRUE(first.contains(key)) << key;
    EXPECT_EQ(first["cached"], false);
    EXPECT_EQ(second["cached"], true);
    // Equal sizes follow from reuse; two separate samplings could differ.
    EXPECT_EQ(second["hostResidentBytes"], first["hostResidentBytes"]);
    // With no App Server the key is still present, holding null.
    EXPECT_EQ(first["appServerResidentBytes"], nullptr);
}

}
}
