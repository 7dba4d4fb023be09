#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tavrin_vazi_lib::persistence {

class Connection;

/// The stored text of a key, nothing when there is no row, or "Could not read saved
/// startup data." for every failure.
std::expected<std::optional<std::string>, std::string> read_state_raw(Connection& connection, std::string_view key);

/// The stored value of a key parsed as JSON (null when there is no row).
std::expected<nlohmann::json, std::string> read_state_value(Connection& connection, std::string_view key);

/// Upserts the value's compact text; `updated_at` of a key always grows.
std::expected<void, std::string> write_state_value(Connection& connection, std::string_view key, const nlohmann::json& value, std::int64_t now);

/// Deletes a key in its own immediate transaction, with the transcript rows of an older
/// per-thread transcript key. The caller must not hold a transaction open.
std::expected<void, std::string> delete_state_value(Connection& connection, std::string_view key);

}
