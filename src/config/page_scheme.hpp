#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_context.hpp"

namespace tavrin_vazi_lib {

/// One answer of the page scheme.
struct PageFile {
    /// The table path that answered (after the fallbacks).
    std::string path;
    std::string content_type;
    std::vector<std::uint8_t> body;
    /// The content-security policy; set on HTML documents only.
    std::string content_security_policy;
};

/// Answers a request path of the page scheme from the embedded table: exact path, then
/// ".html", then "/index.html" below it, then the start document. HTML documents carry
/// the policy with the script digests and `nonce` for the shell's own script.
std::expected<PageFile, std::string> answer_page_request(const AppContext& context, std::string_view request_path,
    std::string_view nonce);

/// Decompresses one Brotli stream.
std::expected<std::vector<std::uint8_t>, std::string> brotli_decompress(const std::uint8_t* data, std::size_t size);

/// The content type from the bytes where their format is recognisable, else from the
/// path's extension.
std::string content_type_for(std::string_view path, const std::vector<std::uint8_t>& bytes);

}
