/*
 * Decides which Codex work may start and when the runtime may be refreshed, restarted or signed in
 * anew. A single locked LifecycleRecord holds the current instance, its threads, its counters and
 * at most one refresh reservation. begin_activity and begin_rpc_call admit work and return guards
 * that take it off the record when they end, while reserve refuses a reservation as long as work
 * is on record. Work is tied to an instance id, so a guard that outlives its server leaves the
 * counts of the next one alone.
 */
#include "runtimes/codex/runtime_lifecycle.hpp"

#include <algorithm>
#include <array>

#include "release_qa/uuid.hpp"

namespace tavrin_vazi_lib {

const char* const codex_refreshing_sentence
    = "The Codex runtime is refreshing its model catalog. Try this action again in a moment.";
const char* const codex_restart_busy_sentence
    = "A Codex turn, command, or request is still active. Finish active work before restarting the runtime.";
const char* const codex_billing_busy_sentence = "Finish or stop active Codex work (turns, commands, sub-agents or "
                                                "requests) before changing how OpenAI is billed.";
const char* const codex_catalog_busy_sentence
    = "A Codex turn or command is still active. Finish active work before refreshing the model catalog.";

namespace {

// The refusal text in begin_activity spells this number out, so the two must change together.
constexpr std::uint64_t command_limit = 128;

// Methods on this list pass begin_activity without being counted, even during a refresh. A method
// that starts work must stay off it, or a restart could cut that work off unnoticed.
constexpr std::array<std::string_view, 14> read_only_methods { "initialize", "model/list", "thread/list",
    "thread/read", "skills/list", "fs/readFile", "account/read", "thread/search", "gitDiffToRemote",
    "fuzzyFileSearch", "fs/readDirectory", "thread/turns/list", "mcpServerStatus/list", "account/rateLimits/read" };

// The counters are unsigned, so lowering one from 0 would wrap to a huge value and leave the
// runtime busy for good.
void lower_counter(std::uint64_t& counter)
{
    if (counter > 0)
        --counter;
}

bool is_turn_start(std::string_view method)
{
    return method == "turn/start" || method == "review/start";
}

}

bool is_read_only_codex_method(std::string_view method, bool including_initialize)
{
    // Callers differ on this one: begin_activity lets the handshake pass uncounted, while
    // begin_rpc_call treats it as a call that changes something.
    if (method == "initialize")
        return including_initialize;
    return std::ranges::find(read_only_methods, method) != read_only_methods.end();
}

// Read-only RPC calls are left out, so a reservation can be made while they run; validate_restart
// checks for them later.
bool LifecycleRecord::busy() const
{
    return !active_turn_threads.empty() || !running_subagent_threads.empty() || !reassigned_subagent_threads.empty()
        || !pending_turn_starts.empty() || !compacting_threads.empty() || !pending_compactions.empty()
        || command_count > 0 || request_count > 0 || rpc_call_count > 0;
}

// The RPC counters and the reservation are kept on purpose. RPC guards belong to no instance and
// lower their counter when they end, and a restart replaces the instance while its own reservation
// stands.
void LifecycleRecord::empty_instance_work()
{
    active_turn_threads.clear();
    started_turn_threads.clear();
    running_subagent_threads.clear();
    finished_threads.clear();
    subagent_owner_calls.clear();
    subagent_call_pairs.clear();
    call_owner_snapshots.clear();
    subagent_activity_calls.clear();
    reassigned_subagent_threads.clear();
    pending_turn_starts.clear();
    compacting_threads.clear();
    pending_compactions.clear();
    command_request_ids.clear();
    command_count = 0;
    request_count = 0;
}

// ---- RefreshReservation ----

RefreshReservation::RefreshReservation(std::string token_text, std::shared_ptr<RuntimeLifecycle> lifecycle)
    : token(std::move(token_text))
    , m_lifecycle(std::move(lifecycle))
{
}

// The source loses its lifecycle, so its destructor releases nothing and the token has one owner.
RefreshReservation::RefreshReservation(RefreshReservation&& other) noexcept
    : token(std::move(other.token))
    , m_lifecycle(std::exchange(other.m_lifecycle, nullptr))
{
}

RefreshReservation& RefreshReservation::operator=(RefreshReservation&& other) noexcept
{
    if (this != &other) {
        // The token held until now is released first; once overwritten, nothing here could name it
        // any more.
        if (m_lifecycle)
            m_lifecycle->release_refresh(token);
        token = std::move(other.token);
        m_lifecycle = std::exchange(other.m_lifecycle, nullptr);
    }
    return *this;
}

RefreshReservation::~RefreshReservation()
{
    if (m_lifecycle)
        m_lifecycle->release_refresh(token);
}

// The reservation itself stays on record. From here on the caller must pass the token to
// release_refresh, or, if it is not held, let it expire.
std::string RefreshReservation::disarm()
{
    m_lifecycle.reset();
    return token;
}

// ---- RuntimeActivityGuard ----

RuntimeActivityGuard::RuntimeActivityGuard(std::shared_ptr<RuntimeLifecycle> lifecycle, std::string instance,
    std::string method, std::optional<std::string> thread_id)
    : m_lifecycle(std::move(lifecycle))
    , m_instance(std::move(instance))
    , m_method(std::move(method))
    , m_thread_id(std::move(thread_id))
{
}

RuntimeActivityGuard::RuntimeActivityGuard(RuntimeActivityGuard&& other) noexcept
    : m_lifecycle(std::exchange(other.m_lifecycle, nullptr))
    , m_command_id(other.m_command_id)
    , m_instance(std::move(other.m_instance))
    , m_method(std::move(other.m_method))
    , m_thread_id(std::move(other.m_thread_id))
    , m_finished(std::exchange(other.m_finished, true))
{
}

// A guard dropped without finish, for example by a cancelled call, counts as failed. If a command
// id was registered the outcome is uncertain instead, as the command may still be running, and it
// stays counted.
RuntimeActivityGuard::~RuntimeActivityGuard()
{
    if (m_lifecycle && !m_finished)
        finish(false, m_command_id.has_value());
}

// Ties the counted command to its request id, so that settle_command_response can find it even
// after this guard has ended.
void RuntimeActivityGuard::register_command_request(std::uint64_t id)
{
    if (m_method != "command/exec" || !m_lifecycle)
        return;
    auto record = m_lifecycle->lock();
    if (record->instance != m_instance)
        return;
    record->command_request_ids.insert(id);
    m_command_id = id;
}

// There are three outcomes: success, failure and uncertain. Only a certain failure undoes the
// active or compacting mark set by begin_activity; after success or doubt the thread stays marked,
// since the work may be going on.
void RuntimeActivityGuard::finish(bool succeeded, bool uncertain)
{
    if (m_finished || !m_lifecycle)
        return;
    m_finished = true;
    auto record = m_lifecycle->lock();
    // A new instance has already emptied the sets and zeroed the counters, so lowering them here
    // would take away work of the new server.
    if (record->instance != m_instance)
        return;
    lower_counter(record->request_count);
    bool failed = !succeeded && !uncertain;
    if (m_thread_id && is_turn_start(m_method)) {
        record->pending_turn_starts.erase(*m_thread_id);
        // A thread already seen as started keeps its active mark, even though the request that
        // started it failed.
        if (failed && !record->started_turn_threads.contains(*m_thread_id))
            record->active_turn_threads.erase(*m_thread_id);
    }
    if (m_thread_id && m_method == "thread/compact/start") {
        record->pending_compactions.erase(*m_thread_id);
        if (failed)
            record->compacting_threads.erase(*m_thread_id);
    }
    if (m_method == "command/exec" && !uncertain) {
        // A command without a registered id has nothing else to settle it, so it is lowered
        // directly. With an id, the erase decides who lowers: if settle_command_response removed
        // id 7 and took the count from 1 to 0, the erase here yields 0 and the count is left
        // alone.
        if (!m_command_id)
            lower_counter(record->command_count);
        else if (record->command_request_ids.erase(*m_command_id) > 0)
            lower_counter(record->command_count);
    }
}

// ---- RuntimeRpcGuard ----

RuntimeRpcGuard::RuntimeRpcGuard(std::shared_ptr<RuntimeLifecycle> lifecycle, bool read_only)
    : m_lifecycle(std::move(lifecycle))
    , m_read_only(read_only)
{
}

RuntimeRpcGuard::RuntimeRpcGuard(RuntimeRpcGuard&& other) noexcept
    : m_lifecycle(std::exchange(other.m_lifecycle, nullptr))
    , m_read_only(other.m_read_only)
{
}

RuntimeRpcGuard::~RuntimeRpcGuard()
{
    if (!m_lifecycle)
        return;
    // There is no instance check here, because these counters carry over from one server to the
    // next.
    auto record = m_lifecycle->lock();
    lower_counter(m_read_only ? record->rpc_read_count : record->rpc_call_count);
}

// ---- RuntimeLifecycle ----

RuntimeLifecycle::RuntimeLifecycle(CodexTimings timings)
    : m_timings(std::move(timings))
{
}

std::shared_ptr<RuntimeLifecycle> RuntimeLifecycle::create(CodexTimings timings)
{
    // Guards and reservations get their owner from shared_from_this, which needs the object to be
    // held by a shared_ptr.
    return std::shared_ptr<RuntimeLifecycle>(new RuntimeLifecycle(std::move(timings)));
}

// Reservations have no timer: each method that depends on one calls this first, under the lock.
// One made at second 10 with 60 seconds to last is dropped by the first such call at second 70 or
// later, unless it is held.
void RuntimeLifecycle::expire_reservation(LifecycleRecord& record) const
{
    if (record.refresh_token && !record.refresh_held && m_timings.now() >= record.refresh_deadline)
        record.refresh_token.reset();
}

void RuntimeLifecycle::begin_instance(const std::string& instance)
{
    auto record = lock();
    record->instance = instance;
    record->empty_instance_work();
}

// A late call for a server that has been replaced does nothing, so it cannot wipe the record of
// its successor.
void RuntimeLifecycle::clear_instance(const std::string& instance)
{
    auto record = lock();
    if (record->instance != instance)
        return;
    record->instance.reset();
    record->empty_instance_work();
}

// Returns an error when refused, an empty optional for read-only methods, which need no tracking,
// and otherwise a guard. All refusals come before the first change to the record, so a refused
// request leaves nothing to undo.
ActivityAdmission RuntimeLifecycle::begin_activity(
    const std::string& instance, std::string_view method, const std::optional<std::string>& thread_id)
{
    if (is_read_only_codex_method(method, true))
        return std::optional<RuntimeActivityGuard> {};
    auto record = lock();
    expire_reservation(*record);
    if (record->refresh_token) {
        bool sign_in = method == "account/logout" || method == "account/login/start";
        if (!(record->refresh_allows_sign_in && sign_in))
            return std::unexpected(codex_refreshing_sentence);
    }
    if (record->instance != instance)
        return std::unexpected("The Codex runtime is changing. Try this action again in a moment.");
    // At 127 commands one more is admitted and makes 128; the next is refused. Uncertain commands
    // count too, until their response arrives or the instance changes.
    if (method == "command/exec" && record->command_count >= command_limit)
        return std::unexpected("The runtime already owns 128 running or unresolved commands. Stop or settle "
                               "existing commands before starting another.");
    ++record->request_count;
    if (thread_id && is_turn_start(method)) {
        // The two sets end at different times: the pending mark goes when the request finishes,
        // while the active mark outlasts a successful start and keeps the runtime busy during the
        // turn.
        record->pending_turn_starts.insert(*thread_id);
        record->active_turn_threads.insert(*thread_id);
    }
    if (thread_id && method == "thread/compact/start") {
        record->pending_compactions.insert(*thread_id);
        record->compacting_threads.insert(*thread_id);
    }
    if (method == "command/exec")
        ++record->command_count;
    return std::optional<RuntimeActivityGuard>(
        std::in_place, shared_from_this(), instance, std::string(method), thread_id);
}

void RuntimeLifecycle::settle_command_response(const std::string& instance, std::uint64_t request_id)
{
    auto record = lock();
    if (record->instance != instance)
        return;
    // Erasing the id first makes a repeated response harmless, and keeps this and the guard's
    // finish from both lowering the count for one command.
    if (record->command_request_ids.erase(request_id) > 0)
        lower_counter(record->command_count);
}

std::expected<RuntimeRpcGuard, std::string> RuntimeLifecycle::begin_rpc_call(std::string_view method)
{
    auto record = lock();
    expire_reservation(*record);
    bool read_only = is_read_only_codex_method(method, false);
    // An unheld reservation still lets read-only calls in, so the page can go on reading before it
    // restarts. A held one means the server may be going away, so reads are refused as well.
    if (record->refresh_token && (!read_only || record->refresh_held))
        return std::unexpected(codex_refreshing_sentence);
    ++(read_only ? record->rpc_read_count : record->rpc_call_count);
    return RuntimeRpcGuard(shared_from_this(), read_only);
}

// The checks and the new reservation share one lock, so no work can slip in between finding the
// runtime idle and closing it. An expired token is dropped first and does not block a new one.
std::expected<RefreshReservation, std::string> RuntimeLifecycle::reserve(
    std::string_view busy, std::chrono::milliseconds lasting, bool held, bool allow_sign_in)
{
    auto record = lock();
    expire_reservation(*record);
    if (record->refresh_token)
        return std::unexpected("A Codex runtime refresh is already in progress.");
    if (record->busy())
        return std::unexpected(std::string(busy));
    auto uuid = release_qa::random_uuid_v4();
    if (!uuid)
        return std::unexpected(uuid.error());
    auto token = release_qa::uuid_text(*uuid);
    record->refresh_token = token;
    record->refresh_deadline = m_timings.now() + lasting;
    record->refresh_held = held;
    record->refresh_allows_sign_in = allow_sign_in;
    return RefreshReservation(std::move(token), shared_from_this());
}

std::expected<RefreshReservation, std::string> RuntimeLifecycle::reserve_refresh(
    bool allow_sign_in, std::string_view busy)
{
    return reserve(busy, m_timings.refresh_reservation, true, allow_sign_in);
}

std::expected<RefreshReservation, std::string> RuntimeLifecycle::reserve_restart(std::string_view busy)
{
    // Not held, so that a page which never comes back with its token blocks Codex work only until
    // the deadline.
    return reserve(busy, m_timings.restart_reservation, false, false);
}

void RuntimeLifecycle::release_refresh(const std::string& token)
{
    auto record = lock();
    if (record->refresh_token == token)
        record->refresh_token.reset();
}

std::expected<void, std::string> RuntimeLifecycle::validate_restart(const std::string& token)
{
    auto record = lock();
    expire_reservation(*record);
    // Here reads count too, since a restart would cut them off. This refusal keeps the
    // reservation, so the same token can be tried again until its time runs out.
    if (record->rpc_call_count > 0 || record->rpc_read_count > 0)
        return std::unexpected("A Codex request is still finishing. Try the model catalog refresh again.");
    if (record->refresh_token != token)
        return std::unexpected("The Codex runtime refresh reservation expired. Refresh the model catalog again.");
    // From here on time no longer ends the reservation; restart_under must release it.
    record->refresh_held = true;
    return {};
}

// Looser than busy(): open requests and RPC calls do not count, only turns, sub-agents,
// compactions and commands.
std::expected<void, std::string> RuntimeLifecycle::auth_change_idle()
{
    auto record = lock();
    bool sets_busy = !record->active_turn_threads.empty() || !record->running_subagent_threads.empty()
        || !record->reassigned_subagent_threads.empty() || !record->pending_turn_starts.empty()
        || !record->compacting_threads.empty() || !record->pending_compactions.empty();
    if (sets_busy || record->command_count > 0)
        return std::unexpected("Finish or stop active Codex turns before changing the OpenAI sign-in.");
    return {};
}

// Gives an empty set for an instance that is not the current one. Otherwise it joins active,
// sub-agent and pending threads, and the set removes duplicates.
std::set<std::string> RuntimeLifecycle::owned_thread_ids(const std::string& instance)
{
    auto record = lock();
    if (record->instance != instance)
        return {};
    std::set<std::string> owned = record->active_turn_threads;
    owned.insert(record->running_subagent_threads.begin(), record->running_subagent_threads.end());
    owned.insert(record->pending_turn_starts.begin(), record->pending_turn_starts.end());
    return owned;
}

// Keeps the order of first sight: with a among the owner calls, a and b finished and c running,
// the result is a, b, c.
std::vector<std::string> RuntimeLifecycle::observed_native_thread_ids()
{
    auto record = lock();
    std::vector<std::string> ids;
    std::set<std::string> seen;
    auto add = [&](const std::string& id) {
        if (seen.insert(id).second)
            ids.push_back(id);
    };
    for (const auto& [thread, call] : record->subagent_owner_calls)
        add(thread);
    for (const auto& thread : record->finished_threads)
        add(thread);
    for (const auto& thread : record->running_subagent_threads)
        add(thread);
    return ids;
}

}
