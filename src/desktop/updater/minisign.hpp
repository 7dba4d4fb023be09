#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tavrin_vazi_lib::updater {

/// An Ed25519 key of a minisign public-key file.
struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 32> key {};
};

/// Reads the configured key: the Base64 text of a minisign public-key file (a comment
/// line and the key line). A bare key line is accepted too.
std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view configured);

/// Checks a package against a signature given as the Base64 text of a minisign signature
/// file (or the file's text itself): the key id, the signature over the package (prehashed
/// with BLAKE2b-512 or not) and the signature over the trusted comment must all hold.
/// Gives the trusted comment, which only the key's holder could have written.
std::expected<std::string, std::string> verify_signature(std::span<const std::uint8_t> package, std::string_view signature,
    const MinisignPublicKey& key);

/// Standard Base64 with padding; nothing else is accepted.
std::expected<std::string, std::string> decode_base64(std::string_view text);

}
