#include <gtest/gtest.h>

#include "runtimes/cursor/cursor_auth.hpp"
#include "runtimes/cursor/cursor_state.hpp"

namespace tavrin_vazi_lib::cursor {
namespace cursor_auth_test {

constexpr const char* changed = "Cursor's sign-in changed before this message was sent. Check the connection, then send it again.";

TEST(CursorAuthTest, a_fresh_state_refuses_until_a_check_verifies_its_generation)
{
    CursorState state;
    EXPECT_EQ(cursor_auth_generation(state), 0u);
    EXPECT_EQ(cursor_auth_admits(state, 0).error(), changed);
    EXPECT_TRUE(publish_cursor_auth_check(state, 0, true));
    EXPECT_TRUE(cursor_auth_admits(state, 0));
    EXPECT_TRUE(publish_cursor_auth_check(state, 0, false));
    EXPECT_FALSE(cursor_auth_admits(state, 0));
}

TEST(CursorAuthTest, a_sign_in_refuses_every_generation_read_before_it)
{
    struct Step {
        const char* name;
        std::uint64_t read_at;
        bool check_after_sign_in;
        bool admitted;
    };
    for (const Step& step : { Step { "read before, checked after", 0, true, false }, Step { "read before, unchecked", 0, false, false },
             Step { "read after, checked after", 1, true, true }, Step { "read after, unchecked", 1, false, false } }) {
        SCOPED_TRACE(step.name);
        CursorState state;
        ASSERT_TRUE(publish_cursor_auth_check(state, 0, true));
        invalidate_cursor_auth(state);
        EXPECT_EQ(cursor_auth_generation(state), 1u);
        EXPECT_FALSE(state.auth.verified.load());
        if (step.check_after_sign_in) {
            ASSERT_TRUE(publish_cursor_auth_check(state, 1, true));
        }
        EXPECT_EQ(cursor_auth_admits(state, step.read_at).has_value(), step.admitted);
    }
}

TEST(CursorAuthTest, a_check_that_straddles_a_sign_in_leaves_the_flag_alone)
{
    CursorState state;
    auto began = cursor_auth_generation(state);
    invalidate_cursor_auth(state);
    EXPECT_FALSE(publish_cursor_auth_check(state, began, true));
    EXPECT_FALSE(state.auth.verified.load());
    EXPECT_FALSE(cursor_auth_admits(state, cursor_auth_generation(state)));
}

}
}
