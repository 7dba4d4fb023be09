/*
 * Tests a turn's generation and the verified flag under one lock, so the generation cannot move on
 * between the two tests.
 */
#include "runtimes/cursor/cursor_auth.hpp"

#include <mutex>

namespace tavrin_vazi_lib::cursor {

std::expected<void, std::string> cursor_auth_admits(CursorAuthRecord& auth, std::uint64_t generation)
{
    std::lock_guard lock(auth.mutex);
    if (generation == auth.generation && auth.verified.load(std::memory_order_acquire))
        return {};
    return std::unexpected(
        std::string("Cursor's sign-in changed before this message was sent. Check the connection, then send it again."));
}

}
