#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tavrin_vazi_lib {

/// The SHA-256 digest of the bytes.
std::array<unsigned char, 32> sha256(std::string_view bytes);

/// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}
