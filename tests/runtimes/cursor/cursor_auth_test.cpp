/*
 * Checks when a message may go out under a Cursor sign-in, by taking a CursorAuthRecord through
 * sign-ins and status checks. A sign-in raises the generation and clears the verified flag, and a
 * check sets the flag only while its generation is still current. Admission then needs both the
 * flag and a matching generation.
 */
#include <mutex>

#include <gtest/gtest.h>

#include "runtimes/cursor/cursor_auth.hpp"

namespace tavrin_vazi_lib::cursor {
namespace cursor_auth_test {

constexpr const char* changed = "Cursor's sign-in changed before this message was sent. Check the connection, then send it again.";

/// What a sign-in does to the record.
void begin_sign_in(CursorAuthRecord& auth)
{
    // One lock covers both changes, so verify cannot set the flag between them.
    std::lock_guard lock(auth.mutex);
    ++auth.generation;
    auth.verified.store(false);
}

/// What a status check that confirmed the account under `generation` does.
void verify(CursorAuthRecord& auth, std::uint64_t generation)
{
    std::lock_guard lock(auth.mutex);
    if (auth.generation == generation)
        auth.verified.store(true);
}

TEST(CursorAuthTest, a_fresh_record_refuses_until_a_check_verifies_its_generation)
{
    CursorAuthRecord auth;
    EXPECT_EQ(auth.generation, 0u);
    EXPECT_EQ(cursor_auth_admits(auth, 0).error(), changed);
    verify(auth, 0);
    EXPECT_TRUE(cursor_auth_admits(auth, 0));
    // The flag is set here; only the generation differs.
    EXPECT_FALSE(cursor_auth_admits(auth, 1));
}

TEST(CursorAuthTest, a_sign_in_refuses_every_generation_read_before_it)
{
    struct Step {
        const char* name;
        std::uint64_t read_at;
        bool check_after_sign_in;
        bool admitted;
    };
    // The sign-in moves the generation from 0 to 1, so a reading of 0 stays stale even after a new
    // check.
    for (const Step& step : { Step { "read before, checked after", 0, true, false }, Step { "read before, unchecked", 0, false, false },
             Step { "read after, checked after", 1, true, true }, Step { "read after, unchecked", 1, false, false } }) {
        SCOPED_TRACE(step.name);
        CursorAuthRecord auth;
        verify(auth, 0);
        begin_sign_in(auth);
        if (step.check_after_sign_in) {
            verify(auth, 1);
        }
        EXPECT_EQ(cursor_auth_admits(auth, step.read_at).has_value(), step.admitted);
    }
}

TEST(CursorAuthTest, a_check_that_straddles_a_sign_in_admits_nothing)
{
    CursorAuthRecord auth;
    // Stands for a check that started at generation 0, before the sign-in.
    std::uint64_t began = 0;
    begin_sign_in(auth);
    verify(auth, began);
    EXPECT_FALSE(auth.verified.load());
    EXPECT_FALSE(cursor_auth_admits(auth, began));
    EXPECT_FALSE(cursor_auth_admits(auth, 1));
}

}
}
