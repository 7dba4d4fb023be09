#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.hpp"
#include "runtimes/codex/app_server.hpp"
#include "runtimes/codex/codex_operations.hpp"
#include "runtimes/codex/runtime_lifecycle.hpp"
#include "runtimes/common/performance_sample.hpp"
#include "runtimes/common/runtime_discovery_types.hpp"
#include "runtimes/common/update_settings.hpp"

namespace tavrin_vazi_lib {

struct CodexStartHost;

/// Admits one runtime update at a time; only ever tried, never waited for. A flag rather
/// than a mutex, because the update's task may finish on another thread than it began.
class RuntimeUpdateLock {
public:
    class Guard {
    public:
        explicit Guard(RuntimeUpdateLock* owner)
            : m_owner(owner)
        {
        }
        Guard(Guard&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr))
        {
        }
        Guard& operator=(Guard&&) = delete;
        ~Guard()
        {
            if (m_owner)
                m_owner->m_held.store(false, std::memory_order_release);
        }

    private:
        RuntimeUpdateLock* m_owner;
    };

    std::optional<Guard> try_lock()
    {
        if (m_held.exchange(true, std::memory_order_acq_rel))
            return std::nullopt;
        return Guard(this);
    }

private:
    std::atomic<bool> m_held { false };
};

/// The Codex app-server slot with its admission lifecycle, the runtime restart reservation
/// and the performance sample. Filled in by the runtime modules that own these fields.
struct RuntimeState {
    /// The last process-memory sample (performance snapshot).
    PerformanceSample performance_sample;
    /// The current App Server, or none. Its holder has the start permit.
    process::AsyncLocked<std::shared_ptr<AppServer>> app_server;
    /// The admission record of the shared Codex app server.
    std::shared_ptr<RuntimeLifecycle> codex_lifecycle = RuntimeLifecycle::create();
    /// The running app server's process, published for the exit shutdown.
    std::shared_ptr<PublishedServerIdentity> codex_identity = std::make_shared<PublishedServerIdentity>();
    /// What starting an app server takes from the application; none until it is set up.
    std::shared_ptr<const CodexStartHost> codex_host;
    /// The last Codex executable that answered its version probe.
    process::AsyncLocked<std::optional<CodexRuntimeResolution>> codex_executable_cache;
    /// Admits one runtime update at a time.
    RuntimeUpdateLock runtime_update_lock;
    /// Where the release feeds and installer scripts are fetched from.
    UpdateServiceSettings update_service;
    /// Answers whether any Claude Zedi turn is running; set by the Claude runtime, which
    /// owns the running-turn registry. Unset means none can be running yet.
    std::function<boost::asio::awaitable<bool>()> claude_turns_active;
    /// What account changes ask of the Codex runtime (refresh reservation, stop, restart,
    /// requests); nothing runs until the Codex runtime replaces it.
    std::shared_ptr<CodexRuntimeOperations> codex = std::make_shared<NoCodexRuntime>();
};

}
