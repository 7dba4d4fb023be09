/*
 * Wraps nlohmann's serializer and parser so that their exceptions come back as error strings in
 * std::expected.
 */
#include "persistence/json_text.hpp"

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib::persistence {

std::expected<std::string, std::string> encode_compact(const nlohmann::json& value)
{
    try {
        // The strict handler throws on invalid UTF-8 instead of replacing it, and the catch below
        // turns that into the error.
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

std::expected<void, std::string> append_compact(std::string& out, const nlohmann::json& value)
{
    try {
        // Writes straight into `out`, with no temporary string; the settings must match `dump`
        // above, or the two texts would differ.
        nlohmann::detail::serializer<nlohmann::json> serializer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
            nlohmann::json::error_handler_t::strict);
        serializer.dump(value, false, false, 0);
        return {};
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text)
{
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

}
