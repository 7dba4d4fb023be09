#include "base/strict_json.hpp"

#include <set>
#include <string>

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
        return true;
    };
    auto value = nlohmann::json::parse(text, watch_keys, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object() || repeated)
        return std::nullopt;
    return value;
}

}
