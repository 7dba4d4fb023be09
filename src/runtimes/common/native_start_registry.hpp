#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace tavrin_vazi_lib {

/// One pending provider start, shared between the registry, the start's guard and any
/// Stop command that cancelled it.
class NativeStartEntry {
public:
    NativeStartEntry(std::string turn_id, std::optional<std::string> start_request_id)
        : m_turn_id(std::move(turn_id))
        , m_start_request_id(std::move(start_request_id))
    {
    }

    const std::string& turn_id() const { return m_turn_id; }
    const std::optional<std::string>& start_request_id() const { return m_start_request_id; }
    bool cancelled() const { return m_cancelled.load(std::memory_order_acquire); }
    bool finished() const { return m_finished.load(std::memory_order_acquire); }
    std::optional<std::string> cutoff_error() const;

private:
    friend class NativeStartRegistry;
    friend class NativeStartGuard;
    friend boost::asio::awaitable<std::expected<void, std::string>> settle_cancelled_start(
        std::shared_ptr<NativeStartEntry> entry, std::chrono::milliseconds limit);

    using Waiter = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    void wake_all();

    std::string m_turn_id;
    std::optional<std::string> m_start_request_id;
    mutable std::mutex m_cutoff_mutex;
    std::optional<std::string> m_cutoff_error;
    std::atomic<bool> m_cancelled { false };
    std::atomic<bool> m_finished { false };
    std::mutex m_waiters_mutex;
    std::vector<std::shared_ptr<Waiter>> m_waiters;
};

/// What `identity` answers about a thread's pending start.
struct NativeStartIdentity {
    std::string turn_id;
    std::optional<std::string> start_request_id;
    /// "starting", or "stopping" once cancelled.
    const char* phase = "starting";
};

class NativeStartRegistry;

/// Held by a start for its whole run; dropping it finishes the start.
class NativeStartGuard {
public:
    NativeStartGuard(std::string thread_id, std::shared_ptr<NativeStartRegistry> registry,
        std::shared_ptr<NativeStartEntry> entry);
    NativeStartGuard(NativeStartGuard&&) noexcept = default;
    NativeStartGuard& operator=(NativeStartGuard&&) = delete;
    NativeStartGuard(const NativeStartGuard&) = delete;
    ~NativeStartGuard();

    /// Refuses once the start was cancelled.
    std::expected<void, std::string> assert_current() const;
    /// Records that the start could not confirm its process was cut off.
    void record_cutoff_error(std::string error);
    const std::shared_ptr<NativeStartEntry>& entry() const { return m_entry; }

private:
    std::string m_thread_id;
    std::shared_ptr<NativeStartRegistry> m_registry;
    std::shared_ptr<NativeStartEntry> m_entry;
};

/// At most one pending provider start per thread: lets a Stop reach a start still in
/// flight, makes the start give up before model dispatch, and lets the Stop wait for it.
class NativeStartRegistry : public std::enable_shared_from_this<NativeStartRegistry> {
public:
    static std::shared_ptr<NativeStartRegistry> create() { return std::shared_ptr<NativeStartRegistry>(new NativeStartRegistry()); }

    std::expected<NativeStartGuard, std::string> begin(
        const std::string& thread_id, const std::string& turn_id, const std::optional<std::string>& start_request_id);
    /// The cancelled entry, nothing when no start is pending, or a refusal when the Stop
    /// names another start.
    std::expected<std::shared_ptr<NativeStartEntry>, std::string> cancel(const std::string& thread_id,
        const std::optional<std::string>& expected_turn_id, const std::optional<std::string>& expected_start_request_id);
    std::optional<NativeStartIdentity> identity(const std::string& thread_id) const;
    /// Whether any thread has a start pending.
    bool holds_any() const;

private:
    friend class NativeStartGuard;
    NativeStartRegistry() = default;
    void finish(const std::string& thread_id, const std::shared_ptr<NativeStartEntry>& entry);

    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<NativeStartEntry>> m_entries;
};

/// Waits at most 5 seconds for a cancelled start to finish; reports an unsettled start or
/// the cut-off error it recorded. Given nothing, answers success at once.
boost::asio::awaitable<std::expected<void, std::string>> settle_cancelled_start(
    std::shared_ptr<NativeStartEntry> entry, std::chrono::milliseconds limit = std::chrono::seconds(5));

}
