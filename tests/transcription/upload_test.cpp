/*
 * Checks the upload path from the recording's bytes to the text or error sentence the user sees.
 * The first tests call the pure helpers directly: WAV validation, the multipart form, the byte
 * array reader and the status sentences. The rest send whole requests through transcribe() to a
 * local HTTPS server, which records what arrives and replies with an answer the test can replace.
 * Outcomes are kept per request id in the fixture's state, so a test that wants a new upload needs
 * a new id, while reusing one checks what was remembered.
 */
#include "transcription/upload.hpp"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "transcription/http_client.hpp"
#include "transcription_test_support.hpp"

namespace tavrin_vazi_lib::transcription {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavrin_test::HttpsTestServer;
using tavrin_test::run_task;
using tavrin_test::start_task;

// Writes the value in place, lowest byte first, as WAV headers need: 16,000 (0x3E80) becomes 80 3E
// 00 00. The string must already hold at + 4 bytes, because indexing does not grow it.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

void put_u16(std::string& bytes, std::size_t at, std::uint16_t value)
{
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

// A canonical mono 16-bit WAV of `samples` samples.
std::string wav(std::uint32_t rate = 16'000, std::size_t samples = 100)
{
    // A 44-byte header plus two bytes per sample. The default 100 samples give 244 bytes, so the
    // RIFF length below is 236 and the data length 200.
    std::string bytes(44 + samples * 2, '\0');
    bytes.replace(0, 4, "RIFF");
    put_u32(bytes, 4, static_cast<std::uint32_t>(bytes.size() - 8));
    bytes.replace(8, 8, "WAVEfmt ");
    put_u32(bytes, 16, 16);
    put_u16(bytes, 20, 1);
    put_u16(bytes, 22, 1);
    put_u32(bytes, 24, rate);
    // Bytes per second for one channel of two-byte samples: 16,000 Hz gives 32,000. It follows the
    // rate argument, so a call such as wav(7'999) stays consistent and is wrong in its rate alone.
    put_u32(bytes, 28, rate * 2);
    put_u16(bytes, 32, 2);
    put_u16(bytes, 34, 16);
    bytes.replace(36, 4, "data");
    put_u32(bytes, 40, static_cast<std::uint32_t>(bytes.size() - 44));
    // Fills the samples with a changing pattern, keeping the low byte of each product; the first
    // is 44 * 7 = 308, stored as 52.
    for (std::size_t i = 44; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    return bytes;
}

TEST(RecordingLayout, OnlyTheCanonicalMonoWavPasses)
{
    const std::string wrong = "The recording is not in the expected audio format.";
    // Starts each case from a fresh valid recording, so one case's damage never carries into
    // another.
    auto with = [](auto change) {
        auto bytes = wav();
        change(bytes);
        return bytes;
    };
    // Each entry breaks one property. The odd-length case adds a byte and then rewrites both
    // lengths (245 bytes, RIFF 237, data 201), so it is refused for half a sample and not for a
    // stale length. The byte-rate case stores 16,000 where 32,000 belongs.
    const std::pair<const char*, std::string> refused[] = {
        { "header only", wav(16'000, 0) },
        { "odd length", with([](std::string& b) { b.push_back('\0'); put_u32(b, 4, static_cast<std::uint32_t>(b.size() - 8)); put_u32(b, 40, static_cast<std::uint32_t>(b.size() - 44)); }) },
        { "7,999 Hz", wav(7'999) },
        { "48,001 Hz", wav(48'001) },
        { "two channels", with([](std::string& b) { put_u16(b, 22, 2); }) },
        { "8-bit samples", with([](std::string& b) { put_u16(b, 34, 8); }) },
        { "byte rate", with([](std::string& b) { put_u32(b, 28, 16'000); }) },
        { "RIFF length", with([](std::string& b) { put_u32(b, 4, 0); }) },
        { "data length", with([](std::string& b) { put_u32(b, 40, 2); }) },
        { "not PCM", with([](std::string& b) { put_u16(b, 20, 3); }) },
        { "extra chunk before data", with([](std::string& b) { b.replace(36, 4, "LIST"); }) },
    };
    for (const auto& [name, bytes] : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(validate_wav(bytes), std::unexpected(wrong));
    }
    // These are the inclusive ends of the accepted range; 7,999 and 48,001 are refused above.
    EXPECT_TRUE(validate_wav(wav(8'000)));
    EXPECT_TRUE(validate_wav(wav(48'000)));
    // This input is not a WAV either, so the size has to be checked before the format for this
    // sentence to come back.
    EXPECT_EQ(validate_wav(std::string(24'000'001, 'x')), std::unexpected("The recording is too large to transcribe."));
}

TEST(RecordingLayout, TheMultipartBodyIsExact)
{
    // The explicit length keeps the zero byte inside the recording; without it the string would
    // end after "RI". The expected body adds that byte separately for the same reason.
    auto body = multipart_body("tavrin-b", "gpt-transcribe", std::string("RI\0F", 4));
    EXPECT_EQ(body,
        std::string("--tavrin-b\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\ngpt-transcribe\r\n"
                    "--tavrin-b\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n"
                    "--tavrin-b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"recording.wav\"\r\n"
                    "Content-Type: audio/wav\r\n\r\nRI")
            + std::string(1, '\0') + "F\r\n--tavrin-b--\r\n");
}

TEST(RecordingLayout, ByteArraysAreReadAsAStream)
{
    // Columns are the text, the largest allowed count, the expected bytes and the expected error,
    // which is ignored when bytes are given. With a limit of 2, "[1,2,x" must report too_large and
    // not invalid: the reader stops at the third element before looking at what it is.
    const std::tuple<const char*, std::size_t, std::optional<std::vector<std::uint8_t>>, ByteArrayError> cases[] = {
        { " [0, 255 ,7]\n", 10, std::vector<std::uint8_t> { 0, 255, 7 }, {} },
        { "[]", 10, std::vector<std::uint8_t> {}, {} },
        { "[1,2,3]", 2, std::nullopt, ByteArrayError::too_large },
        { "[1,2,x", 2, std::nullopt, ByteArrayError::too_large },
        { "[256]", 10, std::nullopt, ByteArrayError::invalid },
        { "[-1]", 10, std::nullopt, ByteArrayError::invalid },
        { "[1.5]", 10, std::nullopt, ByteArrayError::invalid },
        { "[01]", 10, std::nullopt, ByteArrayError::invalid },
        { "[1,]", 10, std::nullopt, ByteArrayError::invalid },
        { "{\"a\":1}", 10, std::nullopt, ByteArrayError::invalid },
        { "[1] 2", 10, std::nullopt, ByteArrayError::invalid },
    };
    for (const auto& [text, most, bytes, error] : cases) {
        SCOPED_TRACE(text);
        auto read = read_byte_array(text, most);
        // Tests whether a result is expected, not whether it has content: "[]" carries an empty
        // vector and must succeed.
        if (bytes)
            EXPECT_EQ(read, *bytes);
        else
            EXPECT_EQ(read, std::unexpected(error));
    }
}

TEST(ProviderStatus, EachStatusHasItsSentence)
{
    // Statuses with a known meaning get their own advice, 503 is worded as temporary, and 418 and
    // 302 fall through to the bare number. A redirect is therefore reported as a failure like the
    // others.
    const std::tuple<TranscriptionProvider, long, std::string> cases[] = {
        { TranscriptionProvider::openai, 401, "OpenAI rejected the transcription API key. Replace it in Settings \u203a Voice input." },
        { TranscriptionProvider::openrouter, 524, "OpenRouter timed out while transcribing. Try a shorter recording." },
        { TranscriptionProvider::openai, 503, "OpenAI had a temporary problem (HTTP 503). Try again in a moment." },
        { TranscriptionProvider::openai, 418, "OpenAI returned HTTP 418." },
        { TranscriptionProvider::openai, 302, "OpenAI returned HTTP 302." },
        { TranscriptionProvider::openrouter, 422, "OpenRouter could not process this recording with the selected model (HTTP 422). Try again, or choose another model in Settings \u203a Voice input." },
        { TranscriptionProvider::openai, 413, "The recording is too large for OpenAI. Try a shorter recording." },
        { TranscriptionProvider::openai, 402, "OpenAI reports that the account has no credits left for transcription." },
        { TranscriptionProvider::openai, 429, "OpenAI rate-limited the request, or the account's quota is used up (HTTP 429)." },
    };
    for (const auto& [provider, status, sentence] : cases)
        EXPECT_EQ(status_error(provider, status), sentence) << status;
}

// Runs transcribe() against a recording server. Tests change m_answer to script the provider's
// reply, and read m_requests to see what was really sent.
class Transcribe : public tavrin_test::TranscriptionTest {
protected:
    // The header names come in different casings, so each upload also relies on case-insensitive
    // lookup. Content-Type must stay last, because the byte array test replaces it through
    // headers.back().
    RawBody request(const std::string& id, std::string provider = "openai", std::string model = "gpt-transcribe",
        std::string bytes = wav())
    {
        RawBody body;
        body.bytes.assign(bytes.begin(), bytes.end());
        body.headers = { { "Tavrin-Transcription-Id", id }, { "TAVRIN-TRANSCRIPTION-PROVIDER", provider },
            { "tavrin-transcription-model", model }, { "Content-Type", "application/octet-stream" } };
        return body;
    }
    std::expected<std::string, std::string> transcribe_now(const RawBody& body)
    {
        // The context is new on each call but wraps the same state and keys, which is how a second
        // call with the same id can find the first one's outcome.
        return run_task(transcribe(context(m_server), body));
    }
    std::string new_id() { return *m_state->issue_request_id(); }

    std::mutex m_mutex;
    std::vector<HttpsTestServer::Request> m_requests;
    // The spaces and newline around the text let a result of "Hello there." prove that the
    // transcript is trimmed.
    std::function<HttpsTestServer::Response(const HttpsTestServer::Request&)> m_answer = [](const auto&) {
        return HttpsTestServer::Response { 200, { { "Content-Type", "application/json" } }, R"({"text":"  Hello there.\n "})" };
    };
    // Declared last so that it is built after, and destroyed before, the members its handler uses.
    // The lock covers only the recording, so a slow answer does not block it; m_answer is called
    // outside the lock and has to be set before an upload starts.
    HttpsTestServer m_server { [this](const HttpsTestServer::Request& request) {
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
        }
        return m_answer(request);
    } };
};

TEST_F(Transcribe, UploadsOnceAndAnswersTheTrimmedText)
{
    save_key(openai_key_account, tavrin_test::openai_test_key);
    auto id = new_id();
    auto body = request(id);
    EXPECT_EQ(transcribe_now(body), "Hello there.");
    EXPECT_EQ(transcribe_now(body), "Hello there.");
    ASSERT_EQ(m_requests.size(), 1u) << "the second delivery is answered from memory";

    const auto& sent = m_requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/audio/transcriptions");
    EXPECT_EQ(sent.header("authorization"), "Bearer " + tavrin_test::openai_test_key);
    EXPECT_EQ(sent.header("x-title"), std::nullopt);
    // Needs to be a named string that outlives the match, because std::smatch keeps iterators into
    // it.
    auto type = sent.header("content-type").value_or("");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(type, match, std::regex("multipart/form-data; boundary=(tavrin-[0-9a-f]{32})"))) << type;
    // The boundary differs per upload, so the expected form is rebuilt with the one captured from
    // the header and compared byte for byte.
    EXPECT_EQ(sent.body, multipart_body(match[1].str(), "gpt-transcribe", wav()));
}

TEST_F(Transcribe, ALongRecordingIsSentWholeAcrossManyWritesEachTime)
{
    save_key(openai_key_account, tavrin_test::openai_test_key);
    // Ten seconds of varied samples: the form's pieces cross many of the transfer's writes.
    auto recording = wav(16'000, 160'000);
    // The pattern repeats every 251 bytes, which does not line up with power-of-two buffers.
    // Losing 4,096 bytes, for instance, would shift it by 80 places and show in the comparison.
    for (std::size_t at = 44; at < recording.size(); ++at)
        recording[at] = static_cast<char>((at * 131) % 251);
    // Each round takes a new id, since a repeated one would be answered from memory and the
    // request count would stay at 1.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto text = transcribe_now(request(new_id(), "openai", "gpt-transcribe", recording));
        EXPECT_EQ(text, "Hello there.") << (text ? "" : text.error());
        std::lock_guard lock(m_mutex);
        ASSERT_EQ(m_requests.size(), static_cast<std::size_t>(round + 1));
        const auto& sent = m_requests.back();
        auto boundary = sent.header("content-type").value_or("").substr(std::string("multipart/form-data; boundary=").size());
        EXPECT_EQ(sent.header("content-length"), std::to_string(multipart_body(boundary, "gpt-transcribe", recording).size()));
        // Compared as a plain bool so that a mismatch does not print two bodies of over 320,000
        // bytes.
        EXPECT_TRUE(sent.body == multipart_body(boundary, "gpt-transcribe", recording)) << "the body as sent differs";
    }
}

TEST_F(Transcribe, OpenRouterConfirmsTheModelFromItsCatalogueAndSendsTheTitle)
{
    save_key(openrouter_key_account, tavrin_test::openrouter_test_key);
    // GET is the catalogue request and lists x/stt as the one model taking audio and giving
    // transcriptions; other methods get the transcript.
    m_answer = [](const HttpsTestServer::Request& request) {
        if (request.method == "GET")
            return HttpsTestServer::Response { 200, {}, json { { "data", json::array({ { { "id", "x/stt" },
                { "architecture", { { "input_modalities", { "audio" } }, { "output_modalities", { "transcription" } } } } } }) } }.dump() };
        return HttpsTestServer::Response { 200, {}, R"({"text":"Routed."})" };
    };
    // The refusal still costs the catalogue fetch, but no upload follows. That makes request 0 the
    // catalogue and request 1 the upload for x/stt.
    EXPECT_EQ(transcribe_now(request(new_id(), "openrouter", "x/other")),
        std::unexpected("This model isn't an OpenRouter transcription model. Choose another in Settings \u203a Voice input."));
    EXPECT_EQ(transcribe_now(request(new_id(), "openrouter", "x/stt")), "Routed.");
    ASSERT_EQ(m_requests.size(), 2u) << "one catalogue fetch serves both";
    EXPECT_EQ(m_requests[1].target, "/api/v1/audio/transcriptions");
    EXPECT_EQ(m_requests[1].header("x-title"), "Tavrin Zedi");
    EXPECT_EQ(m_requests[1].header("authorization"), "Bearer " + tavrin_test::openrouter_test_key);
}

TEST_F(Transcribe, RequestsAreCheckedBeforeAnythingIsSent)
{
    save_key(openai_key_account, tavrin_test::openai_test_key);
    // Five refused cases share this id with the good upload that follows them, so failing a check
    // must not use the id up.
    auto id = new_id();
    // Unlike header names, the provider value is case-sensitive. The dotted id is long enough and
    // fails on its character alone.
    const std::tuple<const char*, RawBody, std::string> cases[] = {
        { "short id", request("abc"), "The transcription request was incomplete." },
        { "id with a dot", request("abcdefgh.1"), "The transcription request was incomplete." },
        { "capitalised provider", request(id, "OpenAI"), "Choose OpenAI or OpenRouter for transcription." },
        { "model with a space", request(id, "openai", "gpt transcribe"), "Choose a transcription model in Settings \u203a Voice input." },
        { "live model", request(id, "openai", "gpt-live-transcribe"), "This model can't transcribe uploaded audio. Choose another in Settings \u203a Voice input." },
        { "text model", request(id, "openai", "gpt-4o"), "This model can't transcribe uploaded audio. Choose another in Settings \u203a Voice input." },
        { "not a wav", request(id, "openai", "gpt-transcribe", "RIFF0000"), "The recording is not in the expected audio format." },
    };
    for (const auto& [name, body, sentence] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(transcribe_now(body), std::unexpected(sentence));
    }
    auto json_body = request(id, "openai", "gpt-transcribe-2025-03-20", "");
    json_body.headers.back().second = "application/json";
    std::string array = "[";
    // The unsigned type matters: where char is signed, bytes above 127 would print as negative
    // numbers, which the array reader refuses.
    for (unsigned char c : wav())
        array += std::to_string(c) + ",";
    // Turns the last comma into the closing bracket, so "[82,73," becomes "[82,73]".
    array.back() = ']';
    json_body.bytes.assign(array.begin(), array.end());
    EXPECT_EQ(transcribe_now(json_body), "Hello there.") << "a dated snapshot, the recording as a byte array";
    // One request in total also proves that none of the refused cases reached the server.
    EXPECT_EQ(m_requests.size(), 1u);

    // 300 does not fit in a byte, so the array is unreadable. The error comes back even though
    // this id already has a transcript.
    json_body.bytes.assign({ '[', '3', '0', '0', ']' });
    EXPECT_EQ(transcribe_now(json_body), std::unexpected("The recording did not reach Tavrin Zedi."));
}

TEST_F(Transcribe, FailuresNameTheProviderAndAreKeptForTheId)
{
    save_key(openai_key_account, tavrin_test::openai_test_key);
    // The two size cases take different routes: one declares 3,000,000 bytes but carries two, the
    // other only exceeds the cap as its chunks add up to 2,200,000. The long text is a response of
    // just 100,012 bytes, so it is the transcript's own length that is refused.
    const std::tuple<const char*, HttpsTestServer::Response, std::string> cases[] = {
        { "401", { 401, {}, "{}" }, "OpenAI rejected the transcription API key. Replace it in Settings \u203a Voice input." },
        { "not json", { 200, {}, "<html>" }, "OpenAI returned an unreadable transcript." },
        { "no text", { 200, {}, R"({"text":5})" }, "OpenAI returned no transcript." },
        { "blank text", { 200, {}, R"({"text":" \n "})" }, "No speech was recognized in the recording." },
        { "declared too large", [] { HttpsTestServer::Response r { 200, {}, "{}" }; r.declared_length = 3'000'000; return r; }(),
            "The provider's response was unexpectedly large." },
        { "chunks past the cap", [] { HttpsTestServer::Response r { 200, {}, "" }; r.chunks = { std::string(2'000'000, ' '), std::string(200'000, ' ') }; return r; }(),
            "The provider's response was unexpectedly large." },
        { "long text", { 200, {}, json { { "text", std::string(100'001, 'a') } }.dump() },
            "OpenAI returned an unusually long transcript. Nothing was added to your draft. Try a shorter recording." },
    };
    for (const auto& [name, response, sentence] : cases) {
        SCOPED_TRACE(name);
        m_answer = [response](const auto&) { return response; };
        auto id = new_id();
        EXPECT_EQ(transcribe_now(request(id)), std::unexpected(sentence));
        // The server is shared by all the cases, so the count is compared with its value after the
        // first attempt and not with a fixed number.
        auto before = m_server.requests();
        EXPECT_EQ(transcribe_now(request(id)), std::unexpected(sentence));
        EXPECT_EQ(m_server.requests(), before) << "not uploaded again";
    }
}

TEST_F(Transcribe, NoKeyAndNoServerAreToldApart)
{
    // Has to run before save_key, while the store holds no OpenAI key.
    EXPECT_EQ(transcribe_now(request(new_id())),
        std::unexpected("No OpenAI transcription key is saved. Add one in Settings \u203a Voice input."));
    save_key(openai_key_account, tavrin_test::openai_test_key);
    auto closed = context(m_server);
    closed.endpoints.openai_base = "https://localhost:1";
    EXPECT_EQ(run_task(transcribe(closed, request(new_id()))),
        std::unexpected("Could not connect to OpenAI. Check your internet connection."));
    // A certificate that does not name the host never receives the key.
    auto misnamed = context(m_server);
    auto port = std::to_string(m_server.port());
    misnamed.endpoints.openai_base = "https://api.example.test:" + port;
    // Sends connections for the made-up host to the loopback server. The connection itself can
    // then succeed, leaving the certificate's name as the reason for the failure.
    misnamed.endpoints.connect_to = { "api.example.test:" + port + ":127.0.0.1:" + port };
    EXPECT_EQ(run_task(transcribe(misnamed, request(new_id()))),
        std::unexpected("Could not connect to OpenAI. Check your internet connection."));
    // Covers all three attempts: none of them got as far as an HTTP request.
    EXPECT_EQ(m_server.requests(), 0);
}

TEST_F(Transcribe, CancellingWhileTheProviderAnswersStopsTheUpload)
{
    save_key(openai_key_account, tavrin_test::openai_test_key);
    m_answer = [](const auto&) {
        HttpsTestServer::Response response { 200, {}, R"({"text":"too late"})" };
        response.hold_until_hang_up = 0;
        return response;
    };
    auto id = new_id();
    // The task reads both by reference while it runs.
    auto upload_context = context(m_server);
    auto body = request(id);
    auto running = start_task(transcribe(upload_context, body));
    // Waits up to five seconds (500 times 10 ms) for the request to arrive, so that the cancel
    // meets an upload in progress and not one still to be sent.
    for (int i = 0; i < 500 && m_server.requests() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    m_state->cancel(id);
    // Stops the test here if the cancel had no effect, instead of blocking in get().
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    auto outcome = running.get();
    EXPECT_EQ(outcome, std::unexpected("Transcription canceled."));
    // Cancellation is kept for the id like any other outcome: sending it again gives the same
    // sentence and the server still counts one request.
    EXPECT_EQ(transcribe_now(request(id)), std::unexpected("Transcription canceled."));
    EXPECT_EQ(m_server.requests(), 1);
}

}
}
