#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin_vazi_lib {

/// 32 bytes from the system's entropy source as 64 lower-case hexadecimal characters.
/// Fails with "Could not generate a secure proxy token: {}" and never answers a partial token.
std::expected<std::string, std::string> random_hex_token();

/// A version-4 UUID from the system's entropy source as 32 lower-case hexadecimal digits;
/// nothing when the source fails (errno then says why, EIO for a short read).
std::optional<std::string> random_uuid_hex();

/// A UUID's 32 digits in the 8-4-4-4-12 form.
std::string uuid_with_dashes(std::string_view hex);

/// Lower-case hexadecimal text of the given bytes, two digits per byte.
std::string hex_lower(const unsigned char* bytes, std::size_t size);

}
