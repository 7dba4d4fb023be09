#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ipc/command.hpp"
#include "transcription/models.hpp"

// A recorded dictation: the WAV the page made, checked, registered under its request id and
// posted once to the provider's transcription endpoint.

namespace tavrin_vazi_lib::transcription {

/// Nothing when the bytes are the canonical mono 16-bit WAV voice input accepts, else the sentence.
std::expected<void, std::string> validate_wav(std::string_view bytes);

/// The multipart form of one upload around the recording's bytes: the model and response
/// format fields and the file part's header before them, the closing boundary after.
struct MultipartFrame {
    std::string head;
    std::string tail;
};
MultipartFrame multipart_frame(std::string_view boundary, std::string_view model);

/// The multipart body of one upload, whole.
std::string multipart_body(std::string_view boundary, std::string_view model, std::string_view recording);

/// The recording's bytes from a JSON array of byte values, read as a stream: stops at the
/// first element past `most_elements` (answering too large) or the first that is no byte.
enum class ByteArrayError {
    too_large,
    invalid,
};
std::expected<std::vector<std::uint8_t>, ByteArrayError> read_byte_array(std::string_view text, std::size_t most_elements);

/// `transcription_transcribe`.
boost::asio::awaitable<std::expected<std::string, std::string>> transcribe(
    const TranscriptionContext& context, const RawBody& body);

}
