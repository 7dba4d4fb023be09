/*
 * Checks an update package against a minisign signature and public key, using libsodium. Key and
 * signature texts may come as the file's own text or as Base64 of it; both are unwrapped, split
 * into lines and decoded to fixed-size binary fields. Verification goes from format to key id to
 * package signature to the signature over the trusted comment, and returns that comment only when
 * every step has passed.
 */
#include "desktop/updater/minisign.hpp"

#include <cstring>
#include <vector>

#include <sodium.h>

namespace tavrin_vazi_lib::updater {

namespace {

constexpr const char* unverified = "The update package's signature does not match the update-signing key, so the update was not installed.";
constexpr const char* malformed_signature = "The update package's signature is malformed, so the update was not installed.";

// sodium_init returns 0 the first time, 1 when already done and a negative number on failure. The
// static runs it once and keeps the outcome for later calls.
bool sodium_ready()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The views point into the given text, which must outlive them. Blank lines are dropped and "\r"
// is trimmed, so files with CRLF line ends split the same way.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = trim(text.substr(0, end));
        if (!line.empty())
            lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The configured texts are Base64 of the file; a file's own text is taken as it is.
std::string file_text(std::string_view configured)
{
    auto text = trim(configured);
    if (text.starts_with("untrusted comment:"))
        return std::string(text);
    if (auto decoded = decode_base64(text); decoded && decoded->starts_with("untrusted comment:"))
        return *decoded;
    // Text in neither form, such as a bare key line without its comment, goes back unchanged for
    // the caller to judge.
    return std::string(text);
}

}

std::expected<std::string, std::string> decode_base64(std::string_view text)
{
    if (!sodium_ready())
        return std::unexpected("The signature checker could not start.");
    // Leaves room for a partial last group: the 56 characters of a key line give 56 / 4 * 3 + 3 =
    // 45 bytes, of which 42 are used.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, the library stops at the first foreign character without reporting an
    // error, so comparing that position with the end of the text is what refuses trailing
    // characters.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
            &length, &end, sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size())
        return std::unexpected("not Base64");
    out.resize(length);
    return out;
}

std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view configured)
{
    constexpr const char* invalid = "The update-signing key is not a minisign public key.";
    std::string text = file_text(configured);
    auto lines = lines_of(text);
    if (lines.empty())
        return std::unexpected(invalid);
    // The key is read from the last line, so the comment line above it is optional.
    auto decoded = decode_base64(lines.back());
    // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the
    // offsets 2 and 10 below.
    if (!decoded || decoded->size() != 42 || !decoded->starts_with("Ed"))
        return std::unexpected(invalid);
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), decoded->data() + 2, 8);
    std::memcpy(key.key.data(), decoded->data() + 10, 32);
    return key;
}

std::expected<std::string, std::string> verify_signature(std::span<const std::uint8_t> package, std::string_view signature,
    const MinisignPublicKey& key)
{
    if (!sodium_ready())
        return std::unexpected("The signature checker could not start.");
    std::string text = file_text(signature);
    auto lines = lines_of(text);
    // untrusted comment, signature, trusted comment, global signature
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
        return std::unexpected(malformed_signature);
    auto signature_line = decode_base64(lines[1]);
    auto global = decode_base64(lines[3]);
    // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The size
    // checks must come before the fixed offsets below are read.
    if (!signature_line || signature_line->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return std::unexpected(malformed_signature);
    std::string_view algorithm(signature_line->data(), 2);
    if (algorithm != "Ed" && algorithm != "ED")
        return std::unexpected(malformed_signature);
    // The key id is only a label and proves nothing by itself; comparing it first gives a clearer
    // message than a failed signature would.
    if (std::memcmp(signature_line->data() + 2, key.key_id.data(), 8) != 0)
        return std::unexpected("The update package was signed with a different key than the update-signing key, so the update was not installed.");
    const auto* bytes = reinterpret_cast<const unsigned char*>(signature_line->data() + 10);

    bool valid = false;
    // The case of the second letter matters: "ED" signs a 64-byte BLAKE2b digest of the package,
    // "Ed" the package bytes themselves.
    if (algorithm == "ED") {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, package.data(), package.size(), nullptr, 0);
        valid = crypto_sign_verify_detached(bytes, digest, sizeof digest, key.key.data()) == 0;
    } else {
        valid = crypto_sign_verify_detached(bytes, package.data(), package.size(), key.key.data()) == 0;
    }
    if (!valid)
        return std::unexpected(unverified);

    // The trusted comment is signed together with the package's signature.
    std::string_view comment = lines[2].substr(std::strlen("trusted comment: "));
    // Rebuilds the message behind the global signature: the 64 raw signature bytes, then the
    // comment without its prefix. A comment taken from another package's signature therefore fails
    // here.
    std::string signed_comment(reinterpret_cast<const char*>(bytes), crypto_sign_BYTES);
    signed_comment.append(comment);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
            reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(), key.key.data())
        != 0)
        return std::unexpected(unverified);
    // Copied into a new string because the view refers to the local text.
    return std::string(comment);
}

}
