#include "base/async_mutex.hpp"

#include "base/async_runtime.hpp"

namespace tavrin_vazi_lib::process {

AsyncMutex::AsyncMutex()
    : AsyncMutex(AsyncRuntime::shared().executor())
{
}

AsyncMutex::AsyncMutex(boost::asio::any_io_executor executor)
    : m_permit(std::move(executor), 1)
{
    m_permit.try_send(boost::system::error_code {});
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock()
{
    co_await m_permit.async_receive(boost::asio::use_awaitable);
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock()
{
    if (!m_permit.try_receive([](boost::system::error_code) { }))
        return std::nullopt;
    return Guard(this);
}

void AsyncMutex::release()
{
    // The permit goes straight to the oldest waiter if there is one, else into the slot.
    m_permit.try_send(boost::system::error_code {});
}

}
