#pragma once

// The registry of helper-model requests: at most two run at once (one per request id), a
// cancel that came before its request is remembered for a while (a tombstone), and the
// temporary workspaces whose deletion is still owed are kept until it succeeds.
//
// Lock order: a request's `completion` lock, then the registry lock, then the request's
// `workspace` or `process` lock. No provider process is waited for under the registry lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tavrin_vazi_lib::run_discovery {

/// The provider process of a native request as it was started.
struct HelperProcessRecord {
    std::uint32_t pid = 0;
    /// As the process table reported it; 0 when it was unknown.
    std::uint64_t start_time = 0;

    bool operator==(const HelperProcessRecord&) const = default;
};

/// A wake-up for everyone waiting at the moment it is given; it stores nothing.
class Broadcast {
public:
    void notify_all();
    /// Waits for the next notification or until `deadline`; true when woken.
    bool wait_until(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::uint64_t m_generation = 0;
};

/// A wake-up that keeps one permit: a signal given before anyone waits is kept for the waiter.
class OnePermit {
public:
    void signal();
    /// Takes the permit, waiting for it until `deadline`; true when taken.
    bool take_until(std::chrono::steady_clock::time_point deadline);
    /// Takes the permit only if one is there.
    bool try_take();

private:
    std::mutex m_mutex;
    std::condition_variable m_signalled;
    bool m_permit = false;
};

/// A provider process whose stop was not confirmed, kept until its retirement succeeds.
struct RetainedHelper;

/// One helper request between its reservation and its release.
struct ActiveDiscovery {
    std::mutex process_lock;
    std::optional<HelperProcessRecord> process;
    std::mutex workspace_lock;
    std::optional<std::filesystem::path> workspace;
    std::mutex completion_lock;
    /// How the request ended, for a later cancel: a clean-up failure or an unconfirmed stop.
    std::optional<std::string> completion;
    Broadcast settled;
    OnePermit cancel;
    /// The provider process has not confirmed that it stopped; the request stays registered.
    std::atomic<bool> retirement_pending = false;
    std::atomic<bool> cancelled = false;
    std::atomic<bool> released = false;
    /// The process handed over when its stop was unconfirmed (under `process_lock`).
    std::shared_ptr<RetainedHelper> retirement;

    /// Forgets the recorded process when it is still `expected` (both absent, or equal).
    void clear_process_if(const std::optional<HelperProcessRecord>& expected);
};

class RunDiscoveryState;

/// A request's place in the registry, owned by its runner. Ending it releases the place,
/// unless the provider's stop is unconfirmed: then the retirement releases it.
class DiscoveryReservation {
public:
    DiscoveryReservation(std::string request_id, std::shared_ptr<RunDiscoveryState> state, std::shared_ptr<ActiveDiscovery> entry);
    DiscoveryReservation(const DiscoveryReservation&) = delete;
    DiscoveryReservation& operator=(const DiscoveryReservation&) = delete;
    DiscoveryReservation(DiscoveryReservation&&) noexcept = default;
    DiscoveryReservation& operator=(DiscoveryReservation&&) = delete;
    ~DiscoveryReservation();

    const std::string& request_id() const { return m_request_id; }
    const std::shared_ptr<ActiveDiscovery>& entry() const { return m_entry; }
    const std::shared_ptr<RunDiscoveryState>& state() const { return m_state; }

private:
    std::string m_request_id;
    std::shared_ptr<RunDiscoveryState> m_state;
    std::shared_ptr<ActiveDiscovery> m_entry;
};

/// The process-wide registry of helper requests; shared by every holder.
class RunDiscoveryState : public std::enable_shared_from_this<RunDiscoveryState> {
public:
    using Clock = std::chrono::steady_clock;
    using Now = Clock::time_point (*)();

    static constexpr std::size_t max_active = 2;
    static constexpr std::size_t max_tombstones = 256;

    explicit RunDiscoveryState(std::chrono::milliseconds tombstone_age = std::chrono::seconds(120), Now now = &Clock::now);

    /// Takes a place for `request_id` (used as passed). Refused when a cancel for it came
    /// first, when it already runs, or when two requests run.
    std::expected<DiscoveryReservation, std::string> reserve(const std::string& request_id);
    /// Gives the place back if `request_id` still maps to `entry`; a recorded workspace is kept for deletion.
    void release(const std::string& request_id, const std::shared_ptr<ActiveDiscovery>& entry);
    /// Marks the running request cancelled and answers it; without one, remembers the cancel.
    std::shared_ptr<ActiveDiscovery> cancel_or_tombstone(const std::string& request_id);

    /// At exit: every running request, taken out of the registry, and the workspaces still owed.
    std::map<std::string, std::shared_ptr<ActiveDiscovery>> drain_active();
    std::set<std::filesystem::path> take_retained_workspaces();

    /// Where the requests' usage reports go (compact JSON text): the page unless replaced.
    std::function<void(const std::string& payload_text)> usage_sink() const;
    void set_usage_sink(std::function<void(const std::string& payload_text)> sink);

    /// For tests and diagnostics.
    std::size_t active_count();
    std::size_t tombstone_count();
    std::set<std::filesystem::path> retained_workspaces();

private:
    void prune_tombstones(Clock::time_point now);

    std::mutex m_lock;
    std::map<std::string, std::shared_ptr<ActiveDiscovery>> m_active;
    std::map<std::string, Clock::time_point> m_tombstones;
    std::set<std::filesystem::path> m_retained;
    std::chrono::milliseconds m_tombstone_age;
    Now m_now;
    mutable std::mutex m_sink_lock;
    std::function<void(const std::string&)> m_usage_sink;
};

/// A control character, as helper requests and answers refuse them: below U+0020 or U+007F to U+009F.
inline bool is_control_character(char32_t character)
{
    return character < 0x20 || (character >= 0x7F && character <= 0x9F);
}

/// "{label} is invalid." unless the value, trimmed of white space, is 1 to `max_bytes` bytes
/// long, does not begin with "-" and holds no control character.
std::expected<void, std::string> validate_token(std::string_view value, std::string_view label, std::size_t max_bytes);

/// What a helper request names; normalised in place by `validate_options`.
struct RunDiscoveryOptions {
    std::string request_id;
    std::string cwd;
    std::string provider;
    std::string model;
    std::string effort;
    std::optional<std::string> lm_studio_base_url;
    /// The provider's priority tier (Codex only).
    bool fast = false;
    /// A check discovery (the page's purpose "checks"); carried unchanged.
    bool checks = false;
};

/// Trims and lower-cases the options, then checks them in order; answers the project folder.
std::expected<std::filesystem::path, std::string> validate_options(RunDiscoveryOptions& options);

/// Replaces the request's recorded workspace.
void set_request_workspace(ActiveDiscovery& entry, std::optional<std::filesystem::path> path);
/// How the request ended, when it ended otherwise than well.
std::optional<std::string> request_completion_result(ActiveDiscovery& entry);

/// True only for "tavrin-run-discovery-…" directly inside the system temporary folder.
bool is_discovery_workspace(const std::filesystem::path& path);
/// The system temporary folder: TMPDIR when set and absolute, else /tmp.
std::filesystem::path system_temporary_folder();
/// Deletes what it can of `paths`, keeping only those whose deletion failed; never deletes a
/// path that is no helper workspace.
void remove_retained_workspaces(std::set<std::filesystem::path>& paths);
/// Deletes a folder and what it holds without following any link inside; "not found" is success.
std::expected<void, std::error_code> remove_workspace_tree(const std::filesystem::path& folder);

}
