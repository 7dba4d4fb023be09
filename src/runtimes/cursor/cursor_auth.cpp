#include "runtimes/cursor/cursor_auth.hpp"

#include <mutex>

#include "runtimes/cursor/cursor_state.hpp"

namespace tavrin_vazi_lib::cursor {

std::uint64_t cursor_auth_generation(CursorState& state)
{
    std::lock_guard lock(state.auth.mutex);
    return state.auth.generation;
}

std::expected<void, std::string> cursor_auth_admits(CursorState& state, std::uint64_t generation)
{
    std::lock_guard lock(state.auth.mutex);
    if (generation == state.auth.generation && state.auth.verified.load(std::memory_order_acquire))
        return {};
    return std::unexpected(
        std::string("Cursor's sign-in changed before this message was sent. Check the connection, then send it again."));
}

void invalidate_cursor_auth(CursorState& state)
{
    std::lock_guard lock(state.auth.mutex);
    ++state.auth.generation;
    state.auth.verified.store(false, std::memory_order_release);
}

bool publish_cursor_auth_check(CursorState& state, std::uint64_t generation, bool verified)
{
    std::lock_guard lock(state.auth.mutex);
    if (generation != state.auth.generation)
        return false;
    state.auth.verified.store(verified, std::memory_order_release);
    return true;
}

}
