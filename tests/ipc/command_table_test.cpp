/*
 * Pins down the command table: its size, the uniqueness and length limits of its names, exact
 * lookup, and which commands are direct. The kind stored here decides whether the registry accepts
 * a command as direct or as a task, so a change to the table should be matched by a deliberate
 * change to these numbers and lists.
 */
#include "ipc/command_table.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace tavrin_vazi_lib {
namespace {

TEST(CommandTable, holds_189_unique_names_fourteen_of_them_direct)
{
    auto table = command_table();
    ASSERT_EQ(table.size(), 189u);
    std::set<std::string_view> names;
    int direct = 0;
    for (const auto& entry : table) {
        // The set drops repeated names, so its size equals the table's only if every name is
        // unique.
        names.insert(entry.name);
        // Both length constants must enclose every name in the table; a new name outside them
        // needs the constants changed as well.
        EXPECT_GE(entry.name.size(), shortest_command_name) << entry.name;
        EXPECT_LE(entry.name.size(), longest_command_name) << entry.name;
        if (entry.kind == CommandKind::Direct)
            ++direct;
    }
    EXPECT_EQ(names.size(), 189u);
    EXPECT_EQ(direct, 14);
}

TEST(CommandTable, lookup_is_exact_byte_for_byte)
{
    struct Case {
        std::string name;
        bool found;
    };
    // The explicit length of 11 keeps the zero byte after the 10 characters of state_read. Without
    // it the string would end at the zero and match the real command.
    const Case cases[] = {
        { "codex_rpc", true },                                  // shortest, 9 bytes
        { "transcription_copy_openrouter_account_key", true },  // longest, 41 bytes
        { "state_read", true },
        { "codex_rp", false },                                  // 8 bytes
        { "transcription_copy_openrouter_account_keys", false }, // 42 bytes
        { "state_reaD", false },
        { "State_read", false },
        { "state_read ", false },
        { " state_read", false },
        { "state_rea", false },
        { std::string("state_read\0", 11), false },
        { "state_read\xff", false },
        { "plugin:event|listen", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(find_command(c.name).has_value(), c.found) << c.name;
}

TEST(CommandTable, direct_commands_are_the_fourteen_main_thread_ones)
{
    const std::set<std::string_view> expected {
        "startup_ready", "startup_failed", "transcription_live_append", "claude_login_cancel",
        "close_guard_claim", "close_guard_finish", "reserve_runtime_restart", "release_runtime_restart",
        "transcription_cancel", "transcription_request_id", "release_qa_renderer_probe",
        "local_skills_mention_names", "tray_configure", "tray_status",
    };
    std::set<std::string_view> direct;
    for (const auto& entry : command_table()) {
        if (entry.kind == CommandKind::Direct)
            direct.insert(entry.name);
    }
    // Comparing whole sets catches a swap that the count of 14 alone would miss, such as one
    // command turning direct while another turns into a task.
    EXPECT_EQ(direct, expected);
}

}
}
