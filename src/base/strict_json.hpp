#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib {

/// Parses a JSON object whose top-level keys each appear at most once. Anything else
/// (invalid JSON or UTF-8, another kind of value, a repeated key, text after the object
/// other than white space, nesting deeper than `max_json_nesting`) answers nothing.
std::optional<nlohmann::json> parse_object_with_unique_keys(std::string_view text);

/// A parser callback that notices a key named twice in one object at any depth, which the
/// reader would otherwise settle silently by keeping the last value. It remembers the
/// first repetition together with the top-level key it lies under.
class RepeatedKeyWatch {
public:
    struct Repetition {
        /// The member of the outermost object that holds the repetition (empty when the
        /// repetition is in the outermost object itself).
        std::string outer_key;
        std::string key;
        /// 1 for the outermost object, 2 for an object that is its member's value, and so on.
        std::size_t depth = 0;
    };

    /// Repetitions in objects shallower than `from_depth` are let pass.
    explicit RepeatedKeyWatch(std::size_t from_depth = 1)
        : m_from_depth(from_depth)
    {
    }

    bool operator()(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed);

    const std::optional<Repetition>& found() const { return m_found; }

    /// "duplicate field `{}`" with the repeated key.
    static std::string sentence(const Repetition& repetition);

private:
    std::size_t m_from_depth;
    std::vector<std::set<std::string>> m_objects;
    std::string m_outer_key;
    std::optional<Repetition> m_found;
};

}
