/*
 * Gathers runtime events into batches, keeps bounded text of child output and runs abortable
 * companion tasks. Records enter ProviderEventStream, wait in its ProviderDeltaBatch and reach the
 * sink as one array once a count, byte or time threshold is met. Those thresholds are checked on
 * push alone, so a caller must also flush when deadline() passes on a quiet stream. Raw bytes pass
 * through push_runtime_output_bytes into BoundedOutputText. SpawnedTask shares an atomic flag and
 * two one-slot channels with the coroutine it started.
 */
#include "runtimes/common/runtime_output.hpp"

#include <atomic>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

bool ProviderDeltaBatch::push(nlohmann::json event, std::size_t byte_size, MonotonicInstant now)
{
    // Set by the first event of a batch and not moved by later ones: after a first event at 0 ms,
    // one pushed at 26 ms makes the batch due.
    if (!m_deadline)
        m_deadline = now + window;
    m_events.push_back(std::move(event));
    // The sum saturates, because a wrapped total would look small and hold an oversized batch
    // back.
    m_bytes = byte_size > std::numeric_limits<std::size_t>::max() - m_bytes ? std::numeric_limits<std::size_t>::max()
                                                                             : m_bytes + byte_size;
    return m_events.size() >= max_events || m_bytes >= max_bytes || now >= *m_deadline;
}

std::vector<nlohmann::json> ProviderDeltaBatch::take()
{
    std::vector<nlohmann::json> events;
    events.swap(m_events);
    // A deadline left over from this batch would make the next one due at its first event.
    m_deadline.reset();
    m_bytes = 0;
    return events;
}

ProviderEventStream::ProviderEventStream(EventSink sink, std::string batch_event, std::string single_event)
    : m_sink(std::move(sink))
    , m_batch_event(std::move(batch_event))
    , m_single_event(std::move(single_event))
{
}

void ProviderEventStream::push(nlohmann::json record, std::size_t byte_size, MonotonicInstant now)
{
    if (m_batch.push(std::move(record), byte_size, now))
        flush();
}

void ProviderEventStream::emit_single(nlohmann::json record)
{
    flush();
    m_sink(m_single_event, std::move(record));
}

void ProviderEventStream::flush()
{
    if (m_batch.empty())
        return;
    // The batch is already reset when the sink runs, so a sink that throws does not get the same
    // events again.
    auto events = m_batch.take();
    m_sink(m_batch_event, nlohmann::json(std::move(events)));
}

void send_record_array_text(std::string& records, std::string_view event, const EventTextSink& text_sink, const EventSink& sink)
{
    records.push_back(']');
    std::string batch;
    // Reserving before the swap hands `records` an empty buffer of the old capacity while the full
    // text moves out.
    batch.reserve(records.capacity());
    std::swap(batch, records);
    if (text_sink)
        text_sink(event, std::move(batch));
    else if (sink)
        sink(event, nlohmann::json::parse(batch));
}

void BoundedOutputText::push_str(std::string_view piece)
{
    text.append(piece);
    // Doubling such a limit would overflow, so the text grows untrimmed.
    if (limit > std::numeric_limits<std::size_t>::max() / 2)
        return;
    // Cutting only past twice the limit keeps copying rare: at 32,768 the cut comes above 65,536
    // bytes, and at least another 32,768 must arrive before the next.
    if (text.size() > limit * 2)
        text = tail();
}

std::string BoundedOutputText::tail() const
{
    if (text.size() <= limit)
        return text;
    // The result may be shorter than the limit. With a limit of 4 and the six bytes of "aé€", cut
    // starts at 2, inside "é", moves to 3 and leaves "€".
    std::size_t cut = text.size() - limit;
    // Move forward past continuation bytes so the tail starts with a whole character.
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        ++cut;
    return text.substr(cut);
}

namespace {

void append_with_line_feeds(BoundedOutputText& output, std::string_view valid)
{
    if (valid.find('\r') == std::string_view::npos) {
        output.push_str(valid);
        return;
    }
    // Each carriage return is replaced on its own, so "\r\n" becomes two line feeds.
    std::string copy(valid);
    for (auto& c : copy) {
        if (c == '\r')
            c = '\n';
    }
    output.push_str(copy);
}

}

void push_runtime_output_bytes(BoundedOutputText& output, std::string& pending, std::string_view piece, bool final)
{
    pending.append(piece);
    // `rest` is a view into `pending`, so `pending` must not change until the loop has ended.
    std::string_view rest(pending);
    for (;;) {
        auto check = utf8::check(rest);
        append_with_line_feeds(output, rest.substr(0, check.valid_up_to));
        rest.remove_prefix(check.valid_up_to);
        if (rest.empty())
            break;
        // A set error_length marks bytes that can't become valid, such as FF: they are replaced
        // and decoding goes on. Unset means the input stopped inside a character.
        if (check.error_length) {
            output.push_str("\xEF\xBF\xBD");
            rest.remove_prefix(*check.error_length);
            continue;
        }
        // An unfinished character at the end.
        if (final) {
            output.push_str("\xEF\xBF\xBD");
            rest = {};
        }
        break;
    }
    // Keeps the unfinished bytes for the next call: E2 82 waits here until AC completes "€".
    pending.assign(rest);
}

asio::awaitable<std::string> read_runtime_output(process::Child::Pipe pipe)
{
    BoundedOutputText output;
    output.limit = 32'768;
    std::string pending;
    pending.reserve(4);
    char buffer[8192];
    for (;;) {
        boost::system::error_code error;
        std::size_t got = co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        // Bytes that arrive together with an error are decoded before the error ends the loop.
        if (got > 0)
            push_runtime_output_bytes(output, pending, std::string_view(buffer, got), false);
        // A read error ends the stream just as its end does.
        if (error || got == 0)
            break;
    }
    push_runtime_output_bytes(output, pending, {}, true);
    co_return output.tail();
}

struct SpawnedTask::Shared {
    // One slot per channel lets a signal be sent before anyone waits for it.
    explicit Shared(asio::any_io_executor executor)
        : abort_signal(executor, 1)
        , done_signal(executor, 1)
    {
    }
    std::atomic<bool> done { false };
    // Concurrent channels: abort and join may come from any thread.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> abort_signal;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> done_signal;
};

SpawnedTask SpawnedTask::spawn(asio::any_io_executor executor, asio::awaitable<void> task)
{
    SpawnedTask spawned;
    spawned.m_shared = std::make_shared<Shared>(executor);
    auto shared = spawned.m_shared;
    // The task races its own abort signal, so an abort cancels it from within its own
    // context, at its next wait.
    auto run = [](std::shared_ptr<Shared> state, asio::awaitable<void> body) -> asio::awaitable<void> {
        auto aborted = [state]() -> asio::awaitable<void> {
            boost::system::error_code ignored;
            co_await state->abort_signal.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
        };
        // The operator cancels the losing side and resumes only when both have ended, so `done` is
        // not set while the body is still unwinding.
        co_await (std::move(body) || aborted());
    };
    asio::co_spawn(executor, run(shared, std::move(task)), [shared](std::exception_ptr) {
        // The flag is stored before the signal is sent, so a joiner woken by it finds finished()
        // true.
        shared->done.store(true, std::memory_order_release);
        shared->done_signal.try_send(boost::system::error_code {});
    });
    return spawned;
}

asio::awaitable<bool> SpawnedTask::join_for(std::chrono::milliseconds limit)
{
    if (!m_shared || finished())
        co_return true;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto shared = m_shared;
    auto receive = [shared]() -> asio::awaitable<void> {
        boost::system::error_code ignored;
        co_await shared->done_signal.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
        // Leave the signal for any other joiner.
        shared->done_signal.try_send(boost::system::error_code {});
    };
    auto first = co_await (receive() || timer.async_wait(asio::use_awaitable));
    co_return first.index() == 0;
}

void SpawnedTask::abort()
{
    if (!m_shared || finished())
        return;
    m_shared->abort_signal.try_send(boost::system::error_code {});
}

bool SpawnedTask::finished() const
{
    return !m_shared || m_shared->done.load(std::memory_order_acquire);
}

asio::awaitable<void> join_task_briefly(SpawnedTask& task)
{
    // NOTE: g++ 12 mishandles co_await inside a condition; keep it a statement of its own.
    bool joined = co_await task.join_for(std::chrono::seconds(1));
    // The abort is only requested; this returns without waiting for the task to stop.
    if (!joined)
        task.abort();
}

}
