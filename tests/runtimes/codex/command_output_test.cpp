/*
 * Checks how CommandOutputBuffers collects output per process between takes. Bytes go in through
 * add, which reports how many now wait and whether they arrived at an empty buffer; take hands
 * them over and leaves that process with nothing. Two limits bound the memory: bytes per process,
 * cut from the front, and the number of processes, where the one fed longest ago is dropped.
 */
#include <gtest/gtest.h>

#include "runtimes/codex/command_output.hpp"

namespace tavrin_vazi_lib::command_output_test {
namespace {

std::string text_of(const std::vector<std::uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

TEST(CommandOutputBuffers, output_waits_per_process_until_taken_once)
{
    CommandOutputBuffers buffers;
    EXPECT_EQ(buffers.add("p1", "he").waiting, 2u);
    EXPECT_EQ(buffers.add("p2", "other").waiting, 5u);
    EXPECT_EQ(buffers.add("p1", "llo").waiting, 5u);
    EXPECT_EQ(text_of(buffers.take("p1")), "hello");
    EXPECT_TRUE(buffers.take("p1").empty()) << "taken output is gone";
    EXPECT_EQ(buffers.waiting("p2"), 5u);
    EXPECT_TRUE(buffers.take("unknown").empty());
    EXPECT_EQ(buffers.add("p1", "again").waiting, 5u) << "a take starts the process afresh";
}

TEST(CommandOutputBuffers, only_output_added_to_nothing_waiting_is_news)
{
    // The page is told once per take: output added while some waits untaken goes with it.
    CommandOutputBuffers buffers;
    EXPECT_TRUE(buffers.add("p1", "a").first);
    EXPECT_FALSE(buffers.add("p1", "b").first);
    EXPECT_TRUE(buffers.add("p2", "x").first) << "each process on its own";
    EXPECT_EQ(text_of(buffers.take("p1")), "ab");
    EXPECT_TRUE(buffers.add("p1", "c").first) << "after a take, news again";
    // The waiting "c" plus limit + 1 bytes make limit + 2, so two bytes go from the front. The
    // buffer is not empty before or after the cut, which is why first stays false.
    EXPECT_FALSE(buffers.add("p1", std::string(CommandOutputBuffers::byte_limit + 1, 'd')).first)
        << "a cut keeps output waiting: the news sent still covers it";
    EXPECT_EQ(buffers.take("p1").size(), CommandOutputBuffers::byte_limit);
    // p2 was last fed before this loop, so process_limit newer names push it out together with its
    // untaken "x".
    for (std::size_t at = 0; at < CommandOutputBuffers::process_limit; ++at)
        buffers.add("other" + std::to_string(at), "y");
    EXPECT_TRUE(buffers.add("p2", "z").first) << "a process pushed out starts afresh";
}

TEST(CommandOutputBuffers, too_much_output_is_cut_from_the_front_at_a_character_start)
{
    constexpr auto limit = CommandOutputBuffers::byte_limit;
    // "é" is two bytes: a cut that falls between them drops the second too.
    struct Case {
        const char* name;
        std::string first;
        std::string second;
        std::string kept_start;
        std::size_t kept_size;
    };
    // 0xA9 is a UTF-8 continuation byte and cannot start a character. In the third case the total
    // is 2 + (limit - 2) + 1 = limit + 1; cutting one byte leaves 0xA9 in front, so it goes too
    // and limit - 1 remain.
    const std::string accent = "\xC3\xA9";
    const std::vector<Case> cases = {
        { "at the limit nothing goes", std::string(limit - 1, 'a'), "b", "a", limit },
        { "one byte over cuts one byte", "x" + std::string(limit - 1, 'a'), "b", "a", limit },
        { "a cut inside a character drops its rest", accent + std::string(limit - 2, 'a'), "b", "a", limit - 1 },
        { "one piece over the limit keeps its end", "", std::string(limit, 'a') + "b", "a", limit },
        { "one piece over the limit cut inside a character", "", "x" + accent + std::string(limit - 1, 'a'), "a", limit - 1 },
    };
    for (const auto& entry : cases) {
        CommandOutputBuffers buffers;
        // With an empty first piece the second arrives at an empty buffer, so the cut is also
        // tested within a single add.
        if (!entry.first.empty())
            buffers.add("p", entry.first);
        EXPECT_EQ(buffers.add("p", entry.second).waiting, entry.kept_size) << entry.name;
        auto kept = text_of(buffers.take("p"));
        EXPECT_EQ(kept.size(), entry.kept_size) << entry.name;
        EXPECT_EQ(kept.substr(0, 1), entry.kept_start) << entry.name;
        EXPECT_EQ(kept.back(), entry.second.back()) << entry.name;
    }
}

TEST(CommandOutputBuffers, the_least_recently_fed_process_goes_beyond_the_limit)
{
    CommandOutputBuffers buffers;
    for (std::size_t at = 0; at < CommandOutputBuffers::process_limit; ++at)
        buffers.add("p" + std::to_string(at), "x");
    // Feeding p0 again makes p1 the oldest, so the next new name evicts p1 although p0 was added
    // first.
    buffers.add("p0", "y");
    buffers.add("new", "z");
    EXPECT_EQ(text_of(buffers.take("p0")), "xy") << "fed again, it stays";
    EXPECT_EQ(buffers.waiting("p1"), 0u) << "the oldest goes";
    EXPECT_EQ(text_of(buffers.take("new")), "z");
    // One newcomer costs one process: p2, next in line after p1, still has its byte.
    EXPECT_EQ(buffers.waiting("p2"), 1u);
}

}
}
