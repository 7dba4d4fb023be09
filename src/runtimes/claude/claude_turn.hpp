#pragma once

// One running Claude Zedi turn, shared by the running-turn registry, its output reader,
// the turn commands and the exit handling, and the registry that holds it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include "base/async_mutex.hpp"
#include "base/process/child_process.hpp"
#include "runtimes/common/shared_child.hpp"

namespace tavrin_vazi_lib {

/// The one outstanding context-summary request of a turn.
struct PendingContextRequest {
    /// The summary, or an error sentence.
    using Reply = std::variant<nlohmann::json, std::string>;
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Reply)>;

    std::string request_id;
    /// One-shot (capacity 1): the output reader sends at most one reply; the waiter sees
    /// a closed channel when the turn ends first.
    std::shared_ptr<Channel> reply;
};

/// What the output reader learns of the turn's progress. Every field is read and written
/// under `mutex` only; the mutex is never held across a wait.
struct ClaudeTurnProgress {
    using Instant = std::chrono::steady_clock::time_point;

    std::mutex mutex;
    std::optional<Instant> last_steer_at;
    std::optional<Instant> last_background_change_at;
    /// Steering messages not yet settled, by uuid; true once reported started.
    std::map<std::string, bool> steering_commands;
    /// Steering messages whose immediate delivery was requested.
    std::set<std::string> send_now_requests;
    std::size_t running_background_agents = 0;
    bool track_background_agents = false;
    bool interrupt_send_now = false;
    bool interrupt_requested = false;
};

/// One running Claude Zedi turn. Created once by the start, never copied.
class ClaudeTurn {
public:
    using Pipe = process::Child::Pipe;

    ClaudeTurn(std::string turn_id, std::optional<std::string> start_request_id, std::shared_ptr<SharedChild> child,
        std::optional<std::uint32_t> pid, std::optional<Pipe> input, std::chrono::milliseconds cutoff_deadline);

    const std::string turn_id;
    const std::optional<std::string> start_request_id;
    const std::optional<std::uint32_t> pid;
    const std::shared_ptr<SharedChild> child;
    /// True from the start; cleared for good when a cut-off begins or the reader ends the turn.
    const std::shared_ptr<std::atomic<bool>> running;
    /// Claude Zedi's standard input (the input lock); absent once the turn closed it.
    process::AsyncLocked<std::optional<Pipe>> input;
    /// Control requests relayed to the page and not cancelled.
    process::AsyncLocked<std::set<std::string>> pending_control_requests;
    /// Serialise the page's answers to control requests, and its context-usage queries.
    process::AsyncMutex answer_lock;
    process::AsyncMutex context_lock;

    std::atomic<bool> prompt_delivered { false };
    std::atomic<bool> cutoff_unconfirmed { false };
    std::atomic<bool> context_summary_supported { false };

    /// Folds one Claude Zedi event into the progress record.
    void observe_progress(const nlohmann::json& event);
    /// True when `event` answered the pending context-summary request; the waiter then got
    /// its reply and the event must not reach the page.
    bool accept_context_response(const nlohmann::json& event);
    /// Drops the pending context-summary request; its waiter sees the channel closed.
    void finish_context_request();
    /// Makes `request` the pending context-summary request.
    void set_context_request(PendingContextRequest request);

    /// Writes one value as one line of Claude Zedi's input, whole, under the input lock.
    boost::asio::awaitable<std::expected<void, std::string>> write_input(const nlohmann::json& value);
    /// Stops the process and confirms its exit.
    boost::asio::awaitable<std::expected<void, std::string>> cut_off();

    ClaudeTurnProgress progress;
    /// The message of the latest unconfirmed cut-off.
    std::optional<std::string> cutoff_error() const;
    /// Records that the output reader could not confirm the process exit: the thread stays
    /// blocked until a later cut-off confirms it. `group_signal_failed` says whether the
    /// reader's own kill of the process group failed, which a later cut-off must know.
    void record_unconfirmed_exit(std::string message, bool group_signal_failed);

private:
    const std::chrono::milliseconds m_cutoff_deadline;
    mutable std::mutex m_cutoff_mutex;
    std::optional<std::string> m_cutoff_error;
    /// Whether a cut-off's group signal failed; only then is a process found reaped
    /// afterwards left unconfirmed.
    bool m_group_signal_failed = false;
    std::mutex m_context_mutex;
    std::optional<PendingContextRequest> m_pending_context_request;
};

/// Counts the running background local agents of a `background_tasks_changed` task list.
std::size_t count_running_background_agents(const nlohmann::json& tasks);

/// Running Claude turns by thread, one per thread.
using ClaudeTurnRegistry = process::AsyncLocked<std::map<std::string, std::shared_ptr<ClaudeTurn>>>;

/// Whether any registered turn still runs or awaits a confirmed cut-off.
boost::asio::awaitable<bool> any_claude_turn_active(ClaudeTurnRegistry& turns);

/// Removes the thread's entry only when it is this very turn, never a successor.
boost::asio::awaitable<void> take_claude_turn(ClaudeTurnRegistry& turns, std::string thread_id, std::shared_ptr<ClaudeTurn> turn);

}
