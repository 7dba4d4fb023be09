#include "runtimes/claude/claude_output_reader.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <simdjson.h>

#include "base/bounded_json.hpp"
#include "base/semver.hpp"
#include "base/utf8.hpp"

namespace tavrin_vazi_lib {

namespace asio = boost::asio;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t stderr_limit = 16'384;
constexpr std::size_t stderr_buffer = 8'192;

json diagnostic(std::string message)
{
    return { { "type", "brenvolt_diagnostic" }, { "message", std::move(message) } };
}

}

std::shared_ptr<ClaudeStderrTail> make_claude_stderr_tail()
{
    auto tail = std::make_shared<ClaudeStderrTail>();
    auto text = tail->try_lock();
    (*text)->limit = stderr_limit;
    return tail;
}

asio::awaitable<void> append_claude_stderr_line(ClaudeStderrTail& tail, std::string_view line)
{
    auto text = utf8::trim_white_space(line);
    if (text.empty())
        co_return;
    auto held = co_await tail.lock();
    if (!held->text.empty())
        held->push_str("\n");
    held->push_str(text);
}

asio::awaitable<void> claude_stderr_reader(process::Child::Pipe standard_error, std::shared_ptr<ClaudeStderrTail> tail)
{
    std::string pending;
    std::vector<char> buffer(stderr_buffer);
    for (;;) {
        boost::system::error_code error;
        std::size_t got = co_await standard_error.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        pending.append(buffer.data(), got);
        std::size_t start = 0;
        for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n', start)) {
            auto line = utf8::lossy_text(std::string_view(pending).substr(start, newline - start));
            co_await append_claude_stderr_line(*tail, line);
            start = newline + 1;
        }
        pending.erase(0, start);
        // A line longer than the tail can hold is kept by its end only.
        if (pending.size() > 2 * stderr_limit)
            pending.erase(0, pending.size() - stderr_limit);
        if (error) {
            if (!pending.empty()) {
                auto line = utf8::lossy_text(pending);
                co_await append_claude_stderr_line(*tail, line);
            }
            co_return;
        }
    }
}

bool claude_init_supports_context_summary(const json& init)
{
    // The real program reports its version as `claude_code_version`.
    auto version = init.find("claude_code_version");
    if (version == init.end() || !version->is_string())
        return false;
    auto parsed = SemVer::parse(version->get_ref<const std::string&>());
    if (!parsed)
        return false;
    parsed->build.clear();
    return *parsed >= SemVer { 2, 1, 257, {}, {} };
}

json claude_event_record(const std::string& thread_id, const std::string& turn_id, json message)
{
    return { { "threadId", thread_id }, { "turnId", turn_id }, { "message", std::move(message) } };
}

namespace {

std::string compact(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}

ClaudeEventStream::ClaudeEventStream(EventSink sink, EventTextSink text_sink, const std::string& thread_id, const std::string& turn_id)
    : m_sink(std::move(sink))
    , m_text_sink(std::move(text_sink))
    , m_record_prefix(R"({"threadId":)" + compact(json(thread_id)) + R"(,"turnId":)" + compact(json(turn_id)) + R"(,"message":)")
{
}

void ClaudeEventStream::append_record(std::string_view message_text)
{
    m_text.push_back(m_text.empty() ? '[' : ',');
    m_text.append(m_record_prefix).append(message_text).push_back('}');
}

void ClaudeEventStream::counted(std::size_t byte_size, MonotonicInstant now)
{
    if (m_batch.push(json(), byte_size, now))
        flush();
}

void ClaudeEventStream::close_delta()
{
    if (!m_open)
        return;
    auto open = std::move(*m_open);
    m_open.reset();
    if (!open.joined) {
        append_record(open.line);
        return;
    }
    // The first line of the run with the run's text: the other members are the same in every
    // line of it but the uuid, which the page does not read.
    auto message = json::parse(open.line, nullptr, false);
    if (message.is_discarded()) {
        append_record(open.line);
        return;
    }
    message["event"]["delta"][open.member] = std::move(open.text);
    append_record(compact(message));
}

void ClaudeEventStream::push_message(const json& message, std::size_t byte_size, MonotonicInstant now)
{
    close_delta();
    append_record(compact(message));
    counted(byte_size, now);
}

void ClaudeEventStream::push_message_text(std::string_view message_text, MonotonicInstant now)
{
    close_delta();
    append_record(message_text);
    counted(message_text.size(), now);
}

void ClaudeEventStream::push_text_delta(std::string_view message_text, const ClaudeTextDelta& delta, MonotonicInstant now)
{
    if (m_open && m_open->key == delta.key) {
        m_open->text.append(delta.text);
        m_open->joined = true;
    } else {
        close_delta();
        m_open = OpenDelta { std::string(message_text), delta.key, std::string(delta.member), std::string(delta.text), false };
    }
    counted(message_text.size(), now);
}

void ClaudeEventStream::emit_single(json record)
{
    flush();
    if (m_sink) {
        m_sink("claude-event", std::move(record));
        m_sent = true;
    }
}

void ClaudeEventStream::flush()
{
    close_delta();
    if (m_text.empty())
        return;
    (void)m_batch.take();
    send_record_array_text(m_text, "claude-events", m_text_sink, m_sink);
    m_sent = true;
}

namespace {

/// Lines longer than this always take the full parse.
constexpr std::size_t quick_check_limit = 262'144;

/// A member of a simdjson object, looked up as the full parse sees it.
struct QuickMember {
    enum class Kind {
        Absent,
        Sole,
        /// Named twice or more: only the full parse (which keeps the last) may decide.
        Repeated,
    };
    Kind kind = Kind::Absent;
    simdjson::dom::element value {};
};

QuickMember quick_member(simdjson::dom::object object, std::string_view name)
{
    QuickMember found;
    for (auto field : object) {
        if (field.key != name)
            continue;
        if (found.kind == QuickMember::Kind::Sole)
            return { QuickMember::Kind::Repeated, {} };
        found = { QuickMember::Kind::Sole, field.value };
    }
    return found;
}

bool is_text(const QuickMember& member, std::string_view text)
{
    std::string_view value;
    return member.kind == QuickMember::Kind::Sole && member.value.get_string().get(value) == simdjson::SUCCESS && value == text;
}

/// A parser for the quick check that refuses the nesting the full read refuses, so a deep
/// stream event goes to the full read instead of being relayed unread.
simdjson::dom::parser quick_parser()
{
    simdjson::dom::parser parser;
    // NOTE: should this allocation fail, the parser allocates on its first line with its own,
    // deeper limit; what it then relays unread never becomes a value in the core.
    [[maybe_unused]] auto allocated = parser.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, max_json_nesting);
    return parser;
}

/// What the quick look at a line found.
struct QuickLook {
    enum class Kind {
        /// Takes the full parse.
        Other,
        /// A stream event that can travel as the line it is.
        Plain,
        /// A plain stream event that is a text or thinking delta of the usual shape.
        TextDelta,
    };
    Kind kind = Kind::Other;
    ClaudeTextDelta delta;
};

std::size_t member_count(simdjson::dom::object object)
{
    std::size_t count = 0;
    for ([[maybe_unused]] auto field : object)
        ++count;
    return count;
}

/// The JSON text of a member that tells whose stream a delta belongs to ("" when absent).
bool append_key_member(std::string& key, simdjson::dom::object object, std::string_view name)
{
    auto member = quick_member(object, name);
    if (member.kind == QuickMember::Kind::Repeated)
        return false;
    key.push_back('\x1f');
    if (member.kind == QuickMember::Kind::Sole)
        key.append(simdjson::minify(member.value));
    return true;
}

/// A delta {"type":"content_block_delta","index":…,"delta":{"type":"text_delta","text":…}}
/// (or a thinking delta) and nothing else inside the event: only then may runs of them join.
std::optional<ClaudeTextDelta> text_delta(simdjson::dom::object message, simdjson::dom::object event)
{
    if (!is_text(quick_member(event, "type"), "content_block_delta") || member_count(event) != 3)
        return std::nullopt;
    auto index = quick_member(event, "index");
    auto delta = quick_member(event, "delta");
    simdjson::dom::object inner;
    if (index.kind != QuickMember::Kind::Sole || delta.kind != QuickMember::Kind::Sole
        || delta.value.get_object().get(inner) != simdjson::SUCCESS || member_count(inner) != 2)
        return std::nullopt;
    auto type = quick_member(inner, "type");
    std::string_view member;
    if (is_text(type, "text_delta"))
        member = "text";
    else if (is_text(type, "thinking_delta"))
        member = "thinking";
    else
        return std::nullopt;
    auto text = quick_member(inner, member);
    ClaudeTextDelta found;
    if (text.kind != QuickMember::Kind::Sole || text.value.get_string().get(found.text) != simdjson::SUCCESS)
        return std::nullopt;
    found.member = member;
    found.key.append(member).push_back('\x1f');
    found.key.append(simdjson::minify(index.value));
    for (auto name : { "parent_tool_use_id", "agent_id", "session_id" }) {
        if (!append_key_member(found.key, message, name))
            return std::nullopt;
    }
    return found;
}

/// Stream events are most of the output and need nothing but relaying: the record of a
/// well-formed stream event that is not a message start can carry the line as it stands.
/// Everything else (a message start reopens the turn) takes the full parse.
QuickLook quick_look(simdjson::dom::parser& parser, const std::string& line)
{
    if (line.size() > quick_check_limit)
        return {};
    simdjson::dom::element document;
    if (parser.parse(line).get(document) != simdjson::SUCCESS)
        return {};
    simdjson::dom::object object;
    if (document.get_object().get(object) != simdjson::SUCCESS)
        return {};
    if (!is_text(quick_member(object, "type"), "stream_event"))
        return {};
    auto event = quick_member(object, "event");
    if (event.kind == QuickMember::Kind::Repeated)
        return {};
    simdjson::dom::object inner;
    if (event.kind == QuickMember::Kind::Absent || event.value.get_object().get(inner) != simdjson::SUCCESS)
        return { QuickLook::Kind::Plain, {} };
    auto inner_type = quick_member(inner, "type");
    if (inner_type.kind == QuickMember::Kind::Repeated || is_text(inner_type, "message_start"))
        return {};
    if (auto delta = text_delta(object, inner))
        return { QuickLook::Kind::TextDelta, std::move(*delta) };
    return { QuickLook::Kind::Plain, {} };
}

struct Reading {
    ClaudeOutputReaderInput& input;
    ClaudeEventStream stream;
    simdjson::dom::parser parser = quick_parser();

    void emit(json message) { stream.emit_single(claude_event_record(input.thread_id, input.turn_id, std::move(message))); }

    // One line, in the order the turn's record, the steps and the page must see it.
    asio::awaitable<bool> handle_line(std::string line)
    {
        auto look = quick_look(parser, line);
        if (look.kind == QuickLook::Kind::TextDelta) {
            stream.push_text_delta(line, look.delta, Clock::now());
            co_return true;
        }
        if (look.kind == QuickLook::Kind::Plain) {
            stream.push_message_text(line, Clock::now());
            co_return true;
        }
        auto parsed = parse_bounded_json(line);
        if (!parsed) {
            co_await append_claude_stderr_line(*input.stderr_tail, fmt::format("Unparseable Claude Zedi output: {}", line));
            emit(diagnostic(fmt::format("Claude Zedi sent output Tavrin Zedi could not parse: {}", line)));
            co_return true;
        }
        json event = std::move(*parsed);
        auto type = event.is_object() ? event.value("type", json()) : json();
        if (type == "system" && event.value("subtype", json()) == "init")
            input.turn->context_summary_supported.store(claude_init_supports_context_summary(event), std::memory_order_release);
        input.turn->observe_progress(event);
        if (input.steps.observe)
            input.steps.observe(event);
        if (input.turn->accept_context_response(event))
            co_return true;
        if (type == "stream_event") {
            stream.push_message(event, line.size(), Clock::now());
            co_return true;
        }
        stream.flush();
        if (input.steps.on_event) {
            auto decided = input.steps.on_event(stream, event);
            auto action = co_await std::move(decided);
            if (action == ClaudeEventAction::StopReading)
                co_return false;
            if (action == ClaudeEventAction::Handled)
                co_return true;
        }
        if (type == "control_cancel_request") {
            if (auto id = event.find("request_id"); id != event.end() && id->is_string()) {
                auto pending = co_await input.turn->pending_control_requests.lock();
                pending->erase(id->get<std::string>());
            }
        }
        emit(std::move(event));
        co_return true;
    }

    ClaudeReadingEnd failed(const std::string& error)
    {
        stream.flush();
        emit(diagnostic(fmt::format("Could not read Claude Zedi output: {}", error)));
        return { ClaudeReadingEnd::Cause::ReadFailed, std::nullopt, true };
    }

    // Answers whether reading goes on; sets `end` otherwise.
    asio::awaitable<bool> handle(RuntimeLine item, ClaudeReadingEnd& end)
    {
        switch (item.kind) {
        case RuntimeLine::Kind::Line: {
            auto more = handle_line(std::move(item.text));
            if (co_await std::move(more))
                co_return true;
            end = { ClaudeReadingEnd::Cause::Stopped, std::nullopt, false };
            co_return false;
        }
        case RuntimeLine::Kind::TimedOut:
        case RuntimeLine::Kind::Skipped:
            co_return true;
        case RuntimeLine::Kind::Ended:
            end = { ClaudeReadingEnd::Cause::OutputEnded, std::nullopt, false };
            co_return false;
        case RuntimeLine::Kind::Overlong:
        case RuntimeLine::Kind::ReadFailed:
            // A line over the cap is a failed read like any other.
            end = failed(item.text);
            co_return false;
        }
        co_return true;
    }

    // After a quiet spell: the process may have exited while a descendant keeps the output open.
    asio::awaitable<std::optional<ClaudeReadingEnd>> idle_check()
    {
        auto process = co_await input.turn->child->lock();
        auto polled = process->try_wait();
        if (!polled) {
            process.unlock();
            co_await append_claude_stderr_line(
                *input.stderr_tail, fmt::format("Could not inspect Claude Zedi after output stopped: {}", polled.error()));
            co_return ClaudeReadingEnd { ClaudeReadingEnd::Cause::IdleCheckFailed, std::nullopt, true };
        }
        if (*polled)
            co_return ClaudeReadingEnd { ClaudeReadingEnd::Cause::ProcessExited, **polled, false };
        co_return std::nullopt;
    }
};

}

asio::awaitable<ClaudeReadingEnd> read_claude_output_lines(ClaudeOutputReaderInput& input)
{
    Reading reading { input, ClaudeEventStream(input.sink, input.text_sink, input.thread_id, input.turn_id) };
    ClaudeReadingEnd end;
    std::size_t next_pre_read = 0;
    for (;;) {
        if (input.steps.stop_before_wait) {
            bool stop = co_await input.steps.stop_before_wait();
            if (stop) {
                end = { ClaudeReadingEnd::Cause::Stopped, std::nullopt, false };
                break;
            }
        }
        if (next_pre_read < input.pre_read.size()) {
            auto more = reading.handle(std::move(input.pre_read[next_pre_read++]), end);
            if (!co_await std::move(more))
                break;
            continue;
        }
        // What went out may have put the pages behind: read on only once they caught up, so
        // a runtime that writes faster than the page shows waits on its own write.
        if (input.pace && reading.stream.take_sent()) {
            auto caught_up = input.pace();
            co_await std::move(caught_up);
        }
        auto batch_deadline = reading.stream.deadline();
        auto wake = batch_deadline.value_or(Clock::now() + input.idle_check);
        auto item = co_await input.reader->next_line(wake);
        if (item.kind == RuntimeLine::Kind::TimedOut) {
            if (batch_deadline) {
                reading.stream.flush();
                continue;
            }
            auto checked = reading.idle_check();
            if (auto gone = co_await std::move(checked)) {
                end = *gone;
                break;
            }
            continue;
        }
        auto more = reading.handle(std::move(item), end);
        if (!co_await std::move(more))
            break;
    }
    reading.stream.flush();
    input.pre_read.clear();
    co_return end;
}

}
