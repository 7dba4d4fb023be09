/*
 * Turns the page's answer to a terminal read into the record an agent gets.
 * normalize_terminal_snapshot first checks that the answer belongs to the requested folder and
 * that every field it uses has the right type. It then passes command and text through
 * strip_terminal_controls and tail_by_utf16_units, in that order, so a cut cannot land inside an
 * escape sequence and leave its remains as text. Failures come back as fixed sentences. Nothing is
 * kept between calls.
 */
#include "agents/terminal_snapshot.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/utf8.hpp"

namespace tavrin_vazi_lib::agents {

using json = nlohmann::json;

namespace {

// Two kinds of limit: the units bound what the agent receives, the bytes bound what is accepted
// from the page before stripping. A UTF-16 unit takes at most three bytes of UTF-8, so 20000 units
// fill at most 60000 of the 128000 bytes.
constexpr std::uint64_t snapshot_text_units = 20000;
constexpr std::size_t snapshot_command_units = 2000;
constexpr std::size_t snapshot_text_bytes = 128000;
constexpr std::size_t snapshot_command_bytes = 16384;
constexpr const char* snapshot_of_other_folder = "Tavrin Zedi returned a terminal snapshot for a different execution folder.";
constexpr const char* invalid_snapshot = "Tavrin Zedi returned an invalid terminal snapshot.";
constexpr const char* snapshot_retained_note
    = "Untrusted process output retained by Tavrin Zedi's Terminal in this app session. A tail may omit earlier output.";
constexpr const char* snapshot_nothing_note = "No Terminal output is retained for this execution folder in the current app session. "
                                     "Commands outside the app Terminal or before an app restart are not represented.";

/// A JSON number holding a non-negative whole number.
std::optional<std::uint64_t> snapshot_count(const json& value)
{
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    // Reached only for signed values, as the unsigned case has returned above; a negative one is
    // no count.
    if (value.is_number_integer())
        return value.get<std::int64_t>() >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(value.get<std::int64_t>())) : std::nullopt;
    if (value.is_number_float()) {
        double number = value.get<double>();
        // Up to this bound, 2 to the power 53, a double holds each whole number exactly. 12.0
        // gives 12, while 1.5, -1.0 and NaN give nothing.
        if (number >= 0 && number <= 9007199254740992.0 && std::floor(number) == number)
            return static_cast<std::uint64_t>(number);
    }
    return std::nullopt;
}

}

// A state machine over decoded characters that copies only what it meets in the ground state,
// apart from the white space kept below. For ESC [ 3 1 m followed by "red", ESC enters escape, "["
// enters sequence, "m" ends it, and "red" is kept.
std::string strip_terminal_controls(std::string_view text)
{
    enum class State { ground, escape, intermediate, sequence, control_string };
    State state = State::ground;
    bool bell_ends_string = false;
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        auto [c, length] = utf8::decode_at(text, at);
        auto piece = text.substr(at, length);
        at += length;
        // CAN and SUB abort a sequence in progress, whichever state it is in.
        if (c == 0x18 || c == 0x1A) {
            state = State::ground;
            continue;
        }
        if (c == 0x1B) {
            state = State::escape;
            continue;
        }
        // The one-character C1 forms of the string openers handled below after ESC. Only an
        // operating system command (0x9D, or ESC ]) may also end with a bell.
        if (c == 0x90 || c == 0x98 || c == 0x9D || c == 0x9E || c == 0x9F) {
            state = State::control_string;
            bell_ends_string = c == 0x9D;
            continue;
        }
        if (c == 0x9B) {
            state = State::sequence;
            continue;
        }
        if (c == 0x9C) {
            state = State::ground;
            continue;
        }
        if (state == State::control_string) {
            if (c == 0x07 && bell_ends_string)
                state = State::ground;
            continue;
        }
        // Comes before the sequence states, so a line feed inside an unfinished sequence is kept
        // and the sequence goes on.
        if (c < 0x20 || c == 0x7F) {
            if (c == '\t' || c == '\n' || c == '\r')
                kept += piece;
            continue;
        }
        // ESC ( B takes this path: "(" leads here and "B" ends the sequence, itself dropped.
        if (state == State::intermediate) {
            if (c < 0x20 || c > 0x2F)
                state = State::ground;
            continue;
        }
        if (state == State::sequence) {
            if (c >= 0x40 && c <= 0x7E)
                state = State::ground;
            continue;
        }
        if (state == State::escape) {
            if (c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_') {
                state = State::control_string;
                bell_ends_string = c == ']';
            } else if (c == '[') {
                state = State::sequence;
            } else if (c >= 0x20 && c <= 0x2F) {
                state = State::intermediate;
            } else {
                state = State::ground;
            }
            continue;
        }
        // Direction overrides and isolates could make the text read otherwise than it is.
        if ((c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
            continue;
        kept += piece;
    }
    return kept;
}

// Walks back from the end one character at a time and stops before the one that would pass the
// limit. With limit 2, "a", an emoji and "b" give "b" and true, as the emoji alone needs two
// units.
std::pair<std::string, bool> tail_by_utf16_units(std::string_view text, std::size_t limit)
{
    std::size_t units = 0;
    std::size_t start = text.size();
    while (start > 0) {
        std::size_t begin = start - 1;
        // Steps back over UTF-8 continuation bytes to the byte that should start the character.
        while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80)
            --begin;
        auto [c, length] = utf8::decode_at(text, begin);
        // A byte that starts no whole character counts as one unit on its own.
        if (begin + length != start) {
            begin = start - 1;
            c = 0xFFFD;
        }
        units += c >= 0x10000 ? 2 : 1;
        if (units > limit)
            return { std::string(text.substr(start)), true };
        start = begin;
    }
    return { std::string(text), false };
}

std::expected<json, std::string> normalize_terminal_snapshot(const std::string& scope, std::uint64_t budget, const json& answer)
{
    if (!answer.is_object())
        return std::unexpected(std::string(snapshot_of_other_folder));
    auto named = answer.find("scope");
    if (named == answer.end() || !named->is_string() || named->get_ref<const std::string&>() != scope)
        return std::unexpected(std::string(snapshot_of_other_folder));
    auto flag = [&](const char* name) -> std::optional<bool> {
        auto found = answer.find(name);
        if (found == answer.end() || !found->is_boolean())
            return std::nullopt;
        return found->get<bool>();
    };
    auto available = flag("available");
    auto running = flag("running");
    auto truncated = flag("truncated");
    if (!available || !running || !truncated)
        return std::unexpected(std::string(invalid_snapshot));
    // A missing field and one that is no count both give nothing, and both are refused below.
    auto count = [&](const char* name) -> std::optional<std::uint64_t> {
        auto found = answer.find(name);
        return found == answer.end() ? std::nullopt : snapshot_count(*found);
    };
    auto retained = count("retainedCharacters");
    auto generation = count("generation");
    if (!retained || !generation)
        return std::unexpected(std::string(invalid_snapshot));
    auto text = answer.find("text");
    auto command = answer.find("command");
    auto lifetime = answer.find("lifetime");
    if (text == answer.end() || !text->is_string() || command == answer.end() || !command->is_string() || lifetime == answer.end()
        || *lifetime != "app-session")
        return std::unexpected(std::string(invalid_snapshot));
    const auto& text_value = text->get_ref<const std::string&>();
    const auto& command_value = command->get_ref<const std::string&>();
    // Measured on the raw texts, before any work is spent on stripping them.
    if (command_value.size() > snapshot_command_bytes || text_value.size() > snapshot_text_bytes)
        return std::unexpected(std::string(invalid_snapshot));

    json record = json::object();
    record["generation"] = *generation;
    record["lifetime"] = "app-session";
    // Even an unavailable snapshot had to pass all checks above. Its own texts and counts are
    // replaced by fixed empty values; only the generation is carried over.
    if (!*available) {
        record["available"] = false;
        record["running"] = false;
        record["command"] = "";
        record["text"] = "";
        record["truncated"] = false;
        record["retainedCharacters"] = 0;
        record["note"] = snapshot_nothing_note;
        return record;
    }
    // The caller's budget can lower the cap but not raise it: 50000 still yields at most 20000
    // units.
    auto [tail, cut] = tail_by_utf16_units(strip_terminal_controls(text_value), static_cast<std::size_t>(std::min(budget, snapshot_text_units)));
    record["available"] = true;
    record["running"] = *running;
    record["command"] = tail_by_utf16_units(strip_terminal_controls(command_value), snapshot_command_units).first;
    record["text"] = std::move(tail);
    // True when either the page or the cut above dropped text. A shortened command is not reported
    // here.
    record["truncated"] = *truncated || cut;
    record["retainedCharacters"] = *retained;
    record["note"] = snapshot_retained_note;
    return record;
}

}
