#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_vazi_lib::attachments {

/// Decodes standard Base64 strictly: the RFC 4648 alphabet with "+" and "/", canonical
/// "=" padding, no white space, and zero leftover bits in the last character. A fault is
/// answered as a short description ("invalid byte 0x0a at offset 76").
std::expected<std::vector<std::uint8_t>, std::string> decode_base64_strict(std::string_view text);

}
