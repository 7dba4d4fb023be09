/*
 * Checks that kill_group_tree() ends a group leader together with its descendants, leaves other
 * groups alone and refuses ids that cannot name a group to kill. The leader's first line lists the
 * ids below it, so reading it both supplies the ids and shows that the tree is up before the kill.
 * The leader is then waited for as a child, while its descendants can only be polled through
 * gone_within().
 */
#include "base/process/process_sweep.hpp"

#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tavrin_vazi_lib::process {
namespace process_sweep_test {

using tavrin_test::ChildProcess;
using namespace std::chrono_literals;

const std::string sweep_sleeper = std::string(TAVRIN_FAKES_DIR) + "/fake_sleeper";

// Looks at the process before the clock, so one that is already gone counts as gone even when the
// limit has passed.
bool gone_within(int pid, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (tavrin_test::process_alive(pid)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct TreeCase {
    const char* name;
    const char* mode;
};

// GoogleTest puts this into the test's name, so the names must be unique and use only letters,
// digits and underscores.
std::string tree_case_name(const ::testing::TestParamInfo<TreeCase>& param_info)
{
    return param_info.param.name;
}

class KillGroupTree : public ::testing::TestWithParam<TreeCase> { };

// The group's own members are killed with the group; a session of its own under the leader
// is found through the parent links; an unrelated group of ours is left alone.
TEST_P(KillGroupTree, kills_the_leader_and_everything_it_started)
{
    auto bystander = ChildProcess::start(sweep_sleeper, {}, ChildProcess::Group::OwnGroup);
    ASSERT_EQ(bystander.read_line(), "ready");
    auto leader = ChildProcess::start(sweep_sleeper, { GetParam().mode }, ChildProcess::Group::OwnGroup);
    std::vector<int> below;
    // A line such as "412 413" gives two ids. Reading stops at the first word that is no number,
    // so "ready" would give none and fail the check below.
    std::istringstream ids(leader.read_line());
    for (int id = 0; ids >> id;)
        below.push_back(id);
    ASSERT_FALSE(below.empty());
    for (int id : below)
        ASSERT_TRUE(tavrin_test::process_alive(id)) << id;

    EXPECT_TRUE(kill_group_tree(leader.pid()));

    EXPECT_EQ(leader.wait_for_signal(), SIGKILL);
    for (int id : below)
        EXPECT_TRUE(gone_within(id, 10s)) << id << " outlived the kill";
    EXPECT_TRUE(tavrin_test::process_alive(bystander.pid()));
    ::kill(bystander.pid(), SIGKILL);
    EXPECT_EQ(bystander.wait_for_signal(), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Trees, KillGroupTree,
    ::testing::Values(TreeCase { "a_child_in_the_group", "with-grandchild" },
        TreeCase { "a_session_of_its_own_with_a_child_in_it", "with-session-grandchild" },
        TreeCase { "a_session_of_its_own_started_by_a_second_thread", "with-thread-session-grandchild" }),
    tree_case_name);

TEST(KillGroupTreeIds, refuses_init_and_ids_of_zero_or_less)
{
    // Sharing the test's own group, this child would be hit if an id of 0 were passed on to
    // kill().
    auto child = ChildProcess::start(sweep_sleeper, {}, ChildProcess::Group::Inherit);
    ASSERT_EQ(child.read_line(), "ready");
    for (pid_t id : { 1, 0, -1 })
        EXPECT_FALSE(kill_group_tree(id));
    EXPECT_TRUE(tavrin_test::process_alive(child.pid()));
    ::kill(child.pid(), SIGKILL);
    EXPECT_EQ(child.wait_for_signal(), SIGKILL);
}

}
}
