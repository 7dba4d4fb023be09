#pragma once

// One mutation lock per repository, keyed by the repository's canonical shared Git folder, so
// that the main checkout, its linked worktrees and any subfolder share it. The process-wide
// registry refers to its locks only weakly: a lock lives while a caller holds it, waits for it
// or is about to; a dead entry is swept out on a later miss.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async_mutex.hpp"

namespace tavrin_vazi_lib::git_workspace {

/// Holds a repository lock; dropping it releases the lock. Owns a strong handle, so the lock
/// outlives the guard's move into a job that outlives its command.
class RepositoryLockGuard {
public:
    /// Holds nothing.
    RepositoryLockGuard() = default;
    RepositoryLockGuard(std::shared_ptr<process::AsyncMutex> lock, process::AsyncMutex::Guard guard)
        : m_lock(std::move(lock))
        , m_guard(std::move(guard))
    {
    }
    RepositoryLockGuard(RepositoryLockGuard&&) noexcept = default;
    RepositoryLockGuard& operator=(RepositoryLockGuard&& other) noexcept
    {
        if (this != &other) {
            // The old guard lets go before its lock's handle does.
            m_guard.unlock();
            m_lock = std::move(other.m_lock);
            m_guard = std::move(other.m_guard);
        }
        return *this;
    }
    RepositoryLockGuard(const RepositoryLockGuard&) = delete;
    RepositoryLockGuard& operator=(const RepositoryLockGuard&) = delete;

    bool owns_lock() const { return m_guard.owns_lock(); }
    void unlock() { m_guard.unlock(); }

private:
    // Declared first, so destroyed after the guard that points into it.
    std::shared_ptr<process::AsyncMutex> m_lock;
    process::AsyncMutex::Guard m_guard;
};

/// A strong handle to one repository's lock; waiters are served first come, first served.
class RepositoryLock {
public:
    /// An empty handle (for the asynchronous machinery only); lock only handles that
    /// `lock_repository` answered.
    RepositoryLock() = default;
    explicit RepositoryLock(std::shared_ptr<process::AsyncMutex> lock)
        : m_lock(std::move(lock))
    {
    }

    /// Waits for the lock, without time limit.
    boost::asio::awaitable<RepositoryLockGuard> lock() const;
    /// Takes the lock only when nobody holds it.
    std::optional<RepositoryLockGuard> try_lock() const;
    /// Waits for the lock for at most `limit`.
    boost::asio::awaitable<std::optional<RepositoryLockGuard>> try_lock_for(std::chrono::steady_clock::duration limit) const;

private:
    std::shared_ptr<process::AsyncMutex> m_lock;
};

/// The map from lock key to a weak handle of that key's lock, behind a blocking mutex that is
/// held only for the lookup, the sweep and the insertion.
class RepositoryLockRegistry {
public:
    /// The live lock of `key`, or a new one after sweeping out every dead entry.
    std::expected<RepositoryLock, std::string> lock_for_key(const std::filesystem::path& key);
    /// How many entries the map holds, dead ones included.
    std::size_t entries();

private:
    struct Entry {
        std::filesystem::path key;
        std::weak_ptr<process::AsyncMutex> lock;
    };

    std::mutex m_mutex;
    std::vector<Entry> m_entries;
    // Set when an exception left the critical section; the registry then refuses for good.
    bool m_broken = false;
};

/// The registry of the whole process, created on first use.
RepositoryLockRegistry& REPOSITORY_LOCKS();

/// The lock key of the repository that holds `project_folder`: its canonical shared Git folder.
/// Blocks (runs Git): call it on a blocking worker.
std::expected<std::filesystem::path, std::string> repository_lock_key(const std::filesystem::path& project_folder);

/// The lock of the repository that holds `project_folder`; the caller then acquires it.
boost::asio::awaitable<std::expected<RepositoryLock, std::string>> lock_repository(std::string project_folder);

/// The mutation lock of the repository holding `project_folder`, held; or the lock's refusal.
boost::asio::awaitable<std::expected<RepositoryLockGuard, std::string>> hold_repository(std::string project_folder);

}
