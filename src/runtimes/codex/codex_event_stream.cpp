#include "runtimes/codex/codex_event_stream.hpp"

#include <simdjson.h>

#include "base/bounded_json.hpp"

namespace tavrin_vazi_lib {

using Json = nlohmann::json;

namespace {

/// Lines longer than this always take the full parse.
constexpr std::size_t quick_check_limit = 262'144;

/// One member of an object as the full parse would see it: absent, once, or repeated.
struct Member {
    int count = 0;
    simdjson::dom::element value {};

    void see(simdjson::dom::element found)
    {
        ++count;
        value = found;
    }
};

/// The member's text, when it is there once and is text; false when it is repeated.
bool text_of(const Member& member, std::optional<std::string_view>& text)
{
    if (member.count > 1)
        return false;
    std::string_view value;
    if (member.count == 1 && member.value.get_string().get(value) == simdjson::SUCCESS)
        text = value;
    return true;
}

bool is_json_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}

struct CodexDeltaLineReader::Parser {
    simdjson::dom::parser parser;
};

CodexDeltaLineReader::CodexDeltaLineReader()
    : m_parser(std::make_unique<Parser>())
{
    // A line nested deeper than the full read takes is no delta to relay unread: it goes to
    // the full read, which refuses it.
    // NOTE: should this allocation fail, the parser allocates on its first line with its own,
    // deeper limit; what it then relays unread never becomes a value in the core.
    [[maybe_unused]] auto allocated = m_parser->parser.allocate(simdjson::dom::MINIMAL_DOCUMENT_CAPACITY, max_json_nesting);
}

CodexDeltaLineReader::~CodexDeltaLineReader() = default;

std::optional<CodexDeltaLine> CodexDeltaLineReader::read(const std::string& line)
{
    if (line.size() > quick_check_limit)
        return std::nullopt;
    simdjson::dom::element document;
    if (m_parser->parser.parse(line).get(document) != simdjson::SUCCESS)
        return std::nullopt;
    simdjson::dom::object object;
    if (document.get_object().get(object) != simdjson::SUCCESS)
        return std::nullopt;

    Member method, params;
    for (auto field : object) {
        if (field.key == "method")
            method.see(field.value);
        else if (field.key == "params")
            params.see(field.value);
        else if (field.key == "id" || field.key == "runtimeInstance")
            return std::nullopt;
    }
    CodexDeltaLine found;
    std::optional<std::string_view> method_text;
    if (!text_of(method, method_text) || !method_text)
        return std::nullopt;
    if (!method_text->ends_with("Delta") && !method_text->ends_with("/delta"))
        return std::nullopt;
    found.method = *method_text;
    if (params.count > 1)
        return std::nullopt;

    simdjson::dom::object members;
    if (params.count == 1 && params.value.get_object().get(members) == simdjson::SUCCESS) {
        Member thread, turn, item, delta, process, output;
        for (auto field : members) {
            if (field.key == "threadId")
                thread.see(field.value);
            else if (field.key == "turnId")
                turn.see(field.value);
            else if (field.key == "itemId")
                item.see(field.value);
            else if (field.key == "delta")
                delta.see(field.value);
            else if (field.key == "processId")
                process.see(field.value);
            else if (field.key == "deltaBase64")
                output.see(field.value);
        }
        std::optional<std::string_view> delta_text;
        if (!text_of(thread, found.thread_id) || !text_of(turn, found.turn_id) || !text_of(item, found.item_id)
            || !text_of(delta, delta_text) || !text_of(process, found.process_id) || !text_of(output, found.output_base64))
            return std::nullopt;
        found.has_delta_text = delta_text && !delta_text->empty();
    }

    std::string_view text = line;
    while (!text.empty() && is_json_space(text.back()))
        text.remove_suffix(1);
    // A well-formed object ends with its closing brace.
    if (text.empty() || text.back() != '}')
        return std::nullopt;
    text.remove_suffix(1);
    found.open_object = text;
    return found;
}

CodexEventStream::CodexEventStream(EventSink sink, EventTextSink text_sink)
    : m_sink(std::move(sink))
    , m_text_sink(std::move(text_sink))
{
}

void CodexEventStream::added(std::size_t byte_size, MonotonicInstant now)
{
    if (m_batch.push(Json(), byte_size, now))
        flush();
}

void CodexEventStream::push(const Json& record, std::size_t byte_size, MonotonicInstant now)
{
    m_text.push_back(m_text.empty() ? '[' : ',');
    m_text.append(record.dump(-1, ' ', false, Json::error_handler_t::replace));
    added(byte_size, now);
}

void CodexEventStream::push_text(std::string_view open_object, std::string_view closing, std::size_t byte_size, MonotonicInstant now)
{
    m_text.push_back(m_text.empty() ? '[' : ',');
    m_text.append(open_object).append(closing);
    added(byte_size, now);
}

void CodexEventStream::emit_single(Json record)
{
    flush();
    if (m_sink)
        m_sink("codex-event", std::move(record));
}

void CodexEventStream::flush()
{
    if (m_text.empty())
        return;
    (void)m_batch.take();
    send_record_array_text(m_text, "codex-events", m_text_sink, m_sink);
}

}
