#include "ipc/command.hpp"

#include <set>
#include <vector>

#include "base/ascii.hpp"
#include "base/bounded_json.hpp"
#include "base/strict_json.hpp"
#include "base/utf8.hpp"

namespace tavrin_vazi_lib {

std::optional<std::string_view> RawBody::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (ascii::equal_ignoring_case(key, name))
            return std::string_view(value);
    }
    return std::nullopt;
}

CommandResponder& CommandResponder::operator=(CommandResponder&& other) noexcept
{
    if (this != &other) {
        if (m_sink)
            respond(std::unexpected("The command ended without an answer."));
        m_sink = std::exchange(other.m_sink, nullptr);
    }
    return *this;
}

CommandResponder::~CommandResponder()
{
    if (m_sink)
        respond(std::unexpected("The command ended without an answer."));
}

void CommandResponder::respond(CommandResult result)
{
    auto sink = std::exchange(m_sink, nullptr);
    if (!sink)
        return;
    try {
        sink(std::move(result));
    } catch (...) {
        // The sink belongs to the shell; a failure to deliver must not unwind into the
        // command that answered (this also runs from a destructor).
    }
}

std::string lossy_utf8(std::string_view bytes)
{
    return utf8::lossy_text(bytes);
}

std::string invalid_args_message(std::string_view command, std::string_view key, std::string_view reason)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

namespace {

std::optional<std::uint16_t> hex_unit(std::string_view text, std::size_t at)
{
    if (at + 4 > text.size())
        return std::nullopt;
    std::uint16_t unit = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        char c = text[i];
        unit = static_cast<std::uint16_t>(unit << 4);
        if (c >= '0' && c <= '9')
            unit = static_cast<std::uint16_t>(unit | (c - '0'));
        else if (c >= 'a' && c <= 'f')
            unit = static_cast<std::uint16_t>(unit | (c - 'a' + 10));
        else if (c >= 'A' && c <= 'F')
            unit = static_cast<std::uint16_t>(unit | (c - 'A' + 10));
        else
            return std::nullopt;
    }
    return unit;
}

bool is_high_surrogate(std::uint16_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(std::uint16_t unit)
{
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}

std::optional<std::string> replace_lone_surrogate_escapes(std::string_view text)
{
    std::optional<std::string> rewritten;
    std::size_t copied = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (!in_string) {
            in_string = c == '"';
            continue;
        }
        if (c == '"') {
            in_string = false;
            continue;
        }
        if (c != '\\' || i + 1 >= text.size())
            continue;
        if (text[i + 1] != 'u') {
            ++i; // an escaped character, whatever it is
            continue;
        }
        auto unit = hex_unit(text, i + 2);
        if (!unit) {
            ++i; // malformed: left for the parser to refuse
            continue;
        }
        bool paired = false;
        if (is_high_surrogate(*unit) && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
            auto next = hex_unit(text, i + 8);
            paired = next && is_low_surrogate(*next);
        }
        if (paired) {
            i += 11; // both halves of the pair
            continue;
        }
        if (!is_high_surrogate(*unit) && !is_low_surrogate(*unit)) {
            i += 5;
            continue;
        }
        if (!rewritten)
            rewritten.emplace();
        rewritten->append(text.substr(copied, i - copied));
        rewritten->append("\\uFFFD");
        copied = i + 6;
        i += 5;
    }
    if (rewritten)
        rewritten->append(text.substr(copied));
    return rewritten;
}

std::expected<nlohmann::json, std::string> parse_arguments(std::string_view command, std::string_view text)
{
    // Refused before it is read: a value this deep would end the process in the first
    // command that copies it.
    if (json_nesting_exceeds(text))
        return std::unexpected(invalid_args_message(lossy_utf8(command), "arguments", json_nesting_refusal()));
    try {
        // A page text cut in the middle of a surrogate pair still arrives: the lone half
        // reads as U+FFFD, as it would have if the page had sent UTF-8.
        auto repaired = replace_lone_surrogate_escapes(text);
        // A member named twice anywhere inside an argument is refused for that argument
        // rather than one value silently winning; the argument names themselves are the
        // readers' own.
        RepeatedKeyWatch check(2);
        auto parsed = nlohmann::json::parse(repaired ? std::string_view(*repaired) : text, std::ref(check));
        if (const auto& found = check.found(); found)
            return std::unexpected(invalid_args_message(lossy_utf8(command), lossy_utf8(found->outer_key),
                lossy_utf8(RepeatedKeyWatch::sentence(*found))));
        return parsed;
    } catch (const nlohmann::json::exception& error) {
        // The parser quotes the bytes it stopped at, which need not be valid UTF-8.
        return std::unexpected(invalid_args_message(lossy_utf8(command), "arguments", lossy_utf8(error.what())));
    }
}

namespace argument_decoding {

std::string describe(const nlohmann::json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
        return fmt::format("floating point `{}`", value.get<double>());
    case nlohmann::json::value_t::string:
        return "a string";
    case nlohmann::json::value_t::array:
        return "a sequence";
    case nlohmann::json::value_t::object:
        return "a map";
    default:
        return "a value";
    }
}

}

const nlohmann::json* CommandInvocation::find(std::string_view key) const
{
    const auto* arguments = std::get_if<nlohmann::json>(&m_payload);
    if (arguments == nullptr || !arguments->is_object())
        return nullptr;
    auto found = arguments->find(key);
    if (found == arguments->end())
        return nullptr;
    return &*found;
}

}
