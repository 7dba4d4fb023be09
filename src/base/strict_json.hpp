#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib {

/// Parses a JSON object whose top-level keys each appear at most once. Anything else
/// (invalid JSON or UTF-8, another kind of value, a repeated key, text after the object
/// other than white space, nesting deeper than `max_json_nesting`) answers nothing.
std::optional<nlohmann::json> parse_object_with_unique_keys(std::string_view text);

}
