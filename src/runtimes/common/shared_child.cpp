#include "runtimes/common/shared_child.hpp"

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
    switch (m_misbehaviour.load()) {
    case Misbehaviour::NeverExits:
        return std::optional<process::ExitStatus> {};
    case Misbehaviour::TryWaitFails:
        return std::unexpected("Operation not permitted (os error 1)");
    case Misbehaviour::None:
        break;
    }
    return access->try_wait();
}

asio::awaitable<void> watch_child_exit(std::shared_ptr<SharedChild> child)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    bool can_ask = true;
    for (;;) {
        if (can_ask) {
            if (auto access = child->try_lock()) {
                auto polled = (*access)->try_wait();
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
