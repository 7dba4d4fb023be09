/*
 * Reads typed members from a JSON object; to the caller a member of the wrong kind looks the same
 * as a missing one.
 */
#include "release_qa/strict_json.hpp"

#include <string>

namespace tavrin_vazi_lib::release_qa {

std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, const char* key)
{
    auto found = object.find(key);
    // A parsed 5 is stored as unsigned, so it passes; -1, 5.0 and "5" give nothing.
    if (found == object.end() || !found->is_number_unsigned())
        return std::nullopt;
    return found->get<std::uint64_t>();
}

std::optional<std::string> text_member(const nlohmann::json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

std::optional<Uuid> uuid_member(const nlohmann::json& object, const char* key)
{
    auto text = text_member(object, key);
    if (!text)
        return std::nullopt;
    return parse_uuid(*text);
}

}
