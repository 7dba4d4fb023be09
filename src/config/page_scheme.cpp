/*
 * Answers page requests from the embedded, Brotli-compressed files. A request path loses its
 * query, is looked up with fallbacks, and the file found is decompressed, given a content type
 * and, if it is HTML, a content-security policy. The type is judged on the decompressed bytes, so
 * decompression has to come first.
 */
#include "config/page_scheme.hpp"

#include <algorithm>
#include <cstring>

#include <brotli/decode.h>
#include <fmt/format.h>

namespace tavrin_vazi_lib {

namespace {

// The pointer leads into the table behind the span and is valid only as long as that table; null
// means no exact, case-sensitive match.
const EmbeddedFile* find_file(const EmbeddedAssets& assets, std::string_view path)
{
    for (const auto& file : assets.files) {
        if (file.path == path)
            return &file;
    }
    return nullptr;
}

// The size is tested before memcmp, so input shorter than the signature yields false and is not
// read past its end.
bool starts_with_bytes(const std::vector<std::uint8_t>& bytes, std::string_view prefix, std::size_t offset = 0)
{
    return bytes.size() >= offset + prefix.size() && std::memcmp(bytes.data() + offset, prefix.data(), prefix.size()) == 0;
}

// A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension. The result
// keeps its dot, as in ".css".
std::string_view extension_of(std::string_view path)
{
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    return path.substr(dot);
}

std::string strip_query(std::string_view path)
{
    // With neither sign present the position is npos, and substr then takes the whole path.
    auto end = path.find_first_of("?#");
    return std::string(path.substr(0, end));
}

}

std::expected<std::vector<std::uint8_t>, std::string> brotli_decompress(const std::uint8_t* data, std::size_t size)
{
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state)
        return std::unexpected("could not start the Brotli decoder");
    std::vector<std::uint8_t> output;
    std::size_t available_in = size;
    const std::uint8_t* next_in = data;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::uint8_t buffer[65536];
    // Each pass hands the decoder an empty 64 KiB buffer and appends what it filled, up to
    // next_out. The input is given whole at the start, so a request for more input means a
    // truncated stream; it ends the loop and is reported as an error below.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        output.insert(output.end(), buffer, next_out);
    }
    // Freed before the result is judged, so both the failing and the successful return release the
    // decoder.
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS)
        return std::unexpected("the embedded file is not valid Brotli data");
    return output;
}

std::string content_type_for(std::string_view path, const std::vector<std::uint8_t>& bytes)
{
    // Signatures go before the extension, so a PNG named "a.txt" is still "image/png".
    if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n"))
        return "image/png";
    if (starts_with_bytes(bytes, "\xff\xd8\xff"))
        return "image/jpeg";
    if (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a"))
        return "image/gif";
    // The four bytes between the two marks hold a length that varies, hence the offset of 8.
    if (starts_with_bytes(bytes, "RIFF") && starts_with_bytes(bytes, "WEBP", 8))
        return "image/webp";
    if (starts_with_bytes(bytes, "wOF2"))
        return "font/woff2";
    if (starts_with_bytes(bytes, "wOFF"))
        return "font/woff";
    auto extension = extension_of(path);
    if (extension == ".html")
        return "text/html";
    if (extension == ".js" || extension == ".mjs")
        return "text/javascript";
    if (extension == ".css")
        return "text/css";
    if (extension == ".svg")
        return "image/svg+xml";
    if (extension == ".json")
        return "application/json";
    if (extension == ".txt")
        return "text/plain";
    return "application/octet-stream";
}

std::expected<PageFile, std::string> answer_page_request(const AppContext& context, std::string_view request_path,
    std::string_view nonce)
{
    std::string path = strip_query(request_path);
    if (path.empty() || path.front() != '/')
        path.insert(path.begin(), '/');
    const EmbeddedFile* file = find_file(context.assets, path);
    std::string answered = path;
    if (!file) {
        // For "/settings" the candidates are "/settings.html", "/settings/index.html" and
        // "/index.html", in that order. The last one lets an unknown path open the start document.
        // The slash put in front above guarantees that back() has a character to read.
        std::string below = path.back() == '/' ? path + "index.html" : path + "/index.html";
        for (const std::string& candidate : { path + ".html", below, std::string("/index.html") }) {
            if ((file = find_file(context.assets, candidate))) {
                answered = candidate;
                break;
            }
        }
    }
    if (!file)
        return std::unexpected(fmt::format("asset not found: {}", path));

    auto body = brotli_decompress(file->data, file->size);
    if (!body)
        return std::unexpected(body.error());
    PageFile page;
    page.path = answered;
    // Uses the path that answered, not the one requested: "/settings" has no extension,
    // "/settings.html" does. The body is moved only afterwards, as its bytes are read here.
    page.content_type = content_type_for(answered, *body);
    page.body = std::move(*body);
    if (page.content_type == "text/html") {
        std::vector<std::string> sources(context.assets.script_digests.begin(), context.assets.script_digests.end());
        // An empty nonce adds no source, so no bare 'nonce-' entry reaches the policy.
        if (!nonce.empty())
            sources.push_back(fmt::format("'nonce-{}'", nonce));
        page.content_security_policy = render_content_security_policy(context.content_security_policy, sources);
    }
    return page;
}

}
