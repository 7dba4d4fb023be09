/*
 * Asks a running Claude process how full its context window is and falls back to the last stored
 * report when that fails. The request is registered on the turn, written to the process's input in
 * one short write, and its reply arrives through a channel, with a time limit on both steps. A
 * fresh reply is stored before it is returned, so later calls can reuse it. Only one caller per
 * turn reads at a time; the others get the stored report at once.
 */
#include "runtimes/claude/claude_context_usage.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "release_qa/uuid.hpp"
#include "runtimes/claude/claude_state.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using json = nlohmann::json;

namespace {

// POSIX guarantees PIPE_BUF to be at least 512, so a line within this bound is written whole on
// any conforming system.
constexpr std::size_t max_request_bytes = 512;
constexpr auto write_limit = std::chrono::milliseconds(250);
constexpr auto answer_limit = std::chrono::seconds(2);
// Polling faster than this gets the stored summary: one read 1,499 ms ago is reused, one read
// 1,500 ms ago is asked for again.
constexpr std::int64_t fresh_for_ms = 1500;

constexpr const char* finished_turn = "The Claude process has finished; this is the last captured summary, when available.";
constexpr const char* input_busy = "Claude input is busy; context summary is unavailable.";

std::int64_t now_ms()
{
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return since < 0 ? 0 : since;
}

std::string new_request_id()
{
    if (auto uuid = release_qa::random_uuid_v4())
        return release_qa::uuid_text(*uuid);
    // Without randomness the time still tells this request from the turn's earlier ones.
    return "context-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

using WriteRace = std::variant<std::tuple<boost::system::error_code, std::size_t>, std::tuple<boost::system::error_code>>;

/// One write call of the whole line, or the time running out first.
asio::awaitable<WriteRace> write_once(ClaudeTurn::Pipe& input, const std::string& line)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, write_limit);
    auto writing = input.async_write_some(asio::buffer(line), asio::as_tuple(asio::use_awaitable));
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The first of the two to finish cancels the other. Both report errors as values, so a failed
    // write still counts as finished and gives index 0; index 1 means that the time ran out.
    auto racing = std::move(writing) || std::move(waiting);
    co_return co_await std::move(racing);
}

using AnswerRace = std::variant<std::tuple<boost::system::error_code, PendingContextRequest::Reply>, std::tuple<boost::system::error_code>>;

asio::awaitable<AnswerRace> receive_answer(PendingContextRequest::Channel& channel)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, answer_limit);
    auto receiving = channel.async_receive(asio::as_tuple(asio::use_awaitable));
    auto waiting = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto racing = std::move(receiving) || std::move(waiting);
    co_return co_await std::move(racing);
}

/// Writes the request; nothing on success, else the reason.
asio::awaitable<std::optional<std::string>> send_request(ClaudeTurn& turn, const std::string& request_id)
{
    // Does not wait for another writer, such as one sending a long message: the caller gets the
    // busy reason and can ask again later.
    auto input = turn.input.try_lock();
    if (!input)
        co_return input_busy;
    // Checked while the input is held, since the turn may have ended after the caller looked it
    // up.
    if (!turn.running->load(std::memory_order_acquire))
        co_return "This Claude turn has finished.";
    if (!**input)
        co_return "This Claude turn is finishing.";
    json request = { { "request", { { "detail", "summary" }, { "subtype", "get_context_usage" } } }, { "request_id", request_id },
        { "type", "control_request" } };
    std::string line = request.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    if (line.size() > max_request_bytes)
        co_return "Claude context summary request is too large.";
    // A pipe takes a write of at most PIPE_BUF bytes whole or not at all, so this one call
    // never interleaves with the other writers of the input.
    auto writing = write_once(***input, line);
    auto written = co_await std::move(writing);
    if (written.index() == 1)
        co_return input_busy;
    auto [error, count] = std::get<0>(written);
    if (error)
        co_return "Claude context summary could not be requested.";
    // A short count means that the process has only part of the line, so no answer to it can be
    // expected.
    if (count < line.size())
        co_return "Claude input has closed.";
    co_return std::nullopt;
}

}

ClaudeContextReport cached_claude_context(
    const ClaudeState& state, const std::string& thread_id, const std::string& turn_id, std::string reason)
{
    // The store hands out a copy, so changing the status and reason here leaves the stored report
    // "live".
    if (auto stored = state.context_reports.get(thread_id, turn_id)) {
        stored->status = "cached";
        stored->reason = std::move(reason);
        return std::move(*stored);
    }
    return ClaudeContextReport { "unavailable", thread_id, turn_id, std::nullopt, std::move(reason), nullptr };
}

asio::awaitable<ClaudeContextReport> claude_thread_context_usage(ClaudeState& state, std::string thread_id, std::string turn_id)
{
    // The shared pointer keeps the turn alive after the lock on the map is released, even if the
    // turn is removed from the map during the waits below.
    std::shared_ptr<ClaudeTurn> turn;
    {
        auto turns = co_await state.turns.lock();
        if (auto found = turns->find(thread_id); found != turns->end())
            turn = found->second;
    }
    // The thread may already be running a newer turn; its numbers must not be reported under the
    // older turn's id.
    if (!turn || turn->turn_id != turn_id)
        co_return cached_claude_context(state, thread_id, turn_id, finished_turn);
    if (!turn->context_summary_supported.load(std::memory_order_acquire))
        co_return cached_claude_context(
            state, thread_id, turn_id, "Context summaries require the running Claude process to report version 2.1.257 or newer.");
    // Until the user's message has been written, the input still belongs to the startup exchange.
    if (!turn->prompt_delivered.load(std::memory_order_acquire))
        co_return cached_claude_context(state, thread_id, turn_id, "Claude is still starting; a context summary is not available yet.");
    auto slot = turn->context_lock.try_lock();
    if (!slot)
        co_return cached_claude_context(state, thread_id, turn_id, "A context summary is already being read.");

    // Looked up only once the slot is held, so a caller that gets it right after another's read
    // finds that new summary and sends no second request.
    if (auto stored = state.context_reports.get(thread_id, turn_id); stored && stored->sampled_at && now_ms() - *stored->sampled_at < fresh_for_ms) {
        stored->status = "cached";
        stored->reason = "The latest captured summary is less than two seconds old.";
        co_return std::move(*stored);
    }

    auto executor = co_await asio::this_coro::executor;
    auto request_id = new_request_id();
    // Room for one reply lets it be handed over even before this coroutine has begun to receive.
    auto channel = std::make_shared<PendingContextRequest::Channel>(executor, 1);
    // Registered before the request is written, because the reply could otherwise arrive while
    // nobody is known to wait for it.
    turn->set_context_request(PendingContextRequest { request_id, channel });
    auto sending = send_request(*turn, request_id);
    auto refused = co_await std::move(sending);
    if (refused) {
        // The registration must not outlive the attempt, whether it was refused here or answered
        // or timed out below.
        turn->finish_context_request();
        co_return cached_claude_context(state, thread_id, turn_id, std::move(*refused));
    }

    auto receiving = receive_answer(*channel);
    auto answered = co_await std::move(receiving);
    turn->finish_context_request();
    std::string reason;
    if (answered.index() == 1) {
        reason = "Claude did not provide a context summary in time.";
    } else {
        // The channel gives either an error, a sentence saying why there is no summary, or the
        // summary itself. Only the last makes a live report; the other two become the reason of a
        // cached or unavailable one.
        auto& [error, reply] = std::get<0>(answered);
        if (error) {
            reason = "Claude finished before the context summary arrived.";
        } else if (auto* sentence = std::get_if<std::string>(&reply)) {
            reason = std::move(*sentence);
        } else {
            ClaudeContextReport live { "live", thread_id, turn_id, now_ms(), std::nullopt, std::move(std::get<json>(reply)) };
            // Stored as a copy, stamped with the time the reply was received, which the freshness
            // check of the next call compares against.
            state.context_reports.record(live);
            co_return live;
        }
    }
    slot->unlock();
    co_return cached_claude_context(state, thread_id, turn_id, std::move(reason));
}

}
