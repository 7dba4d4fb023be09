/*
 * Decides whether a tool's servers work by starting them and judging their answer to "initialize".
 * verify_tool drives it: it finds the launches, checks them against the project, and returns at
 * once when health is remembered for the present executable identities. Otherwise it takes the
 * tool's gate, then a process-wide probe slot, and probes the servers one after another.
 * Identities are read again after each wait and each probe, so a result is tied to the executable
 * that gave it. Gate and slot are released by their guards on every return.
 */
#include "language_tools/probe.hpp"

#include <csignal>
#include <list>
#include <map>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "language_tools/language_framing.hpp"
#include "language_tools/launch_safety.hpp"

namespace tavrin_vazi_lib::language_tools {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

// "Unavailable" is reported when identities cannot be read, "changed" when they can no longer be
// matched to those taken before the probe.
constexpr const char* executable_unavailable = "The language server executable is unavailable.";
constexpr const char* executable_changed = "The language server executable changed during verification.";

/// Four probes at a time in the whole process; waiters are served in arrival order.
class ProbeSlots {
public:
    // Holds one slot and gives it back on destruction. Moving clears the source's owner, so a slot
    // is released once however often the permit is moved.
    class Permit {
    public:
        explicit Permit(ProbeSlots* owner)
            : m_owner(owner)
        {
        }
        Permit(Permit&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr))
        {
        }
        Permit& operator=(Permit&&) = delete;
        ~Permit()
        {
            if (m_owner)
                m_owner->release();
        }

    private:
        ProbeSlots* m_owner;
    };

    asio::awaitable<Permit> acquire()
    {
        // Runs when the operation is awaited. It either takes a free slot or queues the
        // resumption; in both cases the slot already belongs to the waiter when the coroutine
        // continues, so the Permit is built without further counting.
        auto initiation = [this](auto handler) {
            auto on = asio::get_associated_executor(handler);
            auto resume = [on, handler = std::move(handler)]() mutable {
                // Posting to the waiter's own executor keeps its coroutine from running inside
                // release(), which is called from another permit's destructor.
                asio::post(on, [handler = std::move(handler)]() mutable { std::move(handler)(); });
            };
            std::unique_lock lock(m_mutex);
            if (m_free > 0) {
                --m_free;
                lock.unlock();
                resume();
                return;
            }
            // Reached only with no free slot. Since release() raises m_free only when the queue is
            // empty, free slots and waiters never exist together.
            m_queue.push_back(std::move(resume));
        };
        auto operation = asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation), asio::use_awaitable);
        co_await std::move(operation);
        co_return Permit(this);
    }

private:
    void release()
    {
        std::unique_lock lock(m_mutex);
        if (m_queue.empty()) {
            ++m_free;
            return;
        }
        // The slot passes straight to the oldest waiter and m_free stays as it is, so a newcomer
        // cannot overtake. With four probes running and a fifth waiting, one release leaves m_free
        // at 0 and resumes the fifth.
        auto next = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        next();
    }

    std::mutex m_mutex;
    int m_free = 4;
    // The resumption owns a move-only completion handler, which std::function could not store.
    std::list<std::move_only_function<void()>> m_queue;
};

ProbeSlots& probe_slots()
{
    static ProbeSlots slots;
    return slots;
}

json initialize_request(const LaunchSpec& launch)
{
    // The id 1 is what exchange() looks for in the answer. The process, root and workspace fields
    // are null, so the request names no project.
    return json { { "id", 1 }, { "jsonrpc", "2.0" }, { "method", "initialize" },
        { "params",
            { { "capabilities", json::object() },
                { "initializationOptions", launch.initialization_options.value_or(json(nullptr)) },
                { "processId", nullptr }, { "rootUri", nullptr }, { "workspaceFolders", nullptr } } } };
}

/// Writes the request and reads up to 32 messages for its answer.
asio::awaitable<std::expected<void, std::string>> exchange(process::Child& child, const LaunchSpec& launch)
{
    auto input = child.take_stdin();
    if (!input)
        co_return std::unexpected("The language server input is unavailable.");
    auto request = initialize_request(launch);
    auto sending = language_framing::send_message(std::move(request), input);
    auto sent = co_await std::move(sending);
    if (!sent)
        co_return sent;
    auto output = child.take_stdout();
    if (!output)
        co_return std::unexpected("The language server output is unavailable.");
    language_framing::MessageReader reader(std::move(*output));
    // Servers may send logs and notifications before they answer. These are skipped but counted,
    // so a server that keeps talking ends the loop after 32 messages, each read with a limit of
    // 1048576 bytes (1 MiB).
    for (int read = 0; read < 32; ++read) {
        auto message = co_await reader.read_message(1048576);
        if (!message)
            co_return std::unexpected(message.error());
        if (!message->is_object())
            continue;
        auto id = message->find("id");
        // The type is tested before get, so an id that is a string, such as "1", is skipped rather
        // than converted or thrown on.
        if (id == message->end() || !id->is_number_integer() || id->get<std::int64_t>() != 1)
            continue;
        auto capabilities = json::json_pointer("/result/capabilities");
        // For an error answer without "result", contains is false and at() is not reached, so a
        // refusal does not throw.
        if (message->contains(capabilities) && message->at(capabilities).is_object())
            co_return std::expected<void, std::string> {};
        co_return std::unexpected("The language server refused initialization.");
    }
    co_return std::unexpected("The language server did not complete initialization.");
}

bool all_healthy(const HealthKey& key, const ToolIdentity& identities)
{
    // A remembered failure and a missing entry both give false. The caller then takes the slow
    // path, where a remembered failure is returned with its text.
    for (const auto& identity : identities) {
        auto answer = cached_health(key, identity);
        if (!answer || !answer->healthy())
            return false;
    }
    return true;
}

}

asio::awaitable<std::expected<OwnedProcess, std::string>> OwnedProcess::spawn(const process::Command& command)
{
    auto executor = co_await asio::this_coro::executor;
    auto child = process::Child::spawn(command, executor);
    if (!child)
        co_return std::unexpected("The language server could not start.");
    co_return OwnedProcess(std::move(*child));
}

void OwnedProcess::kill_now() noexcept
{
    // The pointer is empty after a move, so destroying the moved-from object kills nothing.
    if (!m_child)
        return;
    // The group first, while the leader is not reaped, so its id cannot name another group.
    (void)m_child->signal_group(SIGKILL);
    (void)m_child->start_kill();
}

OwnedProcess::~OwnedProcess()
{
    // A destructor cannot await, so it sends the signals without waiting for the exit; terminate()
    // is the path that waits.
    kill_now();
}

asio::awaitable<void> OwnedProcess::terminate()
{
    if (!m_child)
        co_return;
    kill_now();
    auto deadline = std::chrono::steady_clock::now() + parameters().terminate_grace;
    co_await m_child->exit_or(deadline);
    (void)m_child->try_wait();
}

asio::awaitable<std::expected<void, std::string>> initialize_probe(
    std::chrono::milliseconds limit, const LaunchSpec& launch, const fs::path& root)
{
    auto built = command(launch, root);
    auto started = co_await OwnedProcess::spawn(built);
    if (!started)
        co_return std::unexpected(started.error());
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto talking = exchange(started->child(), launch);
    // The first to finish cancels the other: index 0 is the exchange, index 1 the timer. The
    // exchange refers to the child inside `started`, which therefore has to outlive this await.
    auto outcome = co_await (std::move(talking) || timer.async_wait(asio::use_awaitable));
    // Comes before the outcome is judged, so the server is ended after success, refusal and
    // timeout alike.
    co_await started->terminate();
    if (outcome.index() == 1)
        co_return std::unexpected("The language server initialization timed out.");
    co_return std::get<0>(std::move(outcome));
}

std::expected<std::shared_ptr<process::AsyncMutex>, std::string> probe_gate(const HealthKey& key)
{
    static std::mutex table_mutex;
    static std::map<std::pair<fs::path, std::string>, std::shared_ptr<process::AsyncMutex>> table;
    std::lock_guard lock(table_mutex);
    // Spellings of one folder must share a gate: "/a/./b/" normalizes to "/a/b/", and dropping the
    // empty last component gives "/a/b".
    auto root = key.root.lexically_normal();
    if (!root.has_filename() && root.has_parent_path())
        root = root.parent_path();
    auto wanted = std::make_pair(root, key.id);
    // A use count of 1 means that only the table holds the gate. Nobody can obtain a copy
    // meanwhile, since table_mutex is held, so erasing it cannot split the users of one key over
    // two gates.
    if (table.size() >= 128 && !table.contains(wanted))
        std::erase_if(table, [](const auto& entry) { return entry.second.use_count() == 1; });
    // Applies to new keys only: with 512 gates still in use after the sweep, a 513th key is
    // refused while known keys still get theirs.
    if (table.size() > 511 && !table.contains(wanted))
        return std::unexpected("Too many language server health checks are active.");
    auto& gate = table[wanted];
    if (!gate)
        gate = std::make_shared<process::AsyncMutex>();
    return gate;
}

asio::awaitable<std::expected<std::vector<LaunchSpec>, std::string>> verify_tool(
    const LanguageToolSpec& row, fs::path root, Settings settings, std::optional<fs::path> project)
{
    using Answer = std::expected<std::vector<LaunchSpec>, std::string>;
    HealthKey key { root, std::string(row.id) };
    auto found = launches(row, managed_prefix(root, settings, row.id));
    // An incomplete tool answers with an empty list, not an error; callers have to test for both.
    if (found.size() != row.server_count())
        co_return Answer {};
    auto validate_all = [&]() -> std::expected<void, std::string> {
        if (!project)
            return {};
        for (const auto& launch : found)
            if (auto valid = validate_launch_project(launch, *project); !valid)
                return valid;
        return {};
    };
    // Health is remembered without regard to the project, so the project rule has to be checked
    // before the shortcut below can return.
    if (auto valid = validate_all(); !valid)
        co_return std::unexpected(valid.error());
    auto identities = tool_identities_inner(row.id, found, true);
    if (!identities)
        co_return std::unexpected(executable_unavailable);
    if (all_healthy(key, *identities))
        co_return found;

    auto gate = probe_gate(key);
    if (!gate)
        co_return std::unexpected(gate.error());
    auto gate_guard = co_await (*gate)->lock();
    // Another verification may have finished while this one waited at the gate. Looking again lets
    // the waiter use that result instead of starting the servers a second time.
    identities = tool_identities_inner(row.id, found, true);
    if (!identities)
        co_return std::unexpected(executable_unavailable);
    if (all_healthy(key, *identities))
        co_return found;

    // Taken after the gate, so callers queued for the same tool do not use up slots that other
    // tools need.
    auto permit = co_await probe_slots().acquire();
    // The wait for a slot can be long, so identities are read once more. This list is the
    // reference for all comparisons below; its entries are matched to `found` by index.
    auto verified = tool_identities_inner(row.id, found, true);
    if (!verified)
        co_return std::unexpected(executable_unavailable);
    if (auto valid = validate_all(); !valid)
        co_return std::unexpected(valid.error());

    for (std::size_t index = 0; index < found.size(); ++index) {
        const auto& launch = found[index];
        auto state = runtime(root);
        if (!state)
            co_return std::unexpected(state.error());
        // Read in every round, so switching the tool off during one server's probe prevents the
        // next server from starting.
        auto live = co_await (*state)->copy_settings();
        if (live.disabled(key.id))
            co_return std::unexpected("This language tool was disabled while its availability was being checked.");
        if (project)
            if (auto valid = validate_launch_project(launch, *project); !valid)
                co_return std::unexpected(valid.error());
        // A server remembered as healthy is not started again, and a remembered failure ends the
        // verification with its stored text.
        if (auto remembered = cached_health(key, (*verified)[index])) {
            if (remembered->healthy())
                continue;
            co_return std::unexpected(*remembered->failure);
        }
        auto probed = co_await initialize_probe(parameters().probe_limit, launch, root);
        // If the file was replaced during the probe, it is unclear which version answered, so the
        // result is discarded before it can be remembered.
        auto again = tool_identities_inner(row.id, { launch }, true);
        if (!again || again->size() != 1 || !((*again)[0] == (*verified)[index]))
            co_return std::unexpected(executable_changed);
        remember_health(key, (*verified)[index], probed ? std::nullopt : std::optional<std::string>(probed.error()));
        if (!probed)
            co_return std::unexpected(probed.error());
    }
    // Covers the whole tool, including servers passed over on remembered health and those probed
    // early in the loop.
    auto last = tool_identities_inner(row.id, found, true);
    if (!last || !(*last == *verified))
        co_return std::unexpected(executable_changed);
    co_return found;
}

}
