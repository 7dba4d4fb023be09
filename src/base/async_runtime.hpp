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
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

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

    /// A new strand of the runtime for each call: a task spawned on it, and every branch
    /// of its parallel waits (`||`, `&&`), runs one piece at a time, so a cancellation
    /// from one branch never meets another branch running on a second thread.
    boost::asio::any_io_executor executor() { return boost::asio::make_strand(m_io.get_executor()); }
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

namespace detail {

// The work lives in this coroutine's own frame as a parameter.
// NOTE: a coroutine lambda that captured the work was destroyed twice under g++ 12,
// freeing whatever the work held (strings, paths) twice. Callers must likewise pass work
// that owns memory as a named object: g++ 12 destroys such a temporary twice when it is
// created inside the co_await expression.
template<typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_work(Work work)
{
    if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
        work();
        co_return;
    } else {
        co_return work();
    }
}

}

/// Runs `work` on the blocking pool of `runtime` and resumes the awaiting task on its own
/// executor with the result. An exception thrown by `work` is rethrown to the awaiter.
template<typename Work>
auto run_blocking(AsyncRuntime& runtime, Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&>>
{
    // NOTE: the operation is a named local and nothing temporary is awaited: g++ 12
    // destroys temporaries of a full-expression that contains co_await twice.
    auto operation = boost::asio::co_spawn(
        runtime.blocking_pool().get_executor(), detail::run_work(std::move(work)), boost::asio::use_awaitable);
    if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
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

/// Runs `task` on the shared runtime and blocks the calling thread until it is done; for
/// the main thread's exit handling, whose every wait inside `task` is bounded. Never call
/// it from a task of the runtime itself.
template<typename T>
T block_on(boost::asio::awaitable<T> task)
{
    auto future = boost::asio::co_spawn(AsyncRuntime::shared().executor(), std::move(task), boost::asio::use_future);
    return future.get();
}

}
