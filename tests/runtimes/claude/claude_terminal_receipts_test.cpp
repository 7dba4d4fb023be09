/*
 * Checks the store that keeps the last terminal message of a turn until it is removed. Receipts
 * are keyed by thread and turn, a later one replaces an earlier one, and reading leaves it in
 * place. Count and total size are both bounded, and the oldest entries give way.
 */
#include "runtimes/claude/claude_terminal_receipts.hpp"

#include <gtest/gtest.h>

namespace tavrin_vazi_lib {
namespace {

using json = nlohmann::json;

TEST(ClaudeTerminalReceipts, a_turn_keeps_one_receipt_until_it_is_acknowledged)
{
    ClaudeTerminalReceipts receipts;
    record_claude_terminal_receipt(receipts, "thread", "turn", json { { "type", "brenvolt_exit" } });
    record_claude_terminal_receipt(receipts, "thread", "turn", json { { "type", "result" } });
    EXPECT_EQ(receipts.count(), 1u);
    EXPECT_EQ(receipts.get("thread", "turn"), (json { { "type", "result" } }));
    EXPECT_EQ(receipts.get("thread", "turn"), (json { { "type", "result" } })); // reading does not take it
    EXPECT_EQ(receipts.total_bytes(), std::string(R"({"type":"result"})").size());
    EXPECT_FALSE(receipts.get("thread", "Turn"));

    receipts.remove("thread", "unknown");
    EXPECT_EQ(receipts.count(), 1u);
    receipts.remove("thread", "turn");
    EXPECT_FALSE(receipts.get("thread", "turn"));
    EXPECT_EQ(receipts.total_bytes(), 0u);
}

TEST(ClaudeTerminalReceipts, the_oldest_go_first_when_count_or_size_is_exceeded)
{
    ClaudeTerminalReceipts receipts;
    // One more than the bound of 32: recording turn 32 pushes out turn 0, and turns 1 to 32 stay.
    for (int turn = 0; turn < 33; ++turn)
        record_claude_terminal_receipt(receipts, "thread", std::to_string(turn), json(turn));
    EXPECT_EQ(receipts.count(), 32u);
    EXPECT_FALSE(receipts.get("thread", "0"));
    EXPECT_TRUE(receipts.get("thread", "1"));
    EXPECT_TRUE(receipts.get("thread", "32"));

    // One receipt over the byte bound evicts every older one but stays itself.
    std::string large(ClaudeTerminalReceipts::max_bytes, 'x');
    record_claude_terminal_receipt(receipts, "thread", "large", json(large));
    EXPECT_EQ(receipts.count(), 1u);
    EXPECT_TRUE(receipts.get("thread", "large"));
    // Sizes are those of the serialized JSON, so the string's two quotes count.
    EXPECT_EQ(receipts.total_bytes(), large.size() + 2);
}

}
}
