/*
 * Turns a delivered recording into text with one upload to OpenAI or OpenRouter. transcribe checks
 * the headers, decodes and validates the audio, then asks begin_upload whether this id starts an
 * upload, joins one in flight or replays a finished one. When it starts, upload confirms an
 * OpenRouter model, reads the key, sends the multipart form and maps the reply to a transcript or
 * one sentence for the user. The outcome goes back through the guard, so repeated deliveries of
 * the id can share it. The model cache and the cancel flag are shared with code outside the
 * request.
 */
#include "transcription/upload.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/random_token.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "provider_auth/service_http.hpp"

namespace tavrin_vazi_lib::transcription {

namespace {

// At 48 kHz, 96,000 bytes a second, this is about 250 seconds of audio; at 16 kHz about 750. It
// also bounds the element count of a JSON byte array.
constexpr std::size_t most_recording_bytes = 24'000'000;
constexpr std::size_t transcript_cap = 2'097'152;
constexpr std::size_t most_transcript_characters = 100'000;

// Little-endian: bytes 80 3E 00 00 give 0x3E80, or 16,000. The cast through unsigned char stops a
// byte of 0x80 or more from being sign-extended. The offset is not checked, so the caller must
// know that four bytes are there.
std::uint32_t read_u32(std::string_view bytes, std::size_t offset)
{
    auto byte = [&](std::size_t index) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + index])); };
    return byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
}

std::uint16_t read_u16(std::string_view bytes, std::size_t offset)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset])
        | (static_cast<unsigned char>(bytes[offset + 1]) << 8));
}

bool id_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The model name goes into the multipart form unescaped, so quotes, spaces and line breaks must
// stay out of this set.
bool model_character(char c)
{
    return id_character(c) || c == '.' || c == '/' || c == ':' || c == '_';
}

// A prefix test, so application/json; charset=utf-8 counts too. Without the header the body is
// taken as raw audio.
bool json_body(const RawBody& body)
{
    auto type = body.header("content-type");
    return type && ascii::starts_with_ignoring_case(*type, "application/json");
}

// Confirms that an OpenRouter model can transcribe, from a list at most 30 minutes old.
boost::asio::awaitable<std::expected<void, std::string>> confirm_openrouter_model(
    const TranscriptionContext& context, const std::string& model)
{
    auto& slot = context.state.model_cache(TranscriptionProvider::openrouter);
    auto locking = slot.mutex.lock();
    // The lock is held through the load: requests arriving meanwhile wait here and then find the
    // fresh list instead of fetching their own.
    auto guard = co_await std::move(locking);
    const auto& limits = context.state.limits();
    auto& cache = slot.cache;
    bool fresh = false;
    if (cache.models) {
        auto now = limits.now();
        fresh = now < cache.fetched_at
            || std::chrono::duration_cast<std::chrono::seconds>(now - cache.fetched_at) < limits.model_list_fresh;
    }
    if (!fresh) {
        auto loading = load_provider_models(context, TranscriptionProvider::openrouter);
        auto loaded = co_await std::move(loading);
        if (loaded) {
            cache.models = std::move(*loaded);
            cache.fetched_at = limits.now();
            cache.generation = 0;
        } else if (!cache.models) {
            // Without an older list there is nothing to check against. If one exists, a failed
            // reload falls through and the stale list decides.
            co_return std::unexpected(fmt::format("Could not confirm the OpenRouter model: {}", loaded.error()));
        }
    }
    bool listed = std::any_of(cache.models->begin(), cache.models->end(),
        [&](const TranscriptionModel& entry) { return entry.id == model; });
    if (!listed)
        co_return std::unexpected(
            "This model isn't an OpenRouter transcription model. Choose another in Settings \u203a Voice input.");
    co_return std::expected<void, std::string> {};
}

// The one request to the provider, and what its answer means.
boost::asio::awaitable<UploadOutcome> upload(const TranscriptionContext& context, TranscriptionProvider provider,
    const std::string& model, std::string_view recording, const CancelSignal& cancel)
{
    auto name = provider_name(provider);
    if (provider == TranscriptionProvider::openrouter) {
        auto confirming = confirm_openrouter_model(context, model);
        auto confirmed = co_await std::move(confirming);
        if (!confirmed)
            co_return std::unexpected(std::move(confirmed).error());
    }
    // Confirming the model may have taken a network round trip, so cancellation is looked at here
    // and again after the key is read, while the recording has not been sent.
    if (cancel.fired())
        co_return std::unexpected("Transcription canceled.");
    auto reading = read_transcription_key(context.keys, context.state.limits(), provider);
    auto key = co_await std::move(reading);
    if (key.kind == provider_auth::ApiKeyLookup::Kind::Missing)
        co_return std::unexpected(fmt::format("No {} transcription key is saved. Add one in Settings \u203a Voice input.", name));
    if (key.kind != provider_auth::ApiKeyLookup::Kind::Saved)
        co_return std::unexpected(
            "The OS credential store could not be read. Check for a system prompt, then try again.");
    if (cancel.fired())
        co_return std::unexpected("Transcription canceled.");

    // A random boundary makes it practically impossible for the same bytes to occur inside the
    // recording, which would end the part early.
    auto uuid = random_uuid_hex();
    if (!uuid)
        co_return std::unexpected("Could not prepare the transcription connection.");
    auto boundary = "tavrin-" + *uuid;
    const auto& limits = context.state.limits();
    HttpsGetRequest request;
    request.method = "POST";
    request.url = provider == TranscriptionProvider::openai ? context.endpoints.openai_base + "/v1/audio/transcriptions"
                                                            : context.endpoints.openrouter_base + "/api/v1/audio/transcriptions";
    // The recording is sent where it lies, between the form's head and tail: a whole copy of
    // a long recording would double the memory an upload takes.
    auto frame = multipart_frame(boundary, model);
    request.body_pieces = { frame.head, recording, frame.tail };
    request.headers.push_back(fmt::format("Authorization: Bearer {}", std::string_view(key.key)));
    request.headers.push_back(fmt::format("Content-Type: multipart/form-data; boundary={}", boundary));
    // libcurl's own "Expect: 100-continue" would hold a large body back for a second.
    request.headers.push_back("Expect:");
    if (provider == TranscriptionProvider::openrouter)
        insert_title_header(request);
    request.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limits.connect);
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limits.upload);
    request.trusted_ca_file = context.endpoints.trusted_ca_file;
    request.connect_to = context.endpoints.connect_to;
    // A plain pointer to the flag that cancel() sets; the caller's signal keeps it alive for the
    // whole transfer.
    request.cancel = cancel.flag.get();
    auto sending = send_to_provider(std::move(request), transcript_cap);
    auto reply = co_await std::move(sending);

    // Answered replies go on to the status check; the other kinds end here. The billing warning
    // goes with a timeout or a failed upload, not with a failed connection.
    switch (reply.kind) {
    case ProviderReply::Kind::answered:
        break;
    case ProviderReply::Kind::canceled:
        co_return std::unexpected("Transcription canceled.");
    case ProviderReply::Kind::no_client:
        co_return std::unexpected("Could not prepare the transcription connection.");
    case ProviderReply::Kind::connect_failed:
        co_return std::unexpected(fmt::format("Could not connect to {}. Check your internet connection.", name));
    case ProviderReply::Kind::timed_out:
        co_return std::unexpected(
            fmt::format("{} did not finish in time. It may still bill the request; Tavrin Zedi did not retry it.", name));
    case ProviderReply::Kind::failed:
        co_return std::unexpected(
            fmt::format("The upload to {} failed. It may still bill the request; Tavrin Zedi did not retry it.", name));
    case ProviderReply::Kind::too_large:
        co_return std::unexpected(response_too_large);
    case ProviderReply::Kind::interrupted:
        co_return std::unexpected(response_interrupted);
    }
    if (reply.status < 200 || reply.status > 299)
        co_return std::unexpected(status_error(provider, reply.status));
    auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
    if (parsed.is_discarded())
        co_return std::unexpected(fmt::format("{} returned an unreadable transcript.", name));
    if (!parsed.is_object() || !parsed.contains("text") || !parsed["text"].is_string())
        co_return std::unexpected(fmt::format("{} returned no transcript.", name));
    // The trimmed view points into parsed, so it is copied into a string. A reply of blanks alone
    // becomes empty and counts as no speech.
    auto text = std::string(utf8::trim_white_space(parsed["text"].get_ref<const std::string&>()));
    if (text.empty())
        co_return std::unexpected("No speech was recognized in the recording.");
    if (utf8::count_characters(text) > most_transcript_characters)
        co_return std::unexpected(fmt::format("{} returned an unusually long transcript. Nothing was added to your "
                                              "draft. Try a shorter recording.",
            name));
    co_return text;
}

}

// Accepts one header layout: 44 bytes, mono, 16-bit PCM, 8 to 48 kHz, with the data chunk at
// offset 36, so a file with extra chunks before the data is refused. One second at 16 kHz is
// 32,044 bytes: the RIFF size must read 32,036, the byte rate 32,000 and the data size 32,000.
std::expected<void, std::string> validate_wav(std::string_view bytes)
{
    if (bytes.size() > most_recording_bytes)
        return std::unexpected("The recording is too large to transcribe.");
    const std::string_view refusal = "The recording is not in the expected audio format.";
    // This must come before the field reads, which do not check bounds. A bare header of 44 bytes
    // has no samples, and an odd length cannot hold whole 16-bit samples.
    if (bytes.size() <= 44 || bytes.size() % 2 != 0)
        return std::unexpected(std::string(refusal));
    auto total = static_cast<std::uint32_t>(bytes.size());
    auto rate = read_u32(bytes, 24);
    bool canonical = bytes.substr(0, 4) == "RIFF" && read_u32(bytes, 4) == total - 8 && bytes.substr(8, 4) == "WAVE"
        && bytes.substr(12, 4) == "fmt " && read_u32(bytes, 16) == 16 && read_u16(bytes, 20) == 1
        && read_u16(bytes, 22) == 1 && rate >= 8'000 && rate <= 48'000 && read_u32(bytes, 28) == 2 * rate
        && read_u16(bytes, 32) == 2 && read_u16(bytes, 34) == 16 && bytes.substr(36, 4) == "data"
        && read_u32(bytes, 40) == total - 44;
    if (!canonical)
        return std::unexpected(std::string(refusal));
    return {};
}

// The head ends with the blank line after which the file's bytes begin, and the tail starts with
// the line break that closes them. The boundary has to equal the one in the Content-Type header;
// the two dashes before it are added here, and two more after it end the form.
MultipartFrame multipart_frame(std::string_view boundary, std::string_view model)
{
    MultipartFrame frame;
    frame.head += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary, "model", model);
    frame.head += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary, "response_format", "json");
    frame.head += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"recording.wav\"\r\n"
                              "Content-Type: audio/wav\r\n\r\n",
        boundary);
    frame.tail = fmt::format("\r\n--{}--\r\n", boundary);
    return frame;
}

std::string multipart_body(std::string_view boundary, std::string_view model, std::string_view recording)
{
    auto frame = multipart_frame(boundary, model);
    std::string body;
    body.reserve(frame.head.size() + recording.size() + frame.tail.size());
    body += frame.head;
    body += recording;
    body += frame.tail;
    return body;
}

// Reads the array straight into bytes, without building a JSON value for each element: [82, 73]
// becomes the two bytes 0x52 0x49. An empty array is valid here and gives no bytes; validate_wav
// then refuses it. Text after the closing bracket makes the whole input invalid.
std::expected<std::vector<std::uint8_t>, ByteArrayError> read_byte_array(std::string_view text, std::size_t most_elements)
{
    std::size_t at = 0;
    auto skip_space = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
    };
    skip_space();
    if (at == text.size() || text[at] != '[')
        return std::unexpected(ByteArrayError::invalid);
    ++at;
    std::vector<std::uint8_t> bytes;
    skip_space();
    if (at < text.size() && text[at] == ']') {
        ++at;
    } else {
        for (;;) {
            skip_space();
            // Checked before the next element is parsed: with a limit of 2, [1,2] passes and
            // [1,2,3] stops at the third with too_large.
            if (bytes.size() == most_elements)
                return std::unexpected(ByteArrayError::too_large);
            // A JSON integer from 0 to 255: no sign, no leading zero, no fraction or exponent.
            std::size_t start = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9')
                ++at;
            auto digits = text.substr(start, at - start);
            // Three digits at most keep the value at 999 or below, so the sum cannot overflow; 256
            // then fails the range test and 007 fails here. A trailing comma as in [1,] leaves no
            // digits and fails too.
            if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0'))
                return std::unexpected(ByteArrayError::invalid);
            unsigned value = 0;
            for (char c : digits)
                value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 255)
                return std::unexpected(ByteArrayError::invalid);
            bytes.push_back(static_cast<std::uint8_t>(value));
            skip_space();
            if (at < text.size() && text[at] == ',') {
                ++at;
                continue;
            }
            if (at < text.size() && text[at] == ']') {
                ++at;
                break;
            }
            return std::unexpected(ByteArrayError::invalid);
        }
    }
    skip_space();
    if (at != text.size())
        return std::unexpected(ByteArrayError::invalid);
    return bytes;
}

// The checks that need no shared state come first, so a malformed request does not use up its id:
// accepted rises in begin_upload, and the same id can be sent again after a refusal here.
boost::asio::awaitable<std::expected<std::string, std::string>> transcribe(
    const TranscriptionContext& context, const RawBody& body)
{
    auto id = body.header("tavrin-transcription-id");
    if (!id || id->size() < 8 || id->size() > 64 || !ascii::visible_or_tab(*id) || !std::all_of(id->begin(), id->end(), id_character))
        co_return std::unexpected("The transcription request was incomplete.");
    auto provider_text = body.header("tavrin-transcription-provider");
    if (!provider_text || (*provider_text != "openai" && *provider_text != "openrouter"))
        co_return std::unexpected("Choose OpenAI or OpenRouter for transcription.");
    auto provider = *provider_text == "openai" ? TranscriptionProvider::openai : TranscriptionProvider::openrouter;
    auto model_text = body.header("tavrin-transcription-model");
    if (!model_text || model_text->empty() || model_text->size() > 128 || !ascii::visible_or_tab(*model_text)
        || !std::all_of(model_text->begin(), model_text->end(), model_character))
        co_return std::unexpected("Choose a transcription model in Settings \u203a Voice input.");
    std::string model(*model_text);
    // An OpenRouter model is not looked up here, as that may need the network; upload does it
    // after the id is admitted.
    if (provider == TranscriptionProvider::openai && (!openai_model_supported(model) || model == "gpt-live-transcribe"))
        co_return std::unexpected("This model can't transcribe uploaded audio. Choose another in Settings \u203a Voice input.");

    // A raw body is used where it lies (the request outlives the command); only a byte array
    // is turned into bytes.
    std::string decoded;
    std::string_view recording(reinterpret_cast<const char*>(body.bytes.data()), body.bytes.size());
    if (json_body(body)) {
        auto bytes = read_byte_array(recording, most_recording_bytes);
        if (!bytes)
            co_return std::unexpected(bytes.error() == ByteArrayError::too_large
                    ? "The recording is too large to transcribe."
                    : "The recording did not reach Tavrin Zedi.");
        decoded.assign(bytes->begin(), bytes->end());
        // decoded stays in the coroutine frame until the end, so this view holds through the
        // upload.
        recording = decoded;
    }
    if (auto valid = validate_wav(recording); !valid)
        co_return std::unexpected(std::move(valid).error());

    // The hash covers the decoded audio, so the same recording matches whether it came raw or as a
    // byte array.
    UploadFingerprint fingerprint { provider, model, sha256(recording) };
    auto begun = context.state.begin_upload(std::string(*id), fingerprint);
    if (auto* refused = std::get_if<UploadRefused>(&begun))
        co_return std::unexpected(std::move(refused->sentence));
    // A kept failure is replayed like a transcript, so repeating the id does not upload again.
    if (auto* finished = std::get_if<UploadFinished>(&begun))
        co_return *finished->outcome;
    // A joined request has no guard; if it goes away, the upload it waits for carries on.
    if (auto* in_flight = std::get_if<UploadInFlight>(&begun)) {
        auto waiting = wait_for_upload(in_flight->receiver);
        auto outcome = co_await std::move(waiting);
        co_return outcome;
    }
    // A reference, because the guard stays in begun: if this coroutine is destroyed while
    // uploading, the guard's destructor records the early stop and frees the slot.
    auto& started = std::get<UploadStarted>(begun);
    auto uploading = upload(context, provider, model, recording, started.cancel);
    auto outcome = co_await std::move(uploading);
    co_return started.guard.finish(std::move(outcome));
}

}
