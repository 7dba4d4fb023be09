#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtimes/codex/codex_timings.hpp"

namespace tavrin_vazi_lib {

class RuntimeLifecycle;

/// "The Codex runtime is refreshing its model catalog. Try this action again in a moment."
extern const char* const codex_refreshing_sentence;
/// The busy sentence of a runtime restart or a model-service key change.
extern const char* const codex_restart_busy_sentence;
/// The busy sentence of an OpenAI billing, key or sign-in change.
extern const char* const codex_billing_busy_sentence;
/// The busy sentence of the page's restart reservation around a model catalogue refresh.
extern const char* const codex_catalog_busy_sentence;

/// What the lifecycle knows of the shared app server and of the Codex work in flight.
struct LifecycleRecord {
    using Clock = CodexTimings::Clock;

    std::optional<std::string> instance;
    std::optional<std::string> refresh_token;
    Clock::time_point refresh_deadline {};
    bool refresh_held = false;
    bool refresh_allows_sign_in = false;
    std::set<std::string> active_turn_threads;
    std::set<std::string> started_turn_threads;
    std::set<std::string> running_subagent_threads;
    std::set<std::string> finished_threads;
    std::map<std::string, std::string> subagent_owner_calls;
    std::set<std::pair<std::string, std::string>> subagent_call_pairs;
    std::map<std::string, std::map<std::string, std::string>> call_owner_snapshots;
    std::map<std::string, std::string> subagent_activity_calls;
    std::set<std::string> reassigned_subagent_threads;
    std::set<std::string> pending_turn_starts;
    std::set<std::string> compacting_threads;
    std::set<std::string> pending_compactions;
    std::set<std::uint64_t> command_request_ids;
    std::uint64_t command_count = 0;
    std::uint64_t request_count = 0;
    std::uint64_t rpc_call_count = 0;
    /// Page calls of read-only methods in flight: a restart waits for them, but they are not
    /// work that keeps a refresh or a billing change from being reserved.
    std::uint64_t rpc_read_count = 0;

    /// Whether Codex work runs: a busy set is non-empty or a counter is above zero.
    bool busy() const;
    /// Empties every set and map and the command and request counters.
    void empty_instance_work();
};

/// A recorded runtime refresh. When it was made by a lifecycle, dropping it releases the
/// token, so a holder that is cancelled cannot keep Codex refreshing until the next start.
class RefreshReservation {
public:
    RefreshReservation(std::string token, std::shared_ptr<RuntimeLifecycle> lifecycle = {});
    RefreshReservation(RefreshReservation&& other) noexcept;
    RefreshReservation& operator=(RefreshReservation&& other) noexcept;
    RefreshReservation(const RefreshReservation&) = delete;
    RefreshReservation& operator=(const RefreshReservation&) = delete;
    ~RefreshReservation();

    /// Keeps the reservation past this object, for a holder that releases it by token.
    std::string disarm();

    std::string token;

private:
    std::shared_ptr<RuntimeLifecycle> m_lifecycle;
};

/// One admitted request to the app server. Finished exactly once: by `finish`, or on drop
/// as failed (and uncertain when a command id was registered, so a cancelled command that
/// may still run stays counted).
class RuntimeActivityGuard {
public:
    RuntimeActivityGuard(std::shared_ptr<RuntimeLifecycle> lifecycle, std::string instance, std::string method,
        std::optional<std::string> thread_id);
    RuntimeActivityGuard(RuntimeActivityGuard&& other) noexcept;
    RuntimeActivityGuard& operator=(RuntimeActivityGuard&&) = delete;
    ~RuntimeActivityGuard();

    /// Records the JSON-RPC id of a "command/exec" while its instance is current.
    void register_command_request(std::uint64_t id);
    /// Ends the request: succeeded means the server answered a result, uncertain that it
    /// was written and no protocol answer arrived.
    void finish(bool succeeded, bool uncertain);

    const std::optional<std::uint64_t>& command_id() const { return m_command_id; }

private:
    std::shared_ptr<RuntimeLifecycle> m_lifecycle;
    std::optional<std::uint64_t> m_command_id;
    std::string m_instance;
    std::string m_method;
    std::optional<std::string> m_thread_id;
    bool m_finished = false;
};

/// One admitted page RPC call, counted until dropped.
class RuntimeRpcGuard {
public:
    explicit RuntimeRpcGuard(std::shared_ptr<RuntimeLifecycle> lifecycle, bool read_only = false);
    RuntimeRpcGuard(RuntimeRpcGuard&& other) noexcept;
    RuntimeRpcGuard& operator=(RuntimeRpcGuard&&) = delete;
    ~RuntimeRpcGuard();

private:
    std::shared_ptr<RuntimeLifecycle> m_lifecycle;
    bool m_read_only = false;
};

/// Admitted with a guard, admitted untracked (no value: a read-only method), or refused.
using ActivityAdmission = std::expected<std::optional<RuntimeActivityGuard>, std::string>;

/// The one admission record of the shared Codex app server: which instance is current,
/// which Codex work is in flight and whether a runtime refresh is reserved.
class RuntimeLifecycle : public std::enable_shared_from_this<RuntimeLifecycle> {
public:
    /// The record with its lock held.
    class Locked {
    public:
        explicit Locked(RuntimeLifecycle& lifecycle)
            : m_lock(lifecycle.m_mutex)
            , m_record(lifecycle.m_record)
        {
        }
        LifecycleRecord* operator->() { return &m_record; }
        LifecycleRecord& operator*() { return m_record; }

    private:
        std::unique_lock<std::mutex> m_lock;
        LifecycleRecord& m_record;
    };

    static std::shared_ptr<RuntimeLifecycle> create(CodexTimings timings = {});

    Locked lock() { return Locked(*this); }
    const CodexTimings& timings() const { return m_timings; }

    void begin_instance(const std::string& instance);
    void clear_instance(const std::string& instance);
    ActivityAdmission begin_activity(
        const std::string& instance, std::string_view method, const std::optional<std::string>& thread_id);
    void settle_command_response(const std::string& instance, std::uint64_t request_id);
    std::expected<RuntimeRpcGuard, std::string> begin_rpc_call(std::string_view method);
    std::expected<RefreshReservation, std::string> reserve_refresh(bool allow_sign_in, std::string_view busy);
    void release_refresh(const std::string& token);
    std::expected<RefreshReservation, std::string> reserve_restart(std::string_view busy);
    std::expected<void, std::string> validate_restart(const std::string& token);
    std::expected<void, std::string> auth_change_idle();
    /// The threads the instance still owns: active turns, running sub-agents, pending starts.
    std::set<std::string> owned_thread_ids(const std::string& instance);
    /// Sub-agent owners, then finished, then running threads, without repeats.
    std::vector<std::string> observed_native_thread_ids();
    /// Applies one server message of the given instance to the thread sets.
    void observe_server_message(const std::string& instance, const nlohmann::json& message);

private:
    friend class RuntimeActivityGuard;
    friend class RuntimeRpcGuard;

    explicit RuntimeLifecycle(CodexTimings timings);
    void expire_reservation(LifecycleRecord& record) const;
    std::expected<RefreshReservation, std::string> reserve(
        std::string_view busy, std::chrono::milliseconds lasting, bool held, bool allow_sign_in);

    CodexTimings m_timings;
    std::mutex m_mutex;
    LifecycleRecord m_record;
};

/// Whether the method only reads; `including_initialize` selects the admission list of 14
/// over the page RPC list of 13.
bool is_read_only_codex_method(std::string_view method, bool including_initialize);

/// An agent state's status: the state itself when it is a text, else its text `status`.
std::optional<std::string> status_field(const nlohmann::json& state);
/// Adds every member name of a JSON object to the set.
void extend_id_set(std::set<std::string>& ids, const nlohmann::json& object);

}
