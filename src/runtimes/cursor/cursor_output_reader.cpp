/*
 * Pulls lines from the agent's output, parses each with simdjson and routes it by its members:
 * answers settle waiting requests, three known requests have handlers of their own, other requests
 * are refused, and the rest becomes batched notifications. Handlers flush the batch before they
 * act, which keeps messages in the agent's order. Parsed elements point into the one shared
 * parser, so a line is handled completely before the next is read. At the end of the output the
 * process is marked as not running, waiting requests fail, and the child's exit is awaited or
 * forced. Error output has a simpler loop of its own.
 */
#include "runtimes/cursor/cursor_output_reader.hpp"

#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <simdjson.h>

#include "base/bounded_json.hpp"
#include "runtimes/common/runtime_line_reader.hpp"
#include "runtimes/cursor/cursor_automatic_answers.hpp"

namespace tavrin_vazi_lib::cursor {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t cursor_line_buffer = 8'192;
constexpr const char* cursor_exit_text = "Cursor Agent exited before completing the turn.";

/// The builder of a simdjson element's value as the core's JSON; depth is bounded by the parser.
json cursor_json_of(simdjson::dom::element element)
{
    switch (element.type()) {
    case simdjson::dom::element_type::ARRAY: {
        json array = json::array();
        for (auto item : simdjson::dom::array(element))
            array.push_back(cursor_json_of(item));
        return array;
    }
    case simdjson::dom::element_type::OBJECT: {
        json object = json::object();
        // A repeated name keeps its last value, as the core's own parser does.
        for (auto field : simdjson::dom::object(element))
            object[std::string(field.key)] = cursor_json_of(field.value);
        return object;
    }
    case simdjson::dom::element_type::INT64:
        return std::int64_t(element);
    // simdjson reports this type only for values too large for a signed 64-bit integer: 5 arrives
    // as INT64, 9223372036854775808 as UINT64.
    case simdjson::dom::element_type::UINT64:
        return std::uint64_t(element);
    case simdjson::dom::element_type::DOUBLE:
        return double(element);
    case simdjson::dom::element_type::STRING:
        // Copied, because the view points into the parser's buffer, which the next parse
        // overwrites.
        return std::string(std::string_view(element));
    case simdjson::dom::element_type::BOOL:
        return bool(element);
    case simdjson::dom::element_type::NULL_VALUE:
        return nullptr;
    }
    return nullptr;
}

/// The members of one top-level message the sorting needs, each its last occurrence.
struct CursorLineShape {
    bool object = false;
    std::optional<simdjson::dom::element> id;
    std::optional<simdjson::dom::element> method;
    std::optional<simdjson::dom::element> params;
    std::optional<simdjson::dom::element> result;
    std::optional<simdjson::dom::element> error;

    // One pass over the members without converting values: the stored elements are light handles
    // into the parsed document. Valid JSON that is no object, such as [1], gives a shape with
    // nothing set.
    static CursorLineShape of(simdjson::dom::element document)
    {
        CursorLineShape shape;
        simdjson::dom::object members;
        if (document.get_object().get(members) != simdjson::SUCCESS)
            return shape;
        shape.object = true;
        for (auto field : members) {
            if (field.key == "id")
                shape.id = field.value;
            else if (field.key == "method")
                shape.method = field.value;
            else if (field.key == "params")
                shape.params = field.value;
            else if (field.key == "result")
                shape.result = field.value;
            else if (field.key == "error")
                shape.error = field.value;
        }
        return shape;
    }

    /// An answer: an integer id and a result or an error.
    bool is_response() const { return id && (id->is_int64() || id->is_uint64()) && (result || error); }

    // Empty for a missing method and for one that is not a string, so such a message matches none
    // of the named requests. The view is good until the parser's next parse.
    std::string_view method_text() const
    {
        std::string_view text;
        if (method && method->get_string().get(text) == simdjson::SUCCESS)
            return text;
        return {};
    }

    // A missing member becomes JSON null.
    json params_json() const { return params ? cursor_json_of(*params) : json(); }
    json id_json() const { return id ? cursor_json_of(*id) : json(); }
};

/// Agent texts never carry the core's delivery markers.
std::string cursor_reword_markers(std::string text)
{
    auto replace_all = [&](std::string_view from, std::string_view to) {
        // The search resumes behind the inserted text, so a replacement is not itself searched.
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    // send_request puts the second marker on its own receipts; rewording keeps an agent's error
    // text from being read as the core's statement about delivery.
    replace_all("TAVRIN_NOT_DISPATCHED:", "Provider reported not-dispatched:");
    replace_all("TAVRIN_DELIVERY_UNCERTAIN:", "Provider reported delivery-uncertain:");
    return text;
}

/// The output reader of one process.
class CursorOutputReader {
public:
    // The order of the members matters. The process is stored first, because the line reader takes
    // its child from the member, the parameter having been moved from by then. The stream's
    // callback holds a plain pointer to the process; that is enough, since the owning member is
    // destroyed after the stream.
    CursorOutputReader(std::shared_ptr<CursorProcess> process, process::Child::Pipe output, SpawnedTask stderr_reader, std::size_t line_cap)
        : m_process(std::move(process))
        , m_lines(std::move(output), m_process->child, cursor_line_buffer, line_limits(line_cap))
        , m_stream([process = m_process.get()](std::string_view event, json payload) { process->emit(event, std::move(payload)); },
              "cursor-events", "cursor-event")
        , m_stderr_reader(std::move(stderr_reader))
    {
        // Done up front to set the nesting limit: a line nested deeper fails to parse and is
        // reported as unparseable, which also bounds the recursion in cursor_json_of.
        [[maybe_unused]] auto allocated = m_parser.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, max_json_nesting);
    }

    asio::awaitable<void> run()
    {
        for (;;) {
            // The wait ends at the batch's deadline when there is one, so held notifications go
            // out even if the agent falls silent.
            auto next = m_lines.next_line(m_stream.deadline());
            auto line = co_await std::move(next);
            if (line.kind == RuntimeLine::Kind::TimedOut) {
                // A time-out without a due batch just leads to the next wait.
                if (auto deadline = m_stream.deadline(); deadline && Clock::now() >= *deadline)
                    m_stream.flush();
                continue;
            }
            if (line.kind == RuntimeLine::Kind::Overlong) {
                // Told to the page before the output ends, so it knows why.
                if (m_process->turn)
                    m_stream.emit_single(turn_event(json { { "type", "stderr" }, { "line", line.text } }));
                break;
            }
            if (line.kind != RuntimeLine::Kind::Line)
                break;
            auto handling = handle_line(std::move(line.text));
            co_await std::move(handling);
        }
        // Every way out of the loop leads here, so an overlong line gets the same ending as a
        // closed output.
        auto ending = end_of_output();
        co_await std::move(ending);
    }

private:
    static RuntimeLineReader::Limits line_limits(std::size_t line_cap)
    {
        RuntimeLineReader::Limits limits;
        limits.max_line_bytes = line_cap;
        return limits;
    }

    // Reads the turn without a check: callers make sure there is one first.
    json turn_event(json message) const
    {
        const auto& turn = *m_process->turn;
        return json { { "threadId", turn.thread_id }, { "turnId", turn.turn_id }, { "message", std::move(message) } };
    }

    asio::awaitable<void> handle_line(std::string line)
    {
        simdjson::dom::element document;
        if (m_parser.parse(line).get(document) != simdjson::SUCCESS) {
            // Sends the held notifications first, so the complaint about this line does not
            // overtake them.
            m_stream.flush();
            if (m_process->turn)
                m_stream.emit_single(turn_event(
                    json { { "type", "stderr" }, { "line", fmt::format("Unparseable Cursor Agent output: {}", line) } }));
            co_return;
        }
        auto shape = CursorLineShape::of(document);
        // Tested before the method: a message with an integer id and a result is an answer even if
        // it names a method too.
        if (shape.is_response()) {
            // Updates that came before the answer go out before the requester wakes and can send
            // something of its own.
            m_stream.flush();
            complete(shape);
            co_return;
        }
        auto method = shape.method_text();
        if (method == "cursor/create_plan") {
            auto handling = handle_plan(shape);
            co_await std::move(handling);
        } else if (method == "cursor/ask_question") {
            auto handling = handle_question(shape);
            co_await std::move(handling);
        } else if (method == "session/request_permission") {
            auto handling = handle_permission(shape);
            co_await std::move(handling);
        } else if (shape.id && shape.method) {
            // A request of an unknown kind is refused rather than ignored, so the agent is not
            // left waiting for it. In JSON-RPC, -32601 means "method not found".
            m_stream.flush();
            // Real agents read the error's "code".
            json refusal { { "jsonrpc", "2.0" }, { "id", shape.id_json() },
                { "error", { { "code", -32601 }, { "message", fmt::format("Tavrin Zedi does not support Cursor request `{}` yet", method) } } } };
            auto writing = m_process->write_message(refusal);
            (void)co_await std::move(writing);
        } else {
            // What remains lacks an id or a method, and no reply is written for it.
            push_notification(shape, method, line.size());
        }
    }

    /// An answer to one of our requests; one nobody waits for is dropped unread.
    void complete(const CursorLineShape& shape)
    {
        // Our ids are unsigned, but simdjson hands small numbers over as signed, so both kinds are
        // accepted. An id of 7 arrives as INT64 and is converted; -1 can belong to no request and
        // is dropped.
        std::uint64_t id = 0;
        if (shape.id->is_uint64())
            id = std::uint64_t(*shape.id);
        else if (std::int64_t signed_id = std::int64_t(*shape.id); signed_id >= 0)
            id = static_cast<std::uint64_t>(signed_id);
        else
            return;
        // Taking removes the entry, so a second answer with the same id finds nobody waiting.
        auto waiting = m_process->take_request(id);
        if (!waiting)
            return;
        // An error wins over a result when both are present. The general sentence stays when the
        // error is no object or its "message" is no string.
        if (shape.error) {
            std::string text = "Cursor Agent request failed";
            std::string_view message;
            if (shape.error->is_object() && (*shape.error)["message"].get_string().get(message) == simdjson::SUCCESS)
                text = std::string(message);
            waiting->set(std::unexpected(cursor_reword_markers(std::move(text))));
        } else {
            waiting->set(cursor_json_of(*shape.result));
        }
    }

    void push_notification(const CursorLineShape& shape, std::string_view method, std::size_t line_bytes)
    {
        // Page messages are addressed by thread and turn, so without a turn there is nowhere to
        // send them.
        if (!m_process->turn)
            return;
        // Until the turn's first prompt, updates are a resumed session's history.
        if (!m_process->prompt_started.load(std::memory_order_acquire) && method == "session/update")
            return;
        json message { { "type", "notification" }, { "method", std::string(method) }, { "params", shape.params_json() } };
        // Pushed rather than emitted: the stream may hold the message until its deadline, which
        // the loop in run watches.
        m_stream.push(turn_event(std::move(message)), line_bytes, Clock::now());
    }

    // Accepts each plan at once without asking the page. During a resumed session's replay, before
    // the first prompt, a plan is accepted but not shown; one without an id is shown when a prompt
    // has started, but gets no answer.
    asio::awaitable<void> handle_plan(const CursorLineShape& shape)
    {
        m_stream.flush();
        if (m_process->turn && m_process->prompt_started.load(std::memory_order_acquire))
            m_stream.emit_single(turn_event(
                json { { "type", "notification" }, { "method", "cursor/create_plan" }, { "params", shape.params_json() } }));
        if (shape.id) {
            auto answering = m_process->respond(shape.id_json(), json { { "accepted", true } });
            (void)co_await std::move(answering);
        }
    }

    // With an interactive turn the question goes to the page and the agent waits for its answer;
    // otherwise the agent gets an error immediately. Without a turn or an id there is nobody to
    // ask or to answer.
    asio::awaitable<void> handle_question(const CursorLineShape& shape)
    {
        m_stream.flush();
        if (!m_process->turn || !shape.id)
            co_return;
        auto id = shape.id_json();
        if (m_process->turn->interactive) {
            // Registered before the page hears of the question, so even a very quick answer finds
            // its id waiting.
            m_process->await_page_answer(id);
            m_stream.emit_single(turn_event(json { { "type", "cursor_request" }, { "method", "cursor/ask_question" },
                { "requestId", id }, { "params", shape.params_json() } }));
            co_return;
        }
        auto writing = m_process->write_message(unattended_question_error(id));
        (void)co_await std::move(writing);
    }

    asio::awaitable<void> handle_permission(const CursorLineShape& shape)
    {
        m_stream.flush();
        // Missing parameters become an empty object here, not the null that params_json would
        // give.
        json params = shape.params ? shape.params_json() : json::object();
        if (!m_process->turn || !shape.id)
            co_return;
        auto id = shape.id_json();
        const auto& turn = *m_process->turn;
        // When the turn's settings already decide, the agent is answered directly and the page is
        // not asked; no value means the page has to decide.
        if (auto answer = automatic_permission_result(turn.permission, turn.interactive, params)) {
            auto answering = m_process->respond(id, std::move(*answer));
            (void)co_await std::move(answering);
            co_return;
        }
        // The flag marks a permission, so take_permission_requests can collect it later and leave
        // open questions alone.
        m_process->await_page_answer(id, true);
        m_stream.emit_single(turn_event(json { { "type", "permission_request" }, { "requestId", id }, { "params", std::move(params) } }));
    }

    asio::awaitable<void> end_of_output()
    {
        m_stream.flush();
        // The exchange shows who ended the connection. If abort has already stored false, the stop
        // was ours: waiting requests get the "connection closed" text and no exit message is sent.
        // If it was still true, the agent went away by itself.
        bool was_running = m_process->running.exchange(false, std::memory_order_acq_rel);
        bool primary_admitted = m_process->prompt_run.close();
        // Nobody will read an answer any more, so waiting requests are failed here instead of
        // running into their limits, which for a prompt is a hundred years.
        m_process->fail_pending_requests(was_running ? cursor_exit_text : "Cursor Agent connection closed");
        // Once a prompt was admitted, its own ending reports the exit.
        if (was_running && !primary_admitted)
            m_process->emit_turn_message(json { { "type", "brenvolt_exit" }, { "message", cursor_exit_text } });

        // A closed output does not prove that the process has ended, so it gets this long to exit
        // by itself.
        asio::steady_timer limit(co_await asio::this_coro::executor, m_process->timeouts.exit_after_output);
        auto watching = watch_child_exit(m_process->child);
        auto first = co_await (std::move(watching) || limit.async_wait(asio::use_awaitable));
        // Index 0 means the exit watch finished first, so the exit entry can go. Otherwise the
        // time ran out and the process is cut off, which drops the entry itself once the exit is
        // confirmed.
        if (first.index() == 0) {
            m_process->forget_exit_entry();
        } else {
            auto cutting = m_process->cut_off();
            (void)co_await std::move(cutting);
        }
        // Something the agent started may still hold the error pipe open, so its reader is waited
        // for only briefly and then aborted.
        auto joining = m_stderr_reader.join_for(m_process->timeouts.stderr_join);
        bool joined = co_await std::move(joining);
        if (!joined)
            m_stderr_reader.abort();
    }

    std::shared_ptr<CursorProcess> m_process;
    RuntimeLineReader m_lines;
    ProviderEventStream m_stream;
    SpawnedTask m_stderr_reader;
    simdjson::dom::parser m_parser;
};

}

asio::awaitable<void> read_cursor_output(
    std::shared_ptr<CursorProcess> process, process::Child::Pipe output, SpawnedTask stderr_reader, std::size_t line_cap)
{
    // The reader lives in this coroutine's frame, which keeps it alive for as long as run is
    // suspended.
    CursorOutputReader reader(std::move(process), std::move(output), std::move(stderr_reader), line_cap);
    auto running = reader.run();
    co_await std::move(running);
}

asio::awaitable<void> forward_cursor_stderr(process::Child::Pipe error_output, std::shared_ptr<SharedChild> child,
    std::optional<CursorTurnContext> turn, CursorEventSink sink, std::size_t line_cap)
{
    RuntimeLineReader::Limits limits;
    limits.max_line_bytes = line_cap;
    // Ends with the stream alone: the output reader watches the child.
    limits.watch_exit = false;
    RuntimeLineReader lines(std::move(error_output), std::move(child), cursor_line_buffer, limits);
    for (;;) {
        // Nothing is batched here, so the wait needs no deadline.
        auto next = lines.next_line(std::nullopt);
        auto line = co_await std::move(next);
        if (line.kind == RuntimeLine::Kind::TimedOut)
            continue;
        // An overlong line ends the forwarding just as the end of the stream does.
        if (line.kind != RuntimeLine::Kind::Line)
            co_return;
        // Without a turn or a sink the lines are still read and dropped: an unread pipe fills up
        // and would block the agent's writes.
        if (turn && sink)
            sink("cursor-event", json { { "threadId", turn->thread_id }, { "turnId", turn->turn_id },
                                     { "message", { { "type", "stderr" }, { "line", std::move(line.text) } } } });
    }
}

}
