/*
 * Lets several coroutines share one child process behind an async mutex. An Access carries the
 * mutex guard with the child pointer, so holding it is what permits polling. Both try_wait and
 * watch_child_exit reap through reap_if_exited, which can first end the child's process group.
 */
#include "runtimes/common/shared_child.hpp"

#include <cerrno>
#include <csignal>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin_vazi_lib {

namespace asio = boost::asio;

SharedChild::SharedChild(process::Child child)
    : m_child(std::move(child))
{
}

asio::awaitable<SharedChild::Access> SharedChild::lock()
{
    auto guard = co_await m_mutex.lock();
    co_return Access(std::move(guard), &m_child);
}

std::optional<SharedChild::Access> SharedChild::try_lock()
{
    auto guard = m_mutex.try_lock();
    if (!guard)
        return std::nullopt;
    return Access(std::move(*guard), &m_child);
}

std::expected<std::optional<process::ExitStatus>, std::string> SharedChild::try_wait(Access& access)
{
    // The misbehaviour setting answers before the child is asked; watch_child_exit bypasses it.
    switch (m_misbehaviour.load()) {
    case Misbehaviour::NeverExits:
        return std::optional<process::ExitStatus> {};
    case Misbehaviour::TryWaitFails:
        return std::unexpected("Operation not permitted (os error 1)");
    case Misbehaviour::None:
        break;
    }
    return reap_if_exited(access);
}

std::expected<std::optional<process::ExitStatus>, std::string> SharedChild::reap_if_exited(Access& access)
{
    // Once an exit status is known the child has been reaped and its group id may be reused, so no
    // signal is sent.
    if (m_end_group.load() && !access->exit_status()) {
        auto exited = access->has_exited();
        if (!exited)
            return std::unexpected(exited.error());
        if (!*exited)
            return std::optional<process::ExitStatus> {};
        // The exited child is not reaped yet, so the group's id is still its own.
        if (auto ended = access->signal_group(SIGKILL); !ended && errno != ESRCH) {
            std::lock_guard lock(m_group_end_mutex);
            m_group_end_error = ended.error();
        }
    }
    return access->try_wait();
}

std::optional<std::string> SharedChild::group_end_error() const
{
    // A mutex of its own lets the error be read without an Access.
    std::lock_guard lock(m_group_end_mutex);
    return m_group_end_error;
}

asio::awaitable<void> watch_child_exit(std::shared_ptr<SharedChild> child)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    bool can_ask = true;
    for (;;) {
        if (can_ask) {
            // If someone else holds the child, this round is skipped. The access ends before the
            // 250 ms wait, leaving the child free.
            if (auto access = child->try_lock()) {
                auto polled = child->reap_if_exited(*access);
                // After a failed poll the child is not asked again; the coroutine keeps waiting
                // until it is cancelled.
                if (!polled)
                    can_ask = false;
                else if (*polled)
                    co_return;
            }
        }
        timer.expires_after(std::chrono::milliseconds(250));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}
