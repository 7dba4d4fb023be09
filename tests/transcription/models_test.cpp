/*
 * Checks how the lists of transcription models are read, cached and replaced when a fetch fails.
 * The first tests hand JSON straight to the two parsers; the ModelCommand tests run
 * transcription_models against a local HTTPS server whose answer each test sets. A clock moved by
 * hand decides how old a stored list is, and the server's request count shows whether the answer
 * came from memory. The two providers differ on failure: OpenAI falls back to a built-in list with
 * a notice, while OpenRouter shows its last list or, without one, an error.
 */
#include "transcription/models.hpp"

#include <gtest/gtest.h>

#include "transcription_test_support.hpp"

namespace tavrin_vazi_lib::transcription {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavrin_test::app_service;
using tavrin_test::HttpsTestServer;
using tavrin_test::run_task;

std::vector<std::string> ids(const std::vector<TranscriptionModel>& models)
{
    std::vector<std::string> out;
    for (const auto& model : models)
        out.push_back(model.id);
    return out;
}

// Builds one catalogue entry. By default it passes the filter, taking sound in and giving
// transcription out; a test switches off one side to have it dropped. A null name leaves the key
// out altogether.
json openrouter_entry(std::string id, json name = json(), bool audio = true, bool transcription = true)
{
    json entry { { "id", std::move(id) },
        { "architecture",
            { { "input_modalities", audio ? json { "audio", "text" } : json { "text" } },
                { "output_modalities", transcription ? json { "transcription" } : json { "text" } } } } };
    if (!name.is_null())
        entry["name"] = std::move(name);
    return entry;
}

// The result follows the parser's own ranking and not the input: whisper-1 comes first in the list
// but third in the result, and the dated snapshot goes after the undated ids.
TEST(OpenAiModels, KeepsSupportedIdsInTheirOrder)
{
    // Next to the supported ids stand the ones to drop: an unsupported model, a duplicate, a
    // number instead of a string, a dated live model, a different letter case, and a date whose
    // month has one digit.
    json list { { "data",
        json::array({ { { "id", "whisper-1" } }, { { "id", "gpt-4o-transcribe-2025-03-20" } }, { { "id", "gpt-4o-transcribe" } },
            { { "id", "gpt-transcribe" } }, { { "id", "tts-1" } }, { { "id", "gpt-transcribe" } }, { { "id", 7 } },
            { { "id", "gpt-live-transcribe-2025-01-01" } }, { { "id", "GPT-Transcribe" } },
            { { "id", "gpt-transcribe-2025-3-20" } } }) } };
    auto models = parse_openai_models(list);
    EXPECT_EQ(ids(models),
        (std::vector<std::string> { "gpt-transcribe", "gpt-4o-transcribe", "whisper-1", "gpt-4o-transcribe-2025-03-20" }));
    EXPECT_TRUE(models[0].recommended);
    EXPECT_EQ(models[3].name, "gpt-4o-transcribe-2025-03-20");
    EXPECT_EQ(models[3].description, "Dated snapshot");
    // A document that is not an object with data gives an empty list, not an exception.
    EXPECT_TRUE(parse_openai_models(json::array()).empty());
    EXPECT_EQ(ids(builtin_openai_models()), (std::vector<std::string> { "gpt-transcribe", "gpt-live-transcribe",
                                                 "gpt-4o-transcribe", "gpt-4o-mini-transcribe", "whisper-1" }));
}

TEST(OpenRouterModels, FiltersCleansAndSortsTheCatalogue)
{
    // Dropped are the ids with a space or a plus sign, the one of 129 characters, the two entries
    // that lack sound input or transcription output, and the repeated a/beta.
    json list { { "data",
        json::array({ openrouter_entry("a/beta", "beta"), openrouter_entry("b/alpha", "Alpha"),
            openrouter_entry("has space"), openrouter_entry("plus+sign"), openrouter_entry(std::string(129, 'x')),
            openrouter_entry("c/text-in", json(), false), openrouter_entry("c/text-out", json(), true, false),
            openrouter_entry("d/spaces", "  Foo \t \n  Bar  "), openrouter_entry("e/long", std::string(130, 'n')),
            openrouter_entry("f/unnamed"), openrouter_entry("a/beta", "beta again") }) } };
    auto models = parse_openrouter_models(list);
    // Sorted by shown name without regard to case, so Alpha comes before beta. The entry without a
    // name is sorted by its id: "f/unnamed" precedes "Foo Bar" because the slash sorts before the
    // letter o.
    EXPECT_EQ(ids(models), (std::vector<std::string> { "b/alpha", "a/beta", "f/unnamed", "d/spaces", "e/long" }));
    EXPECT_EQ(models[2].name, "f/unnamed");
    // Runs of spaces, tabs and line breaks shrink to one space, and the ends are trimmed.
    EXPECT_EQ(models[3].name, "Foo Bar");
    // A name of 130 characters is cut to 120, and the ellipsis is added after them.
    EXPECT_EQ(models[4].name, std::string(120, 'n') + "\u2026");
    EXPECT_EQ(models[0].description, std::nullopt);
}

// The clock lives outside the fixture because the limits go to the base class constructor, which
// runs before any member of the fixture exists. It is shared by all tests in the process and keeps
// its advances, so a test may rely on time differences but not on a starting value.
std::shared_ptr<TranscriptionLimits::Clock::time_point> model_clock()
{
    static auto clock = std::make_shared<TranscriptionLimits::Clock::time_point>(TranscriptionLimits::Clock::now());
    return clock;
}

TranscriptionLimits clocked_limits()
{
    TranscriptionLimits limits;
    limits.now = [clock = model_clock()] { return *clock; };
    return limits;
}

class ModelCommand : public tavrin_test::TranscriptionTest {
protected:
    ModelCommand()
        : TranscriptionTest(clocked_limits())
    {
    }
    void advance(TranscriptionLimits::Duration by) { *model_clock() += by; }
    HttpsTestServer::Response openai_list()
    {
        // The ids stand in the reverse of the expected order, so a test can see that the list went
        // through the parser.
        return { 200, { { "Content-Type", "application/json" } },
            json { { "data", json::array({ { { "id", "whisper-1" } }, { { "id", "gpt-transcribe" } } }) } }.dump() };
    }
    std::expected<TranscriptionModelCatalog, std::string> list(
        HttpsTestServer& server, TranscriptionProvider provider, bool force = false)
    {
        return run_task(transcription_models(context(server), provider, force));
    }
    std::vector<HttpsTestServer::Request> m_requests;
    std::mutex m_mutex;
    // Must be set before the first request, since calling an empty std::function throws.
    std::function<HttpsTestServer::Response(const HttpsTestServer::Request&)> m_answer;
    // Declared last, so the server starts after the members its handler uses and is destroyed
    // before them. The lock covers both the recording and the answer, which keeps requests from
    // different threads apart.
    HttpsTestServer m_server { [this](const HttpsTestServer::Request& request) {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        return m_answer(request);
    } };
};

TEST_F(ModelCommand, OpenAiWithoutAKeyAnswersTheBuiltInListWithoutARequest)
{
    // An answer is ready although none should be needed; a stray request would then show in the
    // count below instead of as a failing handler.
    m_answer = [this](const auto&) { return openai_list(); };
    auto catalog = list(m_server, TranscriptionProvider::openai);
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->source, "builtin");
    EXPECT_EQ(catalog->notice, "Add an OpenAI transcription key to see which models it can use.");
    EXPECT_EQ(catalog->models.size(), 5u);
    EXPECT_EQ(m_server.requests(), 0);
    auto text = to_json(*catalog).dump();
    EXPECT_TRUE(text.starts_with(R"({"models":[{"id":"gpt-transcribe","name":"GPT Transcribe","description":)"
                                 R"("Recommended for dictation","recommended":true},)"))
        << text;
    EXPECT_TRUE(text.ends_with(R"(],"source":"builtin","notice":"Add an OpenAI transcription key to see which models it can use."})"))
        << text;
}

// A stored list belongs to the key it was fetched with. The clock stands still here, so age plays
// no part.
TEST_F(ModelCommand, OpenAiListsAreCachedPerKeyGeneration)
{
    save_key(openai_key_account, tavrin_test::openai_test_key);
    m_answer = [this](const auto&) { return openai_list(); };
    auto first = list(m_server, TranscriptionProvider::openai);
    ASSERT_TRUE(first);
    EXPECT_EQ(ids(first->models), (std::vector<std::string> { "gpt-transcribe", "whisper-1" }));
    EXPECT_EQ(first->source, "live");
    ASSERT_EQ(m_requests.size(), 1u);
    EXPECT_EQ(m_requests[0].target, "/v1/models");
    EXPECT_EQ(m_requests[0].header("authorization"), "Bearer " + tavrin_test::openai_test_key);

    // Fresh: no request, also when forced within ten seconds.
    EXPECT_TRUE(list(m_server, TranscriptionProvider::openai));
    // Forcing skips the normal 30 minutes of freshness but not the ten seconds that also hold for
    // a forced fetch.
    EXPECT_TRUE(list(m_server, TranscriptionProvider::openai, true));
    EXPECT_EQ(m_server.requests(), 1);

    // A new key: the old list is never shown again, even when the fetch fails.
    ASSERT_TRUE(run_task(update_transcription_key(*m_state, *m_keys, TranscriptionProvider::openai, "sk-test-other-key")));
    m_answer = [](const auto&) { return HttpsTestServer::Response { 401, {}, "{}" }; };
    auto after = list(m_server, TranscriptionProvider::openai);
    ASSERT_TRUE(after);
    // The list fetched with the old key is still young, yet the built-in one is shown, because the
    // old list may name models that the new key cannot use.
    EXPECT_EQ(after->source, "builtin");
    EXPECT_EQ(after->notice, "OpenAI rejected the transcription API key. Replace it in Settings \u203a Voice input.");
}

TEST_F(ModelCommand, OpenRouterKeepsItsLastListWhenAFetchFails)
{
    m_answer = [](const auto&) { return HttpsTestServer::Response { 503, {}, "" }; };
    // Nothing has been stored yet, so the failure itself is the answer.
    EXPECT_EQ(list(m_server, TranscriptionProvider::openrouter),
        std::unexpected("OpenRouter had a temporary problem (HTTP 503). Try again in a moment."));

    m_answer = [](const auto&) {
        return HttpsTestServer::Response { 200, {}, json { { "data", json::array({ openrouter_entry("x/stt", "Stt") }) } }.dump() };
    };
    // The failure was not remembered: this call asks the server again without being forced.
    auto listed = list(m_server, TranscriptionProvider::openrouter);
    ASSERT_TRUE(listed);
    EXPECT_EQ(ids(listed->models), std::vector<std::string> { "x/stt" });
    EXPECT_EQ(m_requests.back().target, "/api/v1/models?output_modalities=transcription");
    EXPECT_EQ(m_requests.back().header("x-title"), "Tavrin Zedi");
    // No OpenRouter key is saved in this test, so the request goes out without an authorization
    // header.
    EXPECT_EQ(m_requests.back().header("authorization"), std::nullopt);

    m_answer = [](const auto&) { return HttpsTestServer::Response { 200, {}, "not json" }; };
    auto kept = list(m_server, TranscriptionProvider::openrouter, true);
    // Forced, but younger than ten seconds: from memory.
    EXPECT_EQ(m_server.requests(), 2);
    EXPECT_EQ(kept->notice, std::nullopt);

    // Eleven seconds is past the ten for a forced fetch, so the next call reaches the server, now
    // with its unreadable answer.
    advance(11s);
    auto forced = list(m_server, TranscriptionProvider::openrouter, true);
    EXPECT_EQ(m_server.requests(), 3);
    ASSERT_TRUE(forced);
    EXPECT_EQ(ids(forced->models), std::vector<std::string> { "x/stt" });
    // Status 200 with a body that is not JSON counts as a failed fetch: the old list stays and the
    // notice says so.
    EXPECT_EQ(forced->notice, "OpenRouter returned an unreadable model list. Showing the last list.");
}

TEST_F(ModelCommand, AModelListOverItsCapIsRefused)
{
    save_key(openai_key_account, tavrin_test::openai_test_key);
    m_answer = [](const auto&) {
        HttpsTestServer::Response response { 200, {}, "{}" };
        // One byte more than 4 MiB (4 times 1,048,576 is 4,194,304). The body itself has two
        // bytes, so it is the declared length that leads to the refusal.
        response.declared_length = 4'194'305;
        return response;
    };
    auto catalog = list(m_server, TranscriptionProvider::openai);
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->source, "builtin");
    EXPECT_EQ(catalog->notice, "The provider's response was unexpectedly large.");
}

// An empty list is a valid answer and is stored like any other. The notice goes with the fetch
// alone: the second call is served from memory and has none.
TEST_F(ModelCommand, AnEmptyOpenRouterListIsStoredWithItsNotice)
{
    m_answer = [](const auto&) { return HttpsTestServer::Response { 200, {}, R"({"data":[]})" }; };
    auto catalog = list(m_server, TranscriptionProvider::openrouter);
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->notice, "OpenRouter currently lists no transcription models.");
    auto again = list(m_server, TranscriptionProvider::openrouter);
    EXPECT_EQ(again->notice, std::nullopt);
    EXPECT_EQ(m_server.requests(), 1);
}

}
}
