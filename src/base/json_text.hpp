#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tavrin_vazi_lib {

/// The compact JSON text of a value, byte for byte what
/// `value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)` writes (UTF-8
/// kept, invalid sequences replaced by U+FFFD), but a string of plain ASCII is copied in
/// one piece instead of escaped a byte at a time: events carry long texts of that kind.
std::string compact_json(const nlohmann::json& value);
std::string compact_json(const nlohmann::ordered_json& value);

/// Appends the compact JSON text of a value to `out`.
void append_compact_json(std::string& out, const nlohmann::json& value);
void append_compact_json(std::string& out, const nlohmann::ordered_json& value);

}
