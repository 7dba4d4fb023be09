#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

    /// For a child whose process group ends with it: every reap through this handle first
    /// sends SIGKILL to the group, while the exited child still holds the group's id, so
    /// nothing it spawned outlives it and a reused id is never signalled.
    void end_group_with_child() { m_end_group.store(true); }
    /// Whether the child has exited, reaping it if so (after ending its group when asked);
    /// never waits. Readers and exit watches reap through here.
    std::expected<std::optional<process::ExitStatus>, std::string> reap_if_exited(Access& access);
    /// The system's text when ending the group at a reap failed.
    std::optional<std::string> group_end_error() const;

    /// What a real child cannot be made to do, for tests of the stops that must survive it:
    /// a child that never exits, even after SIGKILL, or one whose try-wait fails.
    enum class Misbehaviour { None, NeverExits, TryWaitFails };
    void set_misbehaviour(Misbehaviour misbehaviour) { m_misbehaviour.store(misbehaviour); }
    /// The child's try-wait as the stops see it, with the test misbehaviour applied.
    std::expected<std::optional<process::ExitStatus>, std::string> try_wait(Access& access);

private:
    process::AsyncMutex m_mutex;
    process::Child m_child;
    std::atomic<Misbehaviour> m_misbehaviour { Misbehaviour::None };
    std::atomic<bool> m_end_group { false };
    mutable std::mutex m_group_end_mutex;
    std::optional<std::string> m_group_end_error;
};

/// Completes once the child has exited. Polls every 250 ms and never waits for the
/// child's mutex, so a stop that holds the child is never delayed; when the child cannot
/// be asked (try-wait fails) it never completes.
boost::asio::awaitable<void> watch_child_exit(std::shared_ptr<SharedChild> child);

}
