#pragma once

#include <expected>
#include <string>

namespace tavrin_vazi_lib {

/// 32 bytes from the system's entropy source as 64 lower-case hexadecimal characters.
/// Fails with "Could not generate a secure proxy token: {}" and never answers a partial token.
std::expected<std::string, std::string> random_hex_token();

/// Lower-case hexadecimal text of the given bytes, two digits per byte.
std::string hex_lower(const unsigned char* bytes, std::size_t size);

}
