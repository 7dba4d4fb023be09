/*
 * Stops a Codex runtime and reports it as gone only once its exit is confirmed. The outer routine
 * marks the server as not running, has the process tree killed and polled until a deadline, and
 * then withdraws the published identity, the relay and the lifecycle's records. The cutoff state
 * outlives a single attempt, so a later call knows whether an earlier one was left unconfirmed.
 */
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/process/process_tree.hpp"
#include "runtimes/codex/codex_runtime.hpp"
#include "runtimes/common/shared_child.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
using CutoffClock = std::chrono::steady_clock;

asio::awaitable<std::expected<void, std::string>> stop_codex_process_tree(
    std::shared_ptr<SharedChild> child, CodexCutoffState& cutoff, std::chrono::milliseconds wait)
{
    // Set before the first suspension, so the cutoff reads as unconfirmed until finish records a
    // success.
    cutoff.unconfirmed.store(true);
    auto finish = [&](std::expected<void, std::string> outcome) {
        std::lock_guard lock(cutoff.mutex);
        if (outcome) {
            cutoff.last_error.reset();
            cutoff.unconfirmed.store(false);
        } else {
            cutoff.last_error = outcome.error();
        }
        return outcome;
    };
    if (!child)
        co_return finish({});
    auto process = co_await child->lock();

    auto polled = child->try_wait(process);
    if (!polled)
        co_return finish(std::unexpected("Could not inspect the Codex runtime process before stopping it: " + polled.error()));
    if (*polled) {
        // The process is already reaped, so its id may belong to another process by now. This
        // return bypasses finish to keep the earlier error and the unconfirmed mark.
        if (cutoff.signal_unconfirmed.load()) {
            std::lock_guard lock(cutoff.mutex);
            co_return std::unexpected("The Codex runtime tree cutoff remains unconfirmed: "
                + cutoff.last_error.value_or("The earlier process-tree signal was not confirmed.")
                + ". Its reaped process identity cannot safely be signalled again.");
        }
        if (auto group_error = child->group_end_error())
            co_return finish(std::unexpected("Could not stop the Codex runtime's process group: " + *group_error));
        co_return finish({});
    }

    // A failed tree kill does not end the attempt: the direct child is still killed and waited
    // for, and this error then takes precedence over later ones.
    std::optional<std::string> tree_error;
    if (auto pid = process->id()) {
        auto killed = kill_process_tree(*pid);
        if (!killed)
            tree_error = killed.error();
        cutoff.signal_unconfirmed.store(!killed);
    } else {
        cutoff.signal_unconfirmed.store(false);
    }
    (void)process->start_kill();

    // Polled rather than awaited: the exit notifier stays with the reader's own watch.
    auto deadline = CutoffClock::now() + wait;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    // Waits double from 100 microseconds up to 12.8 ms, then stay at 20 ms, each cut to the time
    // left. The status is read before the deadline is checked, so even a zero wait polls once.
    CutoffClock::duration step = std::chrono::microseconds(100);
    for (;;) {
        auto status = child->try_wait(process);
        if (!status)
            co_return finish(std::unexpected(tree_error.value_or("Could not confirm Codex runtime process exit: " + status.error())));
        if (*status)
            break;
        if (CutoffClock::now() >= deadline)
            co_return finish(std::unexpected(tree_error.value_or("Codex runtime process did not exit within the cutoff deadline.")));
        pause.expires_after(std::min<CutoffClock::duration>(step, deadline - CutoffClock::now()));
        co_await pause.async_wait(asio::use_awaitable);
        step = std::min<CutoffClock::duration>(step * 2, std::chrono::milliseconds(20));
    }
    // The child's exit alone proves nothing about its descendants, so the attempt still fails.
    if (tree_error)
        co_return finish(std::unexpected(*tree_error));
    co_return finish({});
}

asio::awaitable<std::expected<void, std::string>> cut_off_codex_runtime(AppServer& server)
{
    server.running.store(false, std::memory_order_release);
    // Gathered before the stop, because clear_instance comes last and the event needs these ids.
    auto threads = server.seen_thread_ids();
    if (server.lifecycle)
        threads.merge(server.lifecycle->owned_thread_ids(server.instance_id));
    auto wait = server.lifecycle ? server.lifecycle->timings().cutoff_wait : CodexTimings {}.cutoff_wait;
    auto stopped = co_await stop_codex_process_tree(server.child, *server.cutoff, wait);
    // Without a confirmed exit the identity, relay and lifecycle records all stay in place, and no
    // event is sent.
    if (!stopped)
        co_return stopped;
    if (server.published_identity)
        clear_server_identity(*server.published_identity, server.identity);
    server.relay.reset();
    if (server.events)
        server.events("codex-runtime",
            { { "alive", false }, { "instance", server.instance_id }, { "runtimeInstance", server.instance_id },
                { "threadIds", threads }, { "cutoffConfirmed", true } });
    if (server.lifecycle)
        server.lifecycle->clear_instance(server.instance_id);
    co_return std::expected<void, std::string> {};
}

}
