/*
 * Limits JSON nesting in two forms: a single pass over raw text that counts open brackets, and a
 * recursive walk over a parsed value. Parsing runs the text scan first and turns parser exceptions
 * into error strings.
 */
#include "base/bounded_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib {

bool json_nesting_exceeds(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i; // the escaped character, a quote included
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 2, "[[[" is refused at its third bracket, while "[[],[]]" never
            // passes depth 2.
            if (++depth > limit)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // An unmatched closing bracket is ignored, so the unsigned depth cannot wrap; the
            // parser rejects such text later.
            --depth;
        }
    }
    return false;
}

bool json_value_nesting_exceeds(const nlohmann::json& value, std::size_t limit)
{
    if (!value.is_structured())
        return false;
    // Each level passes on one less: [[1]] with limit 1 reaches the inner array with 0 and exceeds
    // it.
    if (limit == 0)
        return true;
    for (const auto& member : value)
        if (json_value_nesting_exceeds(member, limit - 1))
            return true;
    return false;
}

std::string json_nesting_refusal(std::size_t limit)
{
    return fmt::format("JSON nested more than {} levels deep", limit);
}

std::expected<nlohmann::json, std::string> parse_bounded_json(std::string_view text)
{
    if (json_nesting_exceeds(text))
        return std::unexpected(json_nesting_refusal());
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

}
