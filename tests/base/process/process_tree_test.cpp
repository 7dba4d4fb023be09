/*
 * Checks killing a process with its group, reading a process's parent and start time, confirming
 * that a recorded id still names our own child, and making random hex tokens. The process tests
 * start a small sleeper program, either leading its own group or inside the test's group, and read
 * its first line before acting, wherever they depend on it being up. wait_for_signal() then reaps
 * the child and gives the signal that ended it, or 0 after a normal exit.
 */
#include "base/process/process_tree.hpp"

#include <csignal>
#include <ctime>
#include <limits>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/random_token.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib {
namespace {

using tavrin_test::ChildProcess;

const std::string sleeper = std::string(TAVRIN_FAKES_DIR) + "/fake_sleeper";

TEST(KillProcessTree, refuses_init_and_ids_of_zero_or_less_without_signalling_anything)
{
    // kill() would read these as "our own group" (0) or "every process we may signal" (-1,
    // and 1 through its group): a child of ours in each kind of group must outlive them.
    auto own_group = ChildProcess::start(sleeper, {}, ChildProcess::Group::OwnGroup);
    auto our_group = ChildProcess::start(sleeper, {}, ChildProcess::Group::Inherit);
    ASSERT_EQ(own_group.read_line(), "ready");
    ASSERT_EQ(our_group.read_line(), "ready");
    // A group is signalled through the negated id, and negating the smallest 32-bit value
    // overflows, so the refusal has to come before any such arithmetic.
    for (int pid : { 1, 0, -1, -12345, std::numeric_limits<std::int32_t>::min() }) {
        auto result = kill_process_tree(pid);
        ASSERT_FALSE(result) << pid;
        EXPECT_EQ(result.error(), "Could not signal the provider process: invalid process id.");
    }
    EXPECT_TRUE(tavrin_test::process_alive(own_group.pid()));
    EXPECT_TRUE(tavrin_test::process_alive(our_group.pid()));
}

TEST(KillProcessTree, kills_a_group_leader_through_its_group)
{
    auto child = ChildProcess::start(sleeper, {}, ChildProcess::Group::OwnGroup);
    ASSERT_EQ(child.read_line(), "ready");
    EXPECT_TRUE(kill_process_tree(child.pid()));
    EXPECT_EQ(child.wait_for_signal(), SIGKILL);
}

TEST(KillProcessTree, reaches_the_rest_of_a_group_whose_leader_exited)
{
    auto child = ChildProcess::start(sleeper, { "fork-then-exit" }, ChildProcess::Group::OwnGroup);
    // In this mode the first line is the grandchild's id; std::stoi throws if it is not a number.
    int grandchild = std::stoi(child.read_line());
    int leader = child.pid();
    EXPECT_EQ(child.wait_for_signal(), 0); // the leader exits by itself and is reaped
    ASSERT_TRUE(tavrin_test::process_alive(grandchild));
    // The leader's id no longer names a process, but it still names the group as long as one
    // member lives, and the system does not hand it out again until then.
    EXPECT_TRUE(kill_process_tree(leader));
    // The grandchild was re-parented (to init or a subreaper); wait until it is gone.
    for (int i = 0; i < 200 && tavrin_test::process_alive(grandchild); ++i)
        usleep(10'000);
    EXPECT_FALSE(tavrin_test::process_alive(grandchild));
}

TEST(KillProcessTree, falls_back_to_the_process_when_it_leads_no_group)
{
    // Started in the test's own group: there is no group with the child's id.
    auto child = ChildProcess::start(sleeper, {}, ChildProcess::Group::Inherit);
    ASSERT_EQ(child.read_line(), "ready");
    // Makes sure the case is the intended one: a signal to a group with this id finds nobody,
    // which leaves only the process itself.
    ASSERT_NE(getpgid(child.pid()), child.pid());
    EXPECT_TRUE(kill_process_tree(child.pid()));
    EXPECT_EQ(child.wait_for_signal(), SIGKILL);
}

TEST(KillProcessTree, reports_when_neither_signal_can_be_delivered)
{
    auto child = ChildProcess::start(sleeper, {}, ChildProcess::Group::OwnGroup);
    // Kept in a local because the id is still needed after the child has been reaped.
    int pid = child.pid();
    kill(pid, SIGKILL);
    child.wait_for_signal(); // reaped: the id names nothing now (until reused)
    auto result = kill_process_tree(pid);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Could not confirm the provider process tree was killed.");
}

TEST(ProcessIdentity, reads_parent_and_start_time_of_a_live_child)
{
    auto child = ChildProcess::start(sleeper, {}, ChildProcess::Group::OwnGroup);
    ASSERT_EQ(child.read_line(), "ready");
    auto identity = process_identity(static_cast<std::uint32_t>(child.pid()));
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->parent, static_cast<std::uint32_t>(getpid()));
    // Start times are in seconds since the epoch, like std::time(). With now at 1000, values from
    // 940 to 1001 pass. The 60 is added on the left instead of being subtracted on the right,
    // which keeps the unsigned arithmetic from wrapping.
    auto now = static_cast<std::uint64_t>(std::time(nullptr));
    EXPECT_LE(identity->start_time, now + 1);
    EXPECT_GE(identity->start_time + 60, now);
    // Asking twice answers the same identity.
    EXPECT_EQ(process_identity(static_cast<std::uint32_t>(child.pid())), identity);
}

TEST(ProcessIdentity, absent_for_ids_that_name_nothing)
{
    EXPECT_FALSE(process_identity(0));
    // This is above the largest signed 32-bit id; narrowed without a check it would become
    // -294967296, a negative id.
    EXPECT_FALSE(process_identity(4'000'000'000u));
    auto init = process_identity(1);
    ASSERT_TRUE(init);
    EXPECT_FALSE(init->parent); // pid 1 has no parent in the table
}

TEST(ConfirmedChild, signals_only_the_same_child_of_this_process)
{
    auto child = ChildProcess::start(sleeper, {}, ChildProcess::Group::OwnGroup);
    ASSERT_EQ(child.read_line(), "ready");
    auto pid = static_cast<std::uint32_t>(child.pid());
    auto start = process_identity(pid)->start_time;
    // A start time of 0 has a meaning of its own in the cases below, so the real one must differ
    // from it.
    ASSERT_GT(start, 0u);

    struct Case {
        std::uint64_t recorded;
        bool confirmed;
    };
    // A recorded time of 0 leaves parentage as the only test. Five seconds off in either direction
    // means that another process now has the id, so it is not confirmed.
    for (auto c : { Case { start, true }, Case { 0, true }, Case { start + 5, false }, Case { start - 5, false } })
        EXPECT_EQ(is_confirmed_child(pid, c.recorded), c.confirmed) << c.recorded;

    // Not our child: never confirmed, whatever the start time.
    EXPECT_FALSE(is_confirmed_child(1, 0));
    EXPECT_FALSE(is_confirmed_child(static_cast<std::uint32_t>(getppid()), 0));
}

TEST(ConfirmedChild, a_reparented_grandchild_is_not_confirmed)
{
    auto child = ChildProcess::start(sleeper, { "fork-then-exit" }, ChildProcess::Group::OwnGroup);
    int grandchild = std::stoi(child.read_line());
    child.wait_for_signal();
    // With 0 as the recorded time only the parent can rule the process out: it was started by our
    // child, not by us.
    EXPECT_FALSE(is_confirmed_child(static_cast<std::uint32_t>(grandchild), 0));
    // Nothing else here ends the grandchild, so it is killed to keep it from outliving the test.
    kill(grandchild, SIGKILL);
}

TEST(RandomHexToken, is_64_lower_case_hex_characters_and_fresh_each_time)
{
    auto first = random_hex_token();
    auto second = random_hex_token();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // Two digits a byte, so 64 characters stand for 32 random bytes.
    EXPECT_EQ(first->size(), 64u);
    EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*first, *second);
}

TEST(RandomHexToken, writes_each_byte_as_two_digits)
{
    // The values cover a leading zero (0a), a zero byte that must not end the text, a byte with
    // its high bit set and a trailing zero (10).
    const unsigned char bytes[] = { 0x0a, 0x00, 0xff, 0x10 };
    EXPECT_EQ(hex_lower(bytes, sizeof bytes), "0a00ff10");
}

}
}
