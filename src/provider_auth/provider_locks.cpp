/*
 * Hands out the two kinds of hold on a provider's use lock and checks that Claude is idle. A run
 * takes the read side at once or is refused, while a change waits for the write side up to
 * change_wait. The idle check looks past the lock, at pending starts and active turns.
 */
#include "provider_auth/provider_locks.hpp"

#include <fmt/format.h>

#include "runtimes/claude/claude_state.hpp"
#include "runtimes/common/runtime_state.hpp"

namespace tavrin_vazi_lib::provider_auth {

std::expected<UseGuard, std::string> begin_use(ProviderAuthState& state, AuthProvider provider)
{
    auto guard = state.use_lock(provider).try_read();
    if (!guard)
        return std::unexpected(
            fmt::format("{} billing or credentials are changing. Try again in a moment.", provider_name(provider)));
    return std::move(*guard);
}

boost::asio::awaitable<std::expected<ChangeGuard, std::string>> begin_change(
    ProviderAuthState& state, AuthProvider provider)
{
    // Each provider has its own lock, so OpenAI work does not delay an Anthropic change.
    auto guard = co_await state.use_lock(provider).write_for(state.change_wait);
    if (!guard)
        co_return std::unexpected(fmt::format(
            "Finish active {} work and account requests before changing billing or credentials.", provider_name(provider)));
    co_return std::move(*guard);
}

boost::asio::awaitable<std::expected<void, std::string>> ensure_claude_idle(
    const ClaudeState& claude, const RuntimeState& runtime)
{
    constexpr const char* busy = "Finish or stop active Claude work before changing how Claude is billed.";
    if (claude.start_registry && claude.start_registry->holds_any())
        co_return std::unexpected(busy);
    // An unset callback counts as no active turn, just as a null start registry counts as no
    // pending start.
    if (runtime.claude_turns_active) {
        auto asking = runtime.claude_turns_active();
        bool active = co_await std::move(asking);
        if (active)
            co_return std::unexpected(busy);
    }
    co_return std::expected<void, std::string> {};
}

}
