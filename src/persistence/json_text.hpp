#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tavrin_vazi_lib::persistence {

/// Compact JSON text with object members in byte order of their keys (nlohmann's object
/// type is an ordered map), so one value always yields the same bytes. Fails on strings
/// that are not valid UTF-8.
std::expected<std::string, std::string> encode_compact(const nlohmann::json& value);

/// The same text as `encode_compact`, appended to `out` (which holds a partial text when
/// this fails).
std::expected<void, std::string> append_compact(std::string& out, const nlohmann::json& value);

/// One JSON document; white space around it is allowed, anything else after it is not.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text);

}
