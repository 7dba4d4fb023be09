/*
 * Detects keys repeated within a JSON object by watching the parser's events, because the finished
 * value no longer shows them. One route parses a whole text and refuses it when a top-level key
 * repeats. The other is a callback object that keeps a stack of key sets, one per open object, and
 * records the first repetition while parsing goes on.
 */
#include "base/strict_json.hpp"

#include <functional>

#include <fmt/format.h>

#include "base/bounded_json.hpp"

namespace tavrin_vazi_lib {

std::optional<nlohmann::json> parse_object_with_unique_keys(std::string_view text)
{
    // The parser takes a NUL byte for the end of its input, which would let anything after
    // one pass unread; no JSON text holds a raw NUL.
    if (text.find('\0') != std::string_view::npos || json_nesting_exceeds(text))
        return std::nullopt;
    std::set<std::string> seen;
    bool repeated = false;
    auto watch_keys = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        // Keys of the top-level object are reported at depth 1.
        if (event == nlohmann::json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second)
            repeated = true;
        // True keeps the element; a repetition is judged only after the parse.
        return true;
    };
    auto value = nlohmann::json::parse(text, watch_keys, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object() || repeated)
        return std::nullopt;
    return value;
}

bool RepeatedKeyWatch::operator()(int, nlohmann::json::parse_event_t event, nlohmann::json& parsed)
{
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
    case Event::object_start:
        m_objects.emplace_back();
        break;
    case Event::object_end:
        if (!m_objects.empty())
            m_objects.pop_back();
        break;
    case Event::key: {
        if (m_objects.empty() || !parsed.is_string())
            break;
        const auto& key = parsed.get_ref<const std::string&>();
        // This stays put while nested objects are read, so {"a":{"b":1,"b":2}} records outer key
        // "a", key "b" and depth 2.
        if (m_objects.size() == 1)
            m_outer_key = key;
        bool repeated = !m_objects.back().insert(key).second;
        if (repeated && !m_found && m_objects.size() >= m_from_depth)
            m_found = Repetition { m_objects.size() == 1 ? std::string() : m_outer_key, key, m_objects.size() };
        break;
    }
    default:
        break;
    }
    return true;
}

std::string RepeatedKeyWatch::sentence(const Repetition& repetition)
{
    return fmt::format("duplicate field `{}`", repetition.key);
}

}
