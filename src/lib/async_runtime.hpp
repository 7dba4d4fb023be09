#pragma once

#include <exception>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin_vazi_lib {

/// The asynchronous runtime: one multi-threaded io_context that runs command tasks,
/// readers and timers, and a separate pool for blocking work (disk, database, Git,
/// credential store) that tasks hand over and await.
class AsyncRuntime {
public:
    AsyncRuntime(unsigned worker_threads, unsigned blocking_threads);
    ~AsyncRuntime();
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    /// The process-wide runtime, created on first use under a once-only guard. It is never
    /// destroyed: tasks may still run while the process exits.
    static AsyncRuntime& shared();

    boost::asio::any_io_executor executor() { return m_io.get_executor(); }
    boost::asio::thread_pool& blocking_pool() { return m_blocking; }

    /// Stops accepting work and joins every thread (for runtimes owned by tests).
    void shutdown();

private:
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_threads;
    boost::asio::thread_pool m_blocking;
    bool m_stopped = false;
};

/// Runs `work` on the blocking pool of `runtime` and resumes the awaiting task on its own
/// executor with the result. An exception thrown by `work` is rethrown to the awaiter.
template<typename Work>
auto run_blocking(AsyncRuntime& runtime, Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&>>
{
    using Result = std::invoke_result_t<Work&>;
    // NOTE: g++ 12 destroys a capturing temporary inside a co_await expression twice, so
    // the task and its operation are named, and nothing temporary is awaited.
    auto task = [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> {
        if constexpr (std::is_void_v<Result>) {
            work();
            co_return;
        } else {
            co_return work();
        }
    };
    auto operation = boost::asio::co_spawn(runtime.blocking_pool().get_executor(), std::move(task), boost::asio::use_awaitable);
    if constexpr (std::is_void_v<Result>) {
        co_await std::move(operation);
    } else {
        auto result = co_await std::move(operation);
        co_return result;
    }
}

/// The same on the shared runtime.
template<typename Work>
auto run_blocking(Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&>>
{
    return run_blocking(AsyncRuntime::shared(), std::move(work));
}

}
