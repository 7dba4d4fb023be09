/*
 * Stops the shared app server while the application exits, with a time limit on the slot wait and
 * another on the cut-off. The server is first taken out of its slot and then cut off. If the slot
 * stays held or the cut-off does not confirm in time, the process tree is killed instead, provided
 * it still belongs to a child of this application.
 */
#include "runtimes/codex/shutdown.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_runtime.hpp"
#include "base/process/process_tree.hpp"
#include "ipc/shared_state.hpp"
#include "runtimes/codex/codex_runtime.hpp"
#include "runtimes/common/runtime_state.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Only a process that is still this application's own child is signalled.
void kill_if_own_child(const std::optional<ServerIdentity>& identity)
{
    // A process id can be reused once its process has ended, so the start time has to match as
    // well.
    if (identity && is_confirmed_child(identity->process_id, identity->start_time))
        (void)kill_process_tree(static_cast<std::int32_t>(identity->process_id));
}

}

asio::awaitable<std::optional<std::shared_ptr<AppServer>>> take_codex_server_for_exit(
    RuntimeState& state, std::chrono::milliseconds limit)
{
    auto slot = co_await state.app_server.try_lock_for(limit);
    if (!slot)
        co_return std::nullopt;
    // Leaves null in the slot while the lock is held. An empty slot therefore gives an engaged
    // optional holding null, distinct from the nullopt of a timeout.
    co_return std::exchange(**slot, nullptr);
}

asio::awaitable<bool> cut_off_codex_server_for_exit(std::shared_ptr<AppServer> server, std::chrono::milliseconds limit)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto cutting = cut_off_codex_runtime(*server);
    auto first = co_await (std::move(cutting) || timer.async_wait(asio::use_awaitable));
    // Index 0 means the cut-off finished before the timer; it must also hold a value, so an error
    // and a timeout both answer false.
    co_return first.index() == 0 && std::get<0>(first).has_value();
}

asio::awaitable<void> shut_down_codex(std::shared_ptr<RuntimeState> state)
{
    auto timings = state->codex_lifecycle->timings();
    auto taking = take_codex_server_for_exit(*state, timings.exit_slot_wait);
    auto taken = co_await std::move(taking);
    if (!taken) {
        // A start holds the slot: its child is known only by the published identity.
        auto published = state->codex_identity->read();
        kill_if_own_child(published);
        clear_server_identity(*state->codex_identity, published);
        co_return;
    }
    if (!*taken)
        co_return;
    auto server = std::move(*taken);
    // Passes a copy of the pointer, so the identity can still be read below if the cut-off fails.
    auto cutting = cut_off_codex_server_for_exit(server, timings.cutoff_wait);
    if (!co_await std::move(cutting))
        kill_if_own_child(server->identity);
}

void shutdown_codex_at_exit(SharedState& app)
{
    auto state = app.try_get<RuntimeState>();
    if (!state)
        return;
    block_on(shut_down_codex(std::move(state)));
}

}
