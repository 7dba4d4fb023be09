#pragma once

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>

#include "base/async_runtime.hpp"
#include "base/shared_outcome.hpp"

namespace tavrin_vazi_lib::process {

/// The bounded wait of run_blocking_for ran out before the work finished.
struct BlockingTimedOut { };

namespace detail {

template<typename R>
struct BlockingSlot {
    using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    std::mutex mutex;
    std::optional<Stored> value;
    std::exception_ptr failure;
    OneShotEvent done;
};

}

/// Runs `work` on the blocking pool of `runtime` and waits for it at most `limit`. Answers the
/// work's result, or BlockingTimedOut when the limit ran out first; the work then goes on to
/// its end on its own and its result is dropped, so it must own everything it uses. An
/// exception thrown by `work` within the limit is rethrown to the awaiter.
// NOTE: like run_blocking, pass work that owns memory as a named object, never as a temporary
// built inside the co_await expression (g++ 12 destroys such temporaries twice).
template<typename Work>
auto run_blocking_for(AsyncRuntime& runtime, std::chrono::steady_clock::duration limit, Work work)
    -> boost::asio::awaitable<std::expected<std::invoke_result_t<Work&>, BlockingTimedOut>>
{
    using R = std::invoke_result_t<Work&>;
    auto slot = std::make_shared<detail::BlockingSlot<R>>();
    boost::asio::post(runtime.blocking_pool(), [slot, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                work();
                std::lock_guard lock(slot->mutex);
                slot->value.emplace();
            } else {
                auto result = work();
                std::lock_guard lock(slot->mutex);
                slot->value.emplace(std::move(result));
            }
        } catch (...) {
            std::lock_guard lock(slot->mutex);
            slot->failure = std::current_exception();
        }
        slot->done.fire();
    });
    bool finished = co_await slot->done.wait(limit);
    if (!finished)
        co_return std::unexpected(BlockingTimedOut {});
    std::unique_lock lock(slot->mutex);
    if (auto failure = slot->failure) {
        lock.unlock();
        std::rethrow_exception(failure);
    }
    if constexpr (std::is_void_v<R>) {
        co_return std::expected<void, BlockingTimedOut> {};
    } else {
        co_return std::move(*slot->value);
    }
}

/// The same on the shared runtime.
template<typename Work>
auto run_blocking_for(std::chrono::steady_clock::duration limit, Work work)
    -> boost::asio::awaitable<std::expected<std::invoke_result_t<Work&>, BlockingTimedOut>>
{
    return run_blocking_for(AsyncRuntime::shared(), limit, std::move(work));
}

}
