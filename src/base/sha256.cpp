/*
 * Hashes a byte range in one call to OpenSSL and can render the 32-byte digest as 64 hex digits.
 * The length is passed explicitly, so zero bytes in the input are hashed too.
 */
#include "base/sha256.hpp"

#include <openssl/sha.h>

namespace tavrin_vazi_lib {

std::array<unsigned char, 32> sha256(std::string_view bytes)
{
    std::array<unsigned char, 32> digest {};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return digest;
}

std::string sha256_hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    auto digest = sha256(bytes);
    std::string text;
    text.reserve(64);
    for (unsigned char byte : digest) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    return text;
}

}
