/*
 * Keeps the authentication generation and its approval flag in step. The functions share one
 * mutex, so the number and the flag are compared and changed together. A check notes the
 * generation first, does its work, then publishes under that number; a launch presents its own
 * number and is admitted only on a match with the flag set.
 */
#include "runtimes/claude/claude_auth.hpp"

#include <mutex>

#include "ipc/shared_state.hpp"
#include "runtimes/claude/claude_state.hpp"

namespace tavrin_vazi_lib {

std::uint64_t claude_auth_generation(const SharedState& app)
{
    auto claude = app.try_get<ClaudeState>();
    if (!claude)
        return 0;
    std::lock_guard lock(claude->auth.mutex);
    return claude->auth.generation;
}

void invalidate_claude_auth(const SharedState& app)
{
    auto claude = app.try_get<ClaudeState>();
    if (!claude)
        return;
    std::lock_guard lock(claude->auth.mutex);
    ++claude->auth.generation;
    // Cleared under the same lock as the increment; otherwise the approval of generation 4 would
    // count for 5. A check begun under 4 then fails to publish and leaves the flag false.
    claude->auth.verified.store(false, std::memory_order_release);
}

std::expected<void, std::string> claude_auth_admits(ClaudeState& claude, std::uint64_t generation)
{
    std::lock_guard lock(claude.auth.mutex);
    if (generation == claude.auth.generation && claude.auth.verified.load(std::memory_order_acquire))
        return {};
    return std::unexpected(
        "Claude Zedi's sign-in changed before this message was sent. Check the connection, then send it again.");
}

bool publish_claude_auth_check(const SharedState& app, std::uint64_t generation, bool verified)
{
    auto claude = app.try_get<ClaudeState>();
    if (!claude)
        return true;
    std::lock_guard lock(claude->auth.mutex);
    if (generation != claude->auth.generation)
        return false;
    claude->auth.verified.store(verified, std::memory_order_release);
    return true;
}

}
