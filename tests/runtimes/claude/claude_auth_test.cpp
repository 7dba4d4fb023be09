/*
 * Checks the generation counter that ties a sign-in check to the sign-in it examined. Each
 * invalidation moves the counter on, a check publishes its verdict for the generation it read at
 * its start, and a turn is admitted if that generation is current and its check passed.
 */
#include "runtimes/claude/claude_auth.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ipc/shared_state.hpp"
#include "runtimes/claude/claude_state.hpp"

namespace tavrin_vazi_lib {
namespace {

const std::string sign_in_changed =
    "Claude Zedi's sign-in changed before this message was sent. Check the connection, then send it again.";

TEST(ClaudeAuthGeneration, a_check_publishes_only_for_the_generation_it_started_under)
{
    SharedState app;
    auto claude = std::make_shared<ClaudeState>();
    app.manage(claude);
    for (int step = 0; step < 4; ++step)
        invalidate_claude_auth(app);
    auto started = claude_auth_generation(app);
    ASSERT_EQ(started, 4u);
    EXPECT_TRUE(publish_claude_auth_check(app, started, true));
    EXPECT_TRUE(claude_auth_admits(*claude, started));

    // A change while a second check runs: its verdict is dropped and the turn is refused.
    invalidate_claude_auth(app);
    EXPECT_FALSE(publish_claude_auth_check(app, started, true));
    EXPECT_EQ(claude_auth_admits(*claude, started), std::unexpected(sign_in_changed));
    // The change made 5 the current generation, but being current is not enough: until a verdict
    // is published for it, turns are refused.
    EXPECT_EQ(claude_auth_admits(*claude, 5), std::unexpected(sign_in_changed)) << "not checked yet";

    EXPECT_TRUE(publish_claude_auth_check(app, 5, true));
    EXPECT_TRUE(claude_auth_admits(*claude, 5));
    EXPECT_TRUE(publish_claude_auth_check(app, 5, false));
    EXPECT_EQ(claude_auth_admits(*claude, 5), std::unexpected(sign_in_changed)) << "a failed check withdraws";
}

TEST(ClaudeAuthGeneration, without_a_claude_state_the_generation_is_zero_and_checks_publish)
{
    // No ClaudeState is managed here, so the invalidation has nothing to count and even generation
    // 7 publishes.
    SharedState app;
    invalidate_claude_auth(app);
    EXPECT_EQ(claude_auth_generation(app), 0u);
    EXPECT_TRUE(publish_claude_auth_check(app, 7, true));
}

}
}
