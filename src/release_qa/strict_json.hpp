#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "release_qa/uuid.hpp"

namespace tavrin_vazi_lib::release_qa {

/// The member as an unsigned integer; nothing when absent or of another kind.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, const char* key);

/// The member as text; nothing when absent or of another kind.
std::optional<std::string> text_member(const nlohmann::json& object, const char* key);

/// The member as a UUID written as hyphenated text; nothing when absent, of another
/// kind or not a UUID.
std::optional<Uuid> uuid_member(const nlohmann::json& object, const char* key);

}
