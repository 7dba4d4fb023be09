#include "base/async_runtime.hpp"

#include <algorithm>
#include <mutex>

namespace tavrin_vazi_lib {

namespace {

// Blocking work waits on Git, the network and locks; a generous pool keeps one slow job
// from holding up the others. Idle threads cost only address space.
constexpr unsigned blocking_thread_count = 32;

}

AsyncRuntime::AsyncRuntime(unsigned worker_threads, unsigned blocking_threads)
    : m_io(static_cast<int>(std::max(1u, worker_threads)))
    , m_work(boost::asio::make_work_guard(m_io))
    , m_blocking(std::max(1u, blocking_threads))
{
    for (unsigned i = 0; i < std::max(1u, worker_threads); ++i)
        m_threads.emplace_back([this] { m_io.run(); });
}

AsyncRuntime::~AsyncRuntime()
{
    shutdown();
}

void AsyncRuntime::shutdown()
{
    if (m_stopped)
        return;
    m_stopped = true;
    m_work.reset();
    m_io.stop();
    for (auto& thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
    m_blocking.stop();
    m_blocking.join();
}

AsyncRuntime& AsyncRuntime::shared()
{
    static std::once_flag once;
    static AsyncRuntime* runtime = nullptr;
    std::call_once(once, [] {
        unsigned cores = std::max(2u, std::thread::hardware_concurrency());
        // Deliberately leaked: see the declaration.
        runtime = new AsyncRuntime(cores, blocking_thread_count);
    });
    return *runtime;
}

}
