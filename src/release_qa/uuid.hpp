#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin_vazi_lib::release_qa {

/// A UUID as its 16 bytes, in the order they are written.
using Uuid = std::array<std::uint8_t, 16>;

/// Parses the hyphenated 8-4-4-4-12 form (hexadecimal digits of either case).
std::optional<Uuid> parse_uuid(std::string_view text);

/// The hyphenated lower-case form.
std::string uuid_text(const Uuid& uuid);

/// The version number held in the high four bits of byte 6.
unsigned uuid_version(const Uuid& uuid);

/// A fresh random version 4 UUID from the system's entropy source.
std::expected<Uuid, std::string> random_uuid_v4();

}
