/*
 * Turns a helper's raw output into a thread title or a list of preferences, or into one error
 * sentence. Both parsers take the same path: parse_json_document finds the JSON in the output,
 * is_error_answer stops on a reported failure, and answer_source unwraps the part that holds the
 * answer. Shape and limits are checked after that, and one bad item rejects the whole answer. The
 * functions share no state.
 */
#include "run_discovery/helper_answers.hpp"

#include <set>

#include "base/utf8.hpp"
#include "run_discovery/run_discovery_state.hpp"

namespace tavrin_vazi_lib::run_discovery {

namespace {

using json = nlohmann::json;

constexpr const char* malformed = "The provider returned a malformed run command proposal.";

// Characters counted as Unicode scalar values; nothing when one is a control character.
std::optional<std::size_t> plain_length(std::string_view text)
{
    // Empty text gives 0, which differs from the empty optional that a control character gives;
    // callers have to test for both.
    std::size_t characters = 0;
    for (std::size_t offset = 0; offset < text.size(); ++characters) {
        auto [character, length] = utf8::decode_at(text, offset);
        if (is_control_character(character))
            return std::nullopt;
        offset += length;
    }
    return characters;
}

// Only a boolean true counts. A missing flag, the number 1 or the string "true" is not treated as
// an error.
bool is_error_answer(const json& document)
{
    if (!document.is_object())
        return false;
    auto found = document.find("is_error");
    return found != document.end() && found->is_boolean() && found->get<bool>();
}

// What a title or preference answer is read from: the structured output, else the document in
// a text result, else the document itself.
std::expected<json, std::string> answer_source(const json& document)
{
    if (document.is_object()) {
        // Looked for first, so it wins when both members are present. A result that is not a
        // string is passed over and the document itself is used.
        if (auto structured = document.find("structured_output"); structured != document.end())
            return *structured;
        if (auto result = document.find("result"); result != document.end() && result->is_string())
            return parse_json_document(result->get_ref<const std::string&>());
    }
    return document;
}

// All or nothing: one item that is not a string rejects the list, while an empty array gives an
// empty list.
std::optional<std::vector<std::string>> strings_of(const json& value)
{
    if (!value.is_array())
        return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& item : value) {
        if (!item.is_string())
            return std::nullopt;
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

// Strict about keys: an unknown one rejects the preference, and so does an instruction that is not
// a string, because it falls through to the last branch.
std::optional<LearnedPreference> read_preference(const json& value)
{
    if (!value.is_object())
        return std::nullopt;
    LearnedPreference preference;
    bool instruction = false, evidence = false;
    for (const auto& [key, member] : value.items()) {
        if (key == "instruction" && member.is_string()) {
            preference.instruction = member.get<std::string>();
            instruction = true;
        } else if (key == "evidenceIds") {
            auto ids = strings_of(member);
            if (!ids)
                return std::nullopt;
            preference.evidence_ids = std::move(*ids);
            evidence = true;
        } else if (key == "replaces") {
            // An explicit null means the same as leaving the key out: `replaces` stays unset.
            if (member.is_null())
                continue;
            auto replaced = strings_of(member);
            if (!replaced)
                return std::nullopt;
            preference.replaces = std::move(*replaced);
        } else {
            return std::nullopt;
        }
    }
    // Tracked by flags because an empty instruction or list looks the same as one never given;
    // empty values are turned down later, by within_bounds.
    if (!instruction || !evidence)
        return std::nullopt;
    return preference;
}

std::optional<PreferenceResult> read_preferences(const json& value)
{
    // Two shapes are accepted: an object whose only key is "preferences", or an array holding just
    // the list, as in [[{...}]]. A bare list of preference objects fails, since its first item is
    // not an array.
    const json* list = nullptr;
    if (value.is_object()) {
        if (value.size() != 1 || !value.contains("preferences"))
            return std::nullopt;
        list = &value["preferences"];
    } else if (value.is_array() && value.size() == 1) {
        list = &value[0];
    }
    if (!list || !list->is_array())
        return std::nullopt;
    PreferenceResult result;
    for (const auto& item : *list) {
        auto preference = read_preference(item);
        if (!preference)
            return std::nullopt;
        result.preferences.push_back(std::move(*preference));
    }
    return result;
}

// The limit counts characters, not bytes, so 300 two-byte letters still pass a limit of 300. Blank
// text and control characters fail at any length.
bool plain_text_within(const std::string& text, std::size_t max)
{
    if (utf8::is_blank(text))
        return false;
    auto length = plain_length(text);
    return length && *length <= max;
}

// An empty preference list passes, as does an empty `replaces`; each preference, however, needs
// between one and eight evidence ids.
bool within_bounds(const PreferenceResult& result)
{
    if (result.preferences.size() > 24)
        return false;
    for (const auto& preference : result.preferences) {
        if (!plain_text_within(preference.instruction, 300))
            return false;
        if (preference.evidence_ids.empty() || preference.evidence_ids.size() > 8)
            return false;
        for (const auto& id : preference.evidence_ids)
            if (id.empty() || utf8::count_characters(id) > 200)
                return false;
        if (preference.replaces) {
            if (preference.replaces->size() > 8)
                return false;
            for (const auto& replaced : *preference.replaces)
                if (!plain_text_within(replaced, 300))
                    return false;
        }
    }
    return true;
}

}

std::optional<json> parse_json_value(std::string_view text)
{
    // One set of keys for each object still open, innermost last. {"a":{"a":1}} passes because the
    // two keys belong to different objects, while {"a":1,"a":2} is refused. Without this the
    // library would accept the repeat and keep a single value.
    std::vector<std::set<std::string>> open_objects;
    bool repeated = false;
    auto watch = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start)
            open_objects.emplace_back();
        else if (event == json::parse_event_t::object_end && !open_objects.empty())
            open_objects.pop_back();
        else if (event == json::parse_event_t::key && !open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
            repeated = true;
        // Returning true keeps every parsed element; a repeat is only noted here and refused once
        // parsing has ended.
        return true;
    };
    try {
        auto value = json::parse(text.begin(), text.end(), watch);
        if (repeated)
            return std::nullopt;
        return value;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

// Tries the strictest reading first: the whole output, then an event stream, then a fenced block,
// and last the span between the outermost braces. Once a form is recognised its content must
// parse, as a failure there does not move on to the next form.
std::expected<json, std::string> parse_json_document(std::string_view output)
{
    if (auto whole = parse_json_value(output))
        return *whole;
    std::string text;
    for (std::size_t offset = 0; offset < output.size();) {
        auto [character, length] = utf8::decode_at(output, offset);
        utf8::append(text, character);
        offset += length;
    }
    // A Codex event stream: the first completed agent message holds the answer.
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        // The last line may lack its newline; it then runs to the end of the text, and `start`
        // moves there to end the loop.
        std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        auto event = parse_json_value(line);
        // Lines that are not JSON objects, such as log output between events, are passed over.
        if (!event || !event->is_object())
            continue;
        auto type = event->find("type");
        auto item = event->find("item");
        if (type == event->end() || *type != "item.completed" || item == event->end() || !item->is_object())
            continue;
        auto item_type = item->find("type");
        auto item_text = item->find("text");
        if (item_type == item->end() || *item_type != "agent_message" || item_text == item->end() || !item_text->is_string())
            continue;
        // The message text is itself a JSON document and is parsed a second time; if that fails,
        // later messages are not tried.
        if (auto answer = parse_json_value(item_text->get_ref<const std::string&>()))
            return *answer;
        return std::unexpected(malformed);
    }
    auto trimmed = utf8::trim_white_space(text);
    // The arguments are the numbers of bytes to cut from the front and the back; their sum must
    // not exceed the trimmed size, or the subtraction wraps around.
    auto inner = [&](std::size_t open, std::size_t close) -> std::expected<json, std::string> {
        auto value = parse_json_value(utf8::trim_white_space(trimmed.substr(open, trimmed.size() - open - close)));
        if (!value)
            return std::unexpected(malformed);
        return *value;
    };
    // Ten is 7 for the opening fence plus 3 for the closing one. This form is tested before the
    // plain fence, which would leave the word json in front of the document.
    if (trimmed.size() >= 10 && trimmed.starts_with("```json") && trimmed.ends_with("```"))
        return inner(7, 3);
    // The size test keeps a lone "```" out: it both starts and ends with the fence but is too
    // short to hold two.
    if (trimmed.size() >= 6 && trimmed.starts_with("```") && trimmed.ends_with("```"))
        return inner(3, 3);
    // Takes a document out of surrounding prose: Result: {"a":1} done. yields {"a":1}. Text such
    // as "} {" is refused because its last closing brace comes before the first opening one.
    auto first = trimmed.find('{');
    auto last = trimmed.rfind('}');
    if (first == std::string_view::npos || last == std::string_view::npos || last < first)
        return std::unexpected(malformed);
    auto value = parse_json_value(trimmed.substr(first, last - first + 1));
    if (!value)
        return std::unexpected(malformed);
    return *value;
}

std::string collapse_white_space(std::string_view text)
{
    std::string collapsed;
    bool space = false;
    for (std::size_t offset = 0; offset < text.size();) {
        auto [character, length] = utf8::decode_at(text, offset);
        if (utf8::is_white_space(character)) {
            // A space is only remembered here and written before the next visible character, so
            // leading and trailing white space disappears: "  Fix \n login " becomes "Fix login".
            space = !collapsed.empty();
        } else {
            if (space)
                collapsed += ' ';
            space = false;
            collapsed.append(text.substr(offset, length));
        }
        offset += length;
    }
    return collapsed;
}

std::expected<std::string, std::string> parse_thread_title(std::string_view output)
{
    auto document = parse_json_document(output);
    if (!document)
        return std::unexpected(document.error());
    if (is_error_answer(*document))
        return std::unexpected("The provider could not generate a title.");
    auto source = answer_source(*document);
    if (!source)
        return std::unexpected(source.error());
    std::string candidate;
    // A missing title, or one that is not a string, leaves the candidate empty, and the length
    // test then refuses it.
    if (source->is_object())
        if (auto title = source->find("title"); title != source->end() && title->is_string())
            candidate = title->get<std::string>();
    // Collapsing comes before the control character test, so a line break inside a title turns
    // into a space instead of causing a refusal. The limits of 3 and 80 characters apply to the
    // collapsed text.
    auto title = collapse_white_space(candidate);
    auto length = plain_length(title);
    if (!length || *length < 3 || *length > 80)
        return std::unexpected("The provider returned an invalid thread title.");
    return title;
}

std::expected<PreferenceResult, std::string> parse_preferences(std::string_view output)
{
    constexpr const char* invalid = "The provider returned invalid preferences.";
    auto document = parse_json_document(output);
    // The parser's own sentence speaks of a run command proposal, so it is replaced by one about
    // preferences.
    if (!document)
        return std::unexpected(invalid);
    if (is_error_answer(*document))
        return std::unexpected("The provider could not analyze preferences.");
    auto source = answer_source(*document);
    if (!source)
        return std::unexpected(invalid);
    auto result = read_preferences(*source);
    // The shape is read first and the limits are tested second; both failures give the same
    // sentence.
    if (!result || !within_bounds(*result))
        return std::unexpected(invalid);
    return std::move(*result);
}

}
