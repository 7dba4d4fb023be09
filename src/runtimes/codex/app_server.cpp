/*
 * Sends requests to the Codex app server over its standard input and matches them with their
 * replies. A request is first checked and admitted by the lifecycle, then entered in the pending
 * table, written as one JSON line and awaited there until its deadline. Errors say whether the
 * server may have received the request: refusals before the write are marked as such, and failures
 * during or after it can be marked uncertain. Successful results update the tables of seen threads
 * and their providers, which have their own locks.
 */
#include "runtimes/codex/app_server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Json = nlohmann::json;

namespace {

constexpr const char* uncertain_prefix = "TAVRIN_DELIVERY_UNCERTAIN: ";

std::optional<std::string> result_text_at(const Json& value, const Json::json_pointer& pointer)
{
    if (!value.is_object() || !value.contains(pointer))
        return std::nullopt;
    const auto& found = value.at(pointer);
    // A value of another type, such as null, counts as missing instead of throwing.
    if (!found.is_string())
        return std::nullopt;
    return found.get<std::string>();
}

std::string as_uncertain(std::string sentence)
{
    // Keeps a sentence that already carries the marker from getting a second prefix.
    if (sentence.starts_with(delivery_uncertain_marker))
        return sentence;
    return uncertain_prefix + sentence;
}

}

void publish_server_identity(PublishedServerIdentity& published, std::optional<ServerIdentity> identity)
{
    std::lock_guard lock(published.mutex);
    published.identity = identity;
}

void clear_server_identity(PublishedServerIdentity& published, const std::optional<ServerIdentity>& identity)
{
    if (!identity)
        return;
    std::lock_guard lock(published.mutex);
    // Both fields must match: if process 500 started at 10 is withdrawn while 500 started at 20 is
    // published, the published one stays.
    if (published.identity == identity)
        published.identity.reset();
}

asio::awaitable<std::expected<void, std::string>> write_app_server_input(
    AppServer& server, std::string line, CodexTimings::Clock::time_point deadline)
{
    auto executor = co_await asio::this_coro::executor;
    // Computed anew at each use, so waiting for the lock and writing share one deadline; a passed
    // deadline gives zero, not a negative time.
    auto remaining = [&] { return std::max(deadline - CodexTimings::Clock::now(), CodexTimings::Clock::duration::zero()); };
    std::optional<process::AsyncLocked<std::optional<process::Child::Pipe>>::Access> locked;
    // A free lock is taken without suspending. It is then held until the function returns, so
    // lines from concurrent requests cannot mix in the pipe.
    if (auto free = server.input.try_lock())
        locked = std::move(*free);
    else
        locked = co_await server.input.try_lock_for(remaining());
    if (!locked)
        co_return std::unexpected("Codex App Server timed out while writing input");
    auto& pipe = **locked;
    if (!pipe)
        co_return std::unexpected("Could not write Codex App Server input: Bad file descriptor");

    // A line the pipe takes at once needs no timer: only what is left waits, by the deadline.
    boost::system::error_code error;
    // Without non-blocking mode, the direct write below could block the whole thread on a full
    // pipe.
    if (!pipe->non_blocking())
        pipe->non_blocking(true, error);
    std::size_t written = error ? 0 : pipe->write_some(asio::buffer(line), error);
    // These three errors only mean that nothing was taken yet; written is then 0 and the whole
    // line goes to the timed write.
    if (error && error != asio::error::would_block && error != asio::error::try_again && error != asio::error::interrupted)
        co_return std::unexpected("Could not write Codex App Server input: " + error.message());
    if (written == line.size())
        co_return std::expected<void, std::string> {};

    error.clear();
    asio::steady_timer timer(executor, remaining());
    // If a 100-byte line had 60 bytes taken at once, the remaining 40 are written here, and the
    // check at the end expects 60 + 40.
    auto rest = asio::buffer(line) + written;
    auto writing = asio::async_write(*pipe, rest, asio::redirect_error(asio::use_awaitable, error));
    // redirect_error keeps a failed write from throwing, so it also wins the race at index 0; a
    // thrown error would leave the operator waiting for the timer.
    auto outcome = co_await (std::move(writing) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1)
        co_return std::unexpected("Codex App Server timed out while writing input");
    if (error)
        co_return std::unexpected("Could not write Codex App Server input: " + error.message());
    if (written + std::get<0>(outcome) != line.size())
        co_return std::unexpected("Could not write Codex App Server input: the pipe accepted no more bytes");
    co_return std::expected<void, std::string> {};
}

void AppServer::see_thread(const std::string& thread_id)
{
    {
        // Known threads need only the shared lock. Another task may add the id between the two
        // locks, which is harmless because inserting into a set twice changes nothing.
        std::shared_lock lock(seen_threads_mutex);
        if (seen_threads.contains(thread_id))
            return;
    }
    std::unique_lock lock(seen_threads_mutex);
    seen_threads.insert(thread_id);
}

std::set<std::string> AppServer::seen_thread_ids()
{
    std::shared_lock lock(seen_threads_mutex);
    return seen_threads;
}

bool AppServer::has_loaded_thread(const std::string& thread_id)
{
    std::shared_lock lock(seen_threads_mutex);
    return seen_threads.contains(thread_id);
}

void AppServer::track_successful_request(
    const std::string& method, const std::optional<std::string>& thread_id, const Json& result)
{
    static const auto thread_id_pointer = "/thread/id"_json_pointer;
    static const auto provider_pointer = "/thread/modelProvider"_json_pointer;
    auto result_thread = result_text_at(result, thread_id_pointer);
    auto provider = result_text_at(result, provider_pointer);
    // A provider is recorded only when the result names both the thread and its provider;
    // otherwise an earlier entry stays.
    if (result_thread && provider) {
        std::unique_lock lock(thread_providers_mutex);
        thread_providers[*result_thread] = *provider;
    }
    {
        std::unique_lock lock(seen_threads_mutex);
        bool opens = method == "thread/start" || method == "thread/resume" || method == "thread/fork"
            || method == "thread/rollback";
        if (opens && result_thread)
            seen_threads.insert(*result_thread);
        // These methods name an existing thread in the request. A fork of "a" that returns "b"
        // therefore marks both: "b" through the result, "a" through the parameter.
        bool names = method == "thread/fork" || method == "thread/rollback" || method == "review/start"
            || method == "turn/start" || method == "turn/steer" || method == "turn/interrupt"
            || method == "thread/compact/start";
        if (names && thread_id)
            seen_threads.insert(*thread_id);
    }
    // Removes the thread from both tables, taking the two locks one after the other and never
    // together.
    if (method == "thread/delete" && thread_id) {
        {
            std::unique_lock lock(thread_providers_mutex);
            thread_providers.erase(*thread_id);
        }
        std::unique_lock lock(seen_threads_mutex);
        seen_threads.erase(*thread_id);
    }
}

asio::awaitable<CodexReply> AppServer::send_request(std::string method, Json params)
{
    // The refusals from here until the id is taken come before any byte is written, so they carry
    // the pre-dispatch form.
    if (!lifecycle)
        co_return std::unexpected(native_predispatch_refusal("The Codex runtime is changing. Try this action again in a moment."));
    if (auto checked = validate_command_timeout_runtime(method, params, version_text); !checked)
        co_return std::unexpected(native_predispatch_refusal(checked.error()));

    // Stays empty when the parameters are no object or threadId is not a string.
    std::optional<std::string> thread_id;
    if (params.is_object())
        if (auto found = params.find("threadId"); found != params.end() && found->is_string())
            thread_id = found->get<std::string>();
    auto admission = lifecycle->begin_activity(instance_id, method, thread_id);
    if (!admission)
        co_return std::unexpected(native_predispatch_refusal(admission.error()));
    std::optional<RuntimeActivityGuard> guard = std::move(*admission);

    auto deadlines = app_server_request_deadlines(method, params, CodexTimings::Clock::now(), lifecycle->timings());
    if (!deadlines)
        co_return std::unexpected(native_predispatch_refusal(deadlines.error()));

    auto id = next_request_id.fetch_add(1);
    if (guard)
        guard->register_command_request(id);
    auto [reply, setter] = process::SharedOutcome<CodexReply>::make();
    {
        // The entry must exist before the line is written, since the reply can arrive before the
        // write returns here.
        std::lock_guard lock(pending_mutex);
        pending.insert_or_assign(id, std::move(setter));
    }
    // Marked before the write, and not taken back if the request fails.
    if ((method == "thread/fork" || method == "thread/resume" || method == "thread/rollback") && thread_id)
        see_thread(*thread_id);
    auto line = Json { { "id", id }, { "method", method }, { "params", std::move(params) } }.dump() + "\n";
    // Removes the entry of a failed request, so that the table does not keep a setter no one waits
    // for.
    auto forget = [&] {
        std::lock_guard lock(pending_mutex);
        pending.erase(id);
    };

    // The common exit once the request is pending. Failures drop the pending entry, and those
    // without the server's acknowledgement are marked uncertain. The guard is told both facts and
    // then released, so the activity is finished once.
    auto end = [&](CodexReply outcome, bool acknowledged) -> CodexReply {
        if (!outcome) {
            forget();
            if (!acknowledged)
                outcome = std::unexpected(as_uncertain(std::move(outcome.error())));
        }
        if (guard) {
            guard->finish(outcome.has_value(), !acknowledged);
            guard.reset();
        }
        return outcome;
    };

    // From here the request counts as dispatched.
    auto written = co_await write_app_server_input(*this, std::move(line), deadlines->write);
    if (!written) {
        // A failed write may have left part of a line in the pipe, and a later request would be
        // appended to it. Clearing the flag makes this server count as gone.
        running.store(false, std::memory_order_release);
        co_return end(std::unexpected(written.error()), false);
    }

    // Without a response deadline the wait has no practical limit.
    auto limit = deadlines->response ? std::max(*deadlines->response - CodexTimings::Clock::now(),
                                           CodexTimings::Clock::duration::zero())
                                     : CodexTimings::Clock::duration(std::chrono::hours(24 * 365 * 100));
    // A response deadline that passed during the write gives a zero wait.
    auto answered = co_await reply.wait_for(limit);
    if (!answered) {
        // The other case is a setter that went away without giving an answer.
        if (answered.error() == process::OutcomeMissing::timed_out)
            co_return end(std::unexpected("Codex App Server timed out while handling " + method), false);
        co_return end(std::unexpected("Codex App Server stopped before replying"), false);
    }
    auto outcome = std::move(*answered);
    if (!outcome)
        co_return end(std::move(outcome), !outcome.error().starts_with(delivery_uncertain_marker));

    // Done before the activity is finished, so the tables are up to date when the caller gets the
    // result.
    track_successful_request(method, thread_id, *outcome);
    // Only an object can take the extra key; other results are returned unchanged.
    if (outcome->is_object())
        (*outcome)["runtimeInstance"] = instance_id;
    co_return end(std::move(outcome), true);
}

}
