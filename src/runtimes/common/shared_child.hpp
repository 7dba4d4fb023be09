#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.hpp"
#include "base/process/child_process.hpp"

namespace tavrin_vazi_lib {

/// A runtime's child-process handle behind an asynchronous mutex, shared between its
/// output reader, its exit watch and whoever stops it.
class SharedChild {
public:
    using Access = process::AsyncLocked<process::Child>::Access;

    explicit SharedChild(process::Child child);

    static std::shared_ptr<SharedChild> make(process::Child child)
    {
        return std::make_shared<SharedChild>(std::move(child));
    }

    /// Waits for the mutex.
    boost::asio::awaitable<Access> lock();
    /// Takes the mutex only when nobody holds it.
    std::optional<Access> try_lock();

private:
    process::AsyncMutex m_mutex;
    process::Child m_child;
};

/// Completes once the child has exited. Polls every 250 ms and never waits for the
/// child's mutex, so a stop that holds the child is never delayed; when the child cannot
/// be asked (try-wait fails) it never completes.
boost::asio::awaitable<void> watch_child_exit(std::shared_ptr<SharedChild> child);

}
