#include "runtimes/codex/codex_runtime.hpp"

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/bounded_json.hpp"
#include "desktop/attachments/base64.hpp"
#include "runtimes/codex/codex_event_stream.hpp"
#include "runtimes/codex/codex_first_deltas.hpp"
#include "runtimes/codex/json_members.hpp"
#include "runtimes/common/shared_child.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

std::string size_text(std::size_t bytes)
{
    constexpr std::size_t mebibyte = 1u << 20;
    if (bytes % mebibyte == 0)
        return fmt::format("{} MiB", bytes / mebibyte);
    return fmt::format("{} bytes", bytes);
}

Json stderr_line(std::string line, const std::string& instance)
{
    return { { "stream", "stderr" }, { "line", std::move(line) }, { "runtimeInstance", instance } };
}

bool is_delta_method(const Json& message)
{
    auto method = message.find("method");
    if (method == message.end() || !method->is_string())
        return false;
    const auto& text = method->get_ref<const std::string&>();
    return text.ends_with("Delta") || text.ends_with("/delta");
}

std::optional<std::uint64_t> response_id(const Json& id)
{
    if (id.is_number_unsigned())
        return id.get<std::uint64_t>();
    if (id.is_number_integer() && id.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(id.get<std::int64_t>());
    return std::nullopt;
}

CodexReply reply_of(Json&& message)
{
    auto error = message.find("error");
    if (error == message.end()) {
        auto result = message.find("result");
        return result == message.end() ? Json() : std::move(*result);
    }
    std::string text = "Unknown Codex App Server error";
    if (error->is_object())
        if (auto found = error->find("message"); found != error->end() && found->is_string())
            text = found->get<std::string>();
    return std::unexpected(reword_markers(text));
}

/// One loop's own state and its handling of one line.
class MessageLoop {
public:
    MessageLoop(std::shared_ptr<AppServer> server)
        : m_server(std::move(server))
        , m_stream(m_server->events, m_server->event_text)
        , m_record_closing(",\"runtimeInstance\":" + Json(m_server->instance_id).dump() + "}")
        , m_relay_token(m_server->relay_token)
    {
    }

    CodexEventStream& stream() { return m_stream; }

    /// A text bound for the page, with the relay's token hidden.
    std::string for_page(std::string text) const
    {
        if (m_relay_token)
            hide_relay_token(text, *m_relay_token);
        return text;
    }

    void handle_line(std::string line)
    {
        // Before anything reads it: answers, notifications and relayed text alike.
        line = for_page(std::move(line));
        if (auto delta = m_deltas.read(line)) {
            relay_delta(*delta, line);
            return;
        }
        handle_parsed_line(std::move(line));
    }

    /// A delta recognised without the full parse. The lifecycle reads no delta, so only the
    /// seen threads and the first-delta record learn from it; all but the first piece of an
    /// answer travel as the line itself.
    void relay_delta(const CodexDeltaLine& delta, const std::string& line)
    {
        auto& server = *m_server;
        if (delta.thread_id)
            server.see_thread(std::string(*delta.thread_id));
        if (delta.thread_id && delta.method == "item/agentMessage/delta"
            && m_first_deltas.observe_agent_message_delta(*delta.thread_id, delta.turn_id, delta.item_id, delta.has_delta_text)) {
            auto parsed = parse_bounded_json(line);
            if (!parsed) {
                m_stream.emit_single(stderr_line("Invalid app-server message: " + line, server.instance_id));
                return;
            }
            Json message = std::move(*parsed);
            message["runtimeInstance"] = server.instance_id;
            m_stream.emit_single(std::move(message));
            return;
        }
        if (hold_command_output(delta))
            return;
        m_stream.push_text(delta.open_object, m_record_closing, line.size(), CodexTimings::Clock::now());
    }

    /// A command's output kept as bytes for the page to take: its record goes on with the
    /// process and the bytes waiting, not the output, and only when nothing was waiting before
    /// (the page takes all that waits at once). False when it stays in its event (no buffers,
    /// or members the page reads otherwise).
    bool hold_command_output(const CodexDeltaLine& delta)
    {
        auto& buffers = m_server->command_output;
        if (!buffers || delta.method != "command/exec/outputDelta" || !delta.process_id || !delta.output_base64
            || delta.thread_id)
            return false;
        auto bytes = attachments::decode_base64_strict(*delta.output_base64);
        if (!bytes)
            return false;
        auto added = buffers->add(*delta.process_id,
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        // One record per take: while output waits untaken, the record sent for it covers more.
        if (!added.first)
            return true;
        m_held_record.assign(R"({"method":"command/exec/outputDelta","params":{"processId":)");
        m_held_record.append(Json(std::string(*delta.process_id)).dump(-1, ' ', false, Json::error_handler_t::replace));
        m_held_record.append(R"(,"heldBytes":)").append(std::to_string(added.waiting)).append("}");
        m_stream.push_text(m_held_record, m_record_closing, m_held_record.size() + m_record_closing.size(), CodexTimings::Clock::now());
        // The page takes at once what waits, so its news goes at once rather than with the batch.
        m_stream.flush();
        return true;
    }

    void handle_parsed_line(std::string line)
    {
        auto& server = *m_server;
        auto size = line.size();
        auto parsed = parse_bounded_json(line);
        if (!parsed) {
            m_stream.emit_single(stderr_line("Invalid app-server message: " + line, server.instance_id));
            return;
        }
        Json message = std::move(*parsed);
        server.lifecycle->observe_server_message(server.instance_id, message);
        if (!message.is_object()) {
            m_first_deltas.observe(message);
            m_stream.emit_single(std::move(message));
            return;
        }
        if (auto params = message.find("params"); params != message.end() && params->is_object())
            if (auto thread = params->find("threadId"); thread != params->end() && thread->is_string())
                server.see_thread(thread->get<std::string>());
        track_turn(message);
        bool has_id = message.contains("id");
        if (has_id && (message.contains("result") || message.contains("error"))) {
            handle_response(std::move(message));
            return;
        }
        message["runtimeInstance"] = server.instance_id;
        if (!has_id && is_delta_method(message)) {
            if (m_first_deltas.observe(message))
                m_stream.emit_single(std::move(message));
            else
                m_stream.push(std::move(message), size, CodexTimings::Clock::now());
            return;
        }
        m_first_deltas.observe(message);
        m_stream.flush();
        if (auto resolved = resolved_server_request_id(message)) {
            std::lock_guard lock(server.server_requests_mutex);
            server.server_requests.erase(*resolved);
        }
        if (has_id && message.contains("method"))
            if (auto identity = codex_server_request_identity(message)) {
                std::lock_guard lock(server.server_requests_mutex);
                server.server_requests.insert_or_assign(message.at("id").dump(), std::move(*identity));
            }
        m_stream.emit_single(std::move(message));
    }

    void handle_response(Json&& message)
    {
        auto& server = *m_server;
        m_stream.flush();
        auto id = response_id(message.at("id"));
        if (!id)
            return;
        server.lifecycle->settle_command_response(server.instance_id, *id);
        std::lock_guard lock(server.pending_mutex);
        auto waiting = server.pending.find(*id);
        if (waiting == server.pending.end())
            return;
        auto setter = std::move(waiting->second);
        server.pending.erase(waiting);
        setter.set(reply_of(std::move(message)));
    }

    /// A line over the reader's cap, of which only `head` was kept. An answer fails the one
    /// request it answers; a request of the server's is answered with an error (the line to
    /// write is returned), so the server does not wait for an answer that cannot come; anything
    /// else is reported and passed over. The server goes on.
    std::optional<std::string> handle_skipped_line(const std::string& head, std::size_t cap)
    {
        auto& server = *m_server;
        m_stream.flush();
        auto leading = codex_leading_response_id(head);
        if (auto id = leading ? response_id(*leading) : std::nullopt) {
            server.lifecycle->settle_command_response(server.instance_id, *id);
            std::lock_guard lock(server.pending_mutex);
            if (auto waiting = server.pending.find(*id); waiting != server.pending.end()) {
                auto setter = std::move(waiting->second);
                server.pending.erase(waiting);
                setter.set(std::unexpected(fmt::format("The Codex App Server's answer was larger than {}, more than "
                                                       "Tavrin Zedi reads, so this request failed. The runtime is still "
                                                       "running.",
                    size_text(cap))));
                return std::nullopt;
            }
        }
        if (auto request = codex_leading_request_id(head)) {
            auto sentence = fmt::format("The Codex App Server asked something in a message larger than {}, more than "
                                        "Tavrin Zedi reads; it was answered with an error.",
                size_text(cap));
            m_stream.emit_single(stderr_line(sentence, server.instance_id));
            return Json { { "id", std::move(*request) },
                { "error", { { "code", -32603 }, { "message", std::move(sentence) } } } }
                       .dump()
                + "\n";
        }
        m_stream.emit_single(stderr_line(
            fmt::format("The Codex App Server wrote a message larger than {}; Tavrin Zedi passed over it.", size_text(cap)),
            server.instance_id));
        return std::nullopt;
    }

    asio::awaitable<void> close(std::optional<SpawnedTask> stderr_task)
    {
        auto& server = *m_server;
        m_stream.flush();
        server.running.store(false, std::memory_order_release);
        auto threads = server.seen_thread_ids();
        threads.merge(server.lifecycle->owned_thread_ids(server.instance_id));
        {
            std::lock_guard lock(server.pending_mutex);
            for (auto& [id, setter] : server.pending)
                setter.set(std::unexpected(std::string(codex_closed_before_answer)));
            server.pending.clear();
            m_stream.emit_single(stderr_line("Codex App Server connection closed", server.instance_id));
        }
        auto stopped = co_await stop_codex_process_tree(server.child, *server.cutoff, server.lifecycle->timings().cutoff_wait);
        // The end of the server goes out before the ends of its turns: a page that learns of the
        // disconnect first closes that work as cut off by it, not as stopped. Without a
        // confirmed exit the old process may still be at work, so its turns are not ended.
        if (server.events)
            server.events("codex-runtime",
                { { "alive", false }, { "cutoffConfirmed", stopped.has_value() }, { "instance", server.instance_id },
                    { "runtimeInstance", server.instance_id }, { "threadIds", threads } });
        if (stopped)
            end_running_turns();
        else
            m_running_turns.clear();
        if (stopped) {
            if (server.published_identity)
                clear_server_identity(*server.published_identity, server.identity);
            server.lifecycle->clear_instance(server.instance_id);
        }
        if (stderr_task)
            co_await join_task_briefly(*stderr_task);
    }

private:
    /// Follows which turn each thread runs, from the server's own turn notifications.
    void track_turn(const Json& message)
    {
        auto method = codex_json::text(message, "method");
        if (method != "turn/started" && method != "turn/completed")
            return;
        const Json* params = codex_json::object(message, "params");
        auto thread = params ? codex_json::text(*params, "threadId") : std::nullopt;
        if (!thread)
            return;
        const Json* turn = codex_json::object(*params, "turn");
        auto turn_id = turn ? codex_json::text(*turn, "id") : std::nullopt;
        if (*method == "turn/completed") {
            auto running = m_running_turns.find(*thread);
            if (running != m_running_turns.end() && (!turn_id || running->second == *turn_id))
                m_running_turns.erase(running);
        } else if (turn_id) {
            m_running_turns.insert_or_assign(*thread, *turn_id);
        }
    }

    /// A turn whose server went away will never hear its end from it: each still running ends
    /// here as interrupted, in the notification the page folds for every turn end.
    void end_running_turns()
    {
        for (auto& [thread, turn] : m_running_turns)
            m_stream.emit_single({ { "method", "turn/completed" },
                { "params",
                    { { "threadId", thread },
                        { "turn",
                            { { "id", turn }, { "items", Json::array() }, { "status", "interrupted" },
                                { "error", { { "message", "The Codex App Server stopped before this turn ended." } } } } } } },
                { "runtimeInstance", m_server->instance_id } });
        m_running_turns.clear();
    }

    std::shared_ptr<AppServer> m_server;
    CodexEventStream m_stream;
    CodexDeltaLineReader m_deltas;
    /// The record of held command output, made afresh for each.
    std::string m_held_record;
    /// Ends the record of a line relayed as text: the instance member and the brace.
    std::string m_record_closing;
    CodexFirstAssistantDeltas m_first_deltas;
    /// Thread id → the id of the turn it runs.
    std::map<std::string, std::string> m_running_turns;
    std::optional<std::string> m_relay_token;
};

}

void flush_codex_stderr(const EventSink& events, std::vector<Json>& lines)
{
    if (lines.empty() || !events) {
        lines.clear();
        return;
    }
    if (lines.size() == 1)
        events("codex-event", std::move(lines.front()));
    else
        events("codex-events", Json(std::move(lines)));
    lines.clear();
}

asio::awaitable<void> codex_message_loop(
    std::shared_ptr<AppServer> server, std::shared_ptr<RuntimeLineReader> reader, std::optional<SpawnedTask> stderr_task)
{
    MessageLoop loop(server);
    for (;;) {
        auto next = co_await reader->next_line(loop.stream().deadline());
        if (next.kind == RuntimeLine::Kind::TimedOut) {
            loop.stream().flush();
            continue;
        }
        if (next.kind == RuntimeLine::Kind::Line) {
            loop.handle_line(std::move(next.text));
            // An empty batch means the line's events went out (or there were none): read on
            // only once the pages caught up, so the server waits on its own write.
            if (server->pace && !loop.stream().deadline()) {
                auto caught_up = server->pace();
                co_await std::move(caught_up);
            }
            continue;
        }
        if (next.kind == RuntimeLine::Kind::Skipped) {
            if (auto answer = loop.handle_skipped_line(next.text, reader->limits().max_line_bytes))
                // Written beside the loop, which goes on reading while the server takes it.
                asio::co_spawn(co_await asio::this_coro::executor,
                    [](std::shared_ptr<AppServer> target, std::string line) -> asio::awaitable<void> {
                        auto deadline = CodexTimings::Clock::now() + target->lifecycle->timings().request_deadline;
                        auto writing = write_app_server_input(*target, std::move(line), deadline);
                        (void)co_await std::move(writing);
                    }(server, std::move(*answer)),
                    asio::detached);
            continue;
        }
        // An overlong line or a read failure is reported before the server is declared dead.
        if (next.kind == RuntimeLine::Kind::Overlong || next.kind == RuntimeLine::Kind::ReadFailed)
            loop.stream().emit_single(stderr_line(loop.for_page(std::move(next.text)), server->instance_id));
        break;
    }
    co_await loop.close(std::move(stderr_task));
}

void hide_relay_token(std::string& text, std::string_view token)
{
    if (token.empty())
        return;
    constexpr std::string_view hidden = "[hidden]";
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + hidden.size()))
        text.replace(at, token.size(), hidden);
}

asio::awaitable<void> forward_codex_stderr(process::Child::Pipe error, EventSink events, std::string instance_id,
    std::shared_ptr<SharedChild> child, std::optional<std::string> relay_token)
{
    // Standard error is read like standard output, with a line cap, but the loop owns the
    // exit watch: this reader ends with the stream or when the loop aborts it.
    RuntimeLineReader::Limits limits;
    limits.max_line_bytes = 1 << 20;
    limits.watch_exit = false;
    RuntimeLineReader reader(std::move(error), std::move(child), 8192, limits);
    std::vector<Json> lines;
    std::optional<CodexTimings::Clock::time_point> deadline;
    for (;;) {
        auto next = co_await reader.next_line(deadline);
        if (next.kind == RuntimeLine::Kind::TimedOut) {
            flush_codex_stderr(events, lines);
            deadline.reset();
            continue;
        }
        if (relay_token)
            hide_relay_token(next.text, *relay_token);
        if (next.kind != RuntimeLine::Kind::Line) {
            if (next.kind == RuntimeLine::Kind::Overlong)
                lines.push_back(stderr_line(std::move(next.text), instance_id));
            break;
        }
        lines.push_back(stderr_line(std::move(next.text), instance_id));
        if (!deadline)
            deadline = CodexTimings::Clock::now() + ProviderDeltaBatch::window;
        if (lines.size() >= ProviderDeltaBatch::max_events || CodexTimings::Clock::now() >= *deadline) {
            flush_codex_stderr(events, lines);
            deadline.reset();
        }
    }
    flush_codex_stderr(events, lines);
}

}
