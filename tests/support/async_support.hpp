#pragma once

#include <future>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async_runtime.hpp"

namespace tavrin_test {

/// Runs one task on the shared asynchronous runtime and waits for its result.
template<typename T>
T run_task(boost::asio::awaitable<T> task)
{
    auto future = boost::asio::co_spawn(
        tavrin_vazi_lib::AsyncRuntime::shared().executor(), std::move(task), boost::asio::use_future);
    return future.get();
}

}
