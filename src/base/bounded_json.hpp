#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tavrin_vazi_lib {

/// Deepest nesting of arrays and objects the core takes from the page, an agent or a
/// service. Reading a JSON text is iterative, but copying, comparing and printing a value
/// recurse once per level, so a text nested tens of thousands of levels deep would end the
/// process on the stack long after it was read. No peer comes near this.
inline constexpr std::size_t max_json_nesting = 512;

/// Whether the JSON text opens more than `limit` arrays and objects inside one another.
/// Brackets inside strings do not count; the scan stops at the first bracket past the limit.
bool json_nesting_exceeds(std::string_view text, std::size_t limit = max_json_nesting);

/// Whether the value holds arrays and objects more than `limit` levels deep (the value
/// itself, when it is one, is the first level). Walks no deeper than `limit` + 1 levels.
bool json_value_nesting_exceeds(const nlohmann::json& value, std::size_t limit);

/// "JSON nested more than 512 levels deep", the reason given for a refused text.
std::string json_nesting_refusal(std::size_t limit = max_json_nesting);

/// One JSON document read from outside the core, refused before it is read when it nests
/// deeper than `max_json_nesting`. The error is the nesting sentence or the parser's own;
/// white space around the document is allowed, anything else after it is not.
std::expected<nlohmann::json, std::string> parse_bounded_json(std::string_view text);

}
