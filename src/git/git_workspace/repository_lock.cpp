/*
 * Gives each repository one asynchronous lock. A project folder is resolved on a blocking worker
 * to a canonical key, the registry turns the key into a shared handle, and awaiting that handle
 * yields a guard; `hold_repository` runs the whole chain. Handles and guards own the lock while
 * the registry merely observes it, so its lifetime ends with the last of them.
 */
#include "git/git_workspace/repository_lock.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "base/async_runtime.hpp"
#include "base/search_path.hpp"
#include "git/project_git/git_read.hpp"

namespace tavrin_vazi_lib::git_workspace {

namespace {

constexpr const char* registry_unavailable = "The repository lock registry is unavailable";

}

boost::asio::awaitable<RepositoryLockGuard> RepositoryLock::lock() const
{
    auto guard = co_await m_lock->lock();
    // The guard takes its own share of the mutex, so the handle it came from may be dropped while
    // the lock is held.
    co_return RepositoryLockGuard(m_lock, std::move(guard));
}

std::optional<RepositoryLockGuard> RepositoryLock::try_lock() const
{
    auto guard = m_lock->try_lock();
    if (!guard)
        return std::nullopt;
    return RepositoryLockGuard(m_lock, std::move(*guard));
}

boost::asio::awaitable<std::optional<RepositoryLockGuard>> RepositoryLock::try_lock_for(
    std::chrono::steady_clock::duration limit) const
{
    auto guard = co_await m_lock->try_lock_for(limit);
    // Running out of time is an empty optional, not an error.
    if (!guard)
        co_return std::nullopt;
    co_return RepositoryLockGuard(m_lock, std::move(*guard));
}

std::expected<RepositoryLock, std::string> RepositoryLockRegistry::lock_for_key(const std::filesystem::path& key)
{
    std::lock_guard lock(m_mutex);
    if (m_broken)
        return std::unexpected(registry_unavailable);
    try {
        auto found = std::find_if(
            m_entries.begin(), m_entries.end(), [&](const Entry& entry) { return same_path(entry.key, key); });
        if (found != m_entries.end()) {
            // An entry can be found and yet be dead, its last owner gone. Turning the weak pointer
            // into a strong one tests this and keeps the mutex alive in one step; on null, control
            // falls through to the sweep.
            if (auto live = found->lock.lock())
                return RepositoryLock(std::move(live));
        }
        // A miss: sweep every dead entry (the stale one for this key too), then add the new lock.
        std::erase_if(m_entries, [](const Entry& entry) { return entry.lock.expired(); });
        auto fresh = std::make_shared<process::AsyncMutex>();
        // The entry takes its weak reference here, before `fresh` is moved into the answered
        // handle.
        m_entries.push_back(Entry { key, fresh });
        return RepositoryLock(std::move(fresh));
    } catch (...) {
        // An exception, such as a failed allocation, may leave the list in doubt. Refusing from
        // then on avoids handing out two different locks for one repository.
        m_broken = true;
        return std::unexpected(registry_unavailable);
    }
}

std::size_t RepositoryLockRegistry::entries()
{
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

RepositoryLockRegistry& REPOSITORY_LOCKS()
{
    static RepositoryLockRegistry registry;
    return registry;
}

std::expected<std::filesystem::path, std::string> repository_lock_key(const std::filesystem::path& project_folder)
{
    std::error_code error;
    auto folder = std::filesystem::canonical(project_folder, error);
    if (error)
        return std::unexpected(fmt::format("Could not open the project folder: {}", error.message()));
    // A linked worktree answers the main checkout's Git folder: "/work/app" and its worktree
    // "/work/app-fix" both lead to "/work/app/.git", and so to one lock.
    auto common = project_git::git_common_dir_with_read(project_git::GitReadBudget::fresh(), folder);
    if (!common)
        return std::unexpected(common.error());
    // Made canonical again, so that links or relative parts in Git's answer do not give one
    // repository two keys.
    auto key = std::filesystem::canonical(*common, error);
    if (error)
        return std::unexpected(fmt::format("Could not resolve the Git common directory: {}", error.message()));
    return key;
}

boost::asio::awaitable<std::expected<RepositoryLock, std::string>> lock_repository(std::string project_folder)
{
    // The empty error is a placeholder that lets `key` outlive the `try`; it is replaced unless
    // the function returns from the handler.
    std::expected<std::filesystem::path, std::string> key = std::unexpected(std::string());
    try {
        auto resolve = [folder = std::filesystem::path(std::move(project_folder))] { return repository_lock_key(folder); };
        key = co_await run_blocking(std::move(resolve));
    } catch (const std::exception& failure) {
        co_return std::unexpected(fmt::format("Repository lock resolution failed: {}", failure.what()));
    }
    if (!key)
        co_return std::unexpected(key.error());
    co_return REPOSITORY_LOCKS().lock_for_key(*key);
}

boost::asio::awaitable<std::expected<RepositoryLockGuard, std::string>> hold_repository(std::string project_folder)
{
    auto finding = lock_repository(std::move(project_folder));
    auto lock = co_await std::move(finding);
    if (!lock)
        co_return std::unexpected(lock.error());
    // `lock` stays in this coroutine's frame during the wait, which keeps the mutex alive until
    // the guard holds its own share.
    auto locking = lock->lock();
    auto guard = co_await std::move(locking);
    co_return std::move(guard);
}

}
