/*
 * Tests how the OpenAI and OpenRouter transcription keys are checked, saved, removed and read back
 * through the credential store. The fixture runs the coroutines to their end against a store in
 * memory whose steps can be made to fail or hang. Counting the store's calls tells an answer from
 * memory from a real read, and the generation number of the OpenAI key shows which updates took
 * effect. The last test needs a process of its own, since it installs a release QA profile.
 */
#include "transcription/keys.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "release_qa/qa_profile_fixture.hpp"
#include "release_qa/release_qa.hpp"
#include "transcription_test_support.hpp"

namespace tavrin_vazi_lib::transcription {
namespace {

using namespace std::chrono_literals;
using platform::CredentialError;
using provider_auth::ApiKeyLookup;
using tavrin_test::app_service;
using tavrin_test::run_task;
using tavrin_test::start_task;
using Kind = ApiKeyLookup::Kind;

const std::string not_a_key = "That doesn't look like an API key. Paste the whole key and try again.";

TranscriptionLimits short_key_limits()
{
    TranscriptionLimits limits;
    // The test that holds the store waits these limits out, so longer values slow it down, while
    // much shorter ones could make an ordinary read or write time out on a busy machine.
    limits.key_read = 300ms;
    limits.key_write = 500ms;
    return limits;
}

class TranscriptionKeysTest : public tavrin_test::TranscriptionTest {
protected:
    TranscriptionKeysTest()
        : TranscriptionTest(short_key_limits())
    {
    }
    void TearDown() override
    {
        CredentialStoreTest::TearDown();
        // Writes still running end before the next test.
        for (auto provider : { TranscriptionProvider::openai, TranscriptionProvider::openrouter }) {
            // Getting the lock means that no write for this provider is still under way. The wait
            // is bounded at 500 tries of 10 ms, about 5 seconds for each provider.
            for (int i = 0; i < 500 && !m_state->key_update_lock(provider).try_lock(); ++i)
                std::this_thread::sleep_for(10ms);
        }
    }
    ApiKeyLookup read(TranscriptionProvider provider)
    {
        return run_task(read_transcription_key(*m_keys, m_state->limits(), provider));
    }
    std::expected<void, std::string> update(TranscriptionProvider provider, std::optional<std::string> key)
    {
        return run_task(update_transcription_key(*m_state, *m_keys, provider, std::move(key)));
    }
};

TEST(TranscriptionKeyText, IsTrimmedAndChecked)
{
    // Length is judged after trimming: 8 characters pass and 7 do not, 512 pass and 513 do not.
    // White space and control characters inside the key refuse it, those beyond ASCII included,
    // while a letter such as U+00E9 passes. The literals are split after some hex escapes because
    // an escape takes in the hex digits that follow, so the "de" of "defgh" would become part of
    // it.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        { "  sk-abcdefgh\n", "sk-abcdefgh" },
        { "\tabcdefgh\r\n", "abcdefgh" },
        { "abcdefg", std::nullopt },
        { std::string(512, 'k'), std::string(512, 'k') },
        { std::string(513, 'k'), std::nullopt },
        { "sk-abc defgh", std::nullopt },
        { "sk-abc\tdefgh", std::nullopt },
        { "sk-abc\x01" "defgh", std::nullopt },
        { "sk-abc\xc2\x85" "defgh", std::nullopt },  // U+0085, a C1 control
        { "sk-abc\xe2\x80\xa8" "defgh", std::nullopt },  // U+2028, white space
        { "sk-\xc3\xa9" "abcdefg", "sk-\xc3\xa9" "abcdefg" },
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto key = validate_api_key(text);
        if (expected)
            EXPECT_EQ(key, *expected);
        else
            EXPECT_EQ(key, std::unexpected(not_a_key));
    }
}

TEST_F(TranscriptionKeysTest, SavingAndRemovingUpdateTheStoreTheReadsAndTheGeneration)
{
    EXPECT_EQ(read(TranscriptionProvider::openai).kind, Kind::Missing);
    ASSERT_TRUE(update(TranscriptionProvider::openai, "sk-openai-1234"));
    EXPECT_EQ(m_store->secret(app_service, openai_key_account), "sk-openai-1234");
    EXPECT_EQ(live_openai_key_generation(*m_keys), 1u);
    // Taken after the save, so that a store read made by the update itself could not spoil the
    // comparison.
    auto reads_before = m_store->calls(Step::Get);
    auto lookup = read(TranscriptionProvider::openai);
    EXPECT_EQ(lookup.kind, Kind::Saved);
    EXPECT_EQ(std::string(lookup.key), "sk-openai-1234");
    EXPECT_EQ(m_store->calls(Step::Get), reads_before) << "answered from memory after a save";

    // OpenRouter changes leave the OpenAI generation alone.
    ASSERT_TRUE(update(TranscriptionProvider::openrouter, "sk-or-abcdefgh"));
    EXPECT_EQ(live_openai_key_generation(*m_keys), 1u);

    // Removing a key that was never saved succeeds; the status becomes missing.
    ASSERT_TRUE(update(TranscriptionProvider::openai, std::nullopt));
    // This removal finds nothing in the store and still raises the generation: one save and two
    // removals make the 3 expected below.
    ASSERT_TRUE(update(TranscriptionProvider::openai, std::nullopt));
    EXPECT_EQ(read(TranscriptionProvider::openai).kind, Kind::Missing);
    EXPECT_EQ(live_openai_key_generation(*m_keys), 3u);

    // A failed save changes neither the known state nor the generation.
    m_store->fail(Step::Set, CredentialError { CredentialError::Kind::Other, "locked" });
    EXPECT_EQ(update(TranscriptionProvider::openai, "sk-openai-5678"),
        std::unexpected("Could not save the OpenAI transcription key. Check that the OS credential store is unlocked, "
                        "then try again."));
    EXPECT_EQ(live_openai_key_generation(*m_keys), 3u);
    EXPECT_EQ(read(TranscriptionProvider::openai).kind, Kind::Missing);
}

TEST_F(TranscriptionKeysTest, ReadsWithoutASaveAskTheStoreEachTime)
{
    // put writes to the store without going through the update, so the keys object learns of the
    // new text just by asking again. A blank stored text counts as missing, but a failing store
    // gives unavailable, which keeps "no key" apart from "could not look".
    m_store->put(app_service, openrouter_key_account, "  \n");
    EXPECT_EQ(read(TranscriptionProvider::openrouter).kind, Kind::Missing);
    m_store->put(app_service, openrouter_key_account, "sk-or-abcdefgh");
    EXPECT_EQ(read(TranscriptionProvider::openrouter).kind, Kind::Saved);
    m_store->fail(Step::Get, CredentialError { CredentialError::Kind::Other, "locked" });
    EXPECT_EQ(read(TranscriptionProvider::openrouter).kind, Kind::Unavailable);
}

TEST_F(TranscriptionKeysTest, ABlockedStoreIsSharedByReadersAndRefusesASecondWrite)
{
    m_store->put(app_service, openai_key_account, "sk-openai-1234");
    m_store->hold(Step::Get);
    auto first = start_task(read_transcription_key(*m_keys, m_state->limits(), TranscriptionProvider::openai));
    // The first read must be at the gate before the second starts; otherwise the test would not
    // show a reader joining a read already under way.
    ASSERT_TRUE(m_store->wait_held(Step::Get));
    auto second = start_task(read_transcription_key(*m_keys, m_state->limits(), TranscriptionProvider::openai));
    // Both readers give up at the 300 ms limit while the one store call is still held.
    EXPECT_EQ(first.get().kind, Kind::Unavailable);
    EXPECT_EQ(second.get().kind, Kind::Unavailable);
    EXPECT_EQ(m_store->calls(Step::Get), 1u) << "the second reader joined the first read";
    m_store->release(Step::Get);

    // A save held by the store: the command stops waiting, a second save is refused, and the
    // late answer still counts.
    m_store->hold(Step::Set);
    // Returns after the 500 ms write limit with the store call still at its gate. That write keeps
    // the provider's key busy, which is why the next save is refused rather than queued.
    auto slow = update(TranscriptionProvider::openai, "sk-openai-5678");
    EXPECT_EQ(slow, std::unexpected("The OS credential store did not respond. Check for a system prompt, then reopen "
                                    "Voice input settings to see whether the key was saved."));
    EXPECT_EQ(update(TranscriptionProvider::openai, "sk-openai-9999"),
        std::unexpected("The OpenAI transcription key is still being updated. Try again in a moment."));
    m_store->release(Step::Set);
    // The released write finishes in the background, so its effect is polled for, up to 200 times
    // 10 ms. A generation of 1 and the key ending in 5678 show that the late save counted and the
    // refused one left nothing.
    for (int i = 0; i < 200 && live_openai_key_generation(*m_keys) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(live_openai_key_generation(*m_keys), 1u);
    auto lookup = read(TranscriptionProvider::openai);
    EXPECT_EQ(std::string(lookup.key), "sk-openai-5678");
}

// Release QA installs its profile once per process, so the read runs in a death-test child.
TEST(TranscriptionKeysReleaseQaDeathTest, ReadsAnswerUnavailableWithoutAskingTheStore)
{
    // In this style the child starts the test binary anew and runs this test up to the statement,
    // instead of going on from a fork, which would copy the calling thread alone.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tavrin_test::QaProfileFolder folder;
    // The exit code carries the verdict: 3 when both reads were unavailable and the store was not
    // opened, 4 when either failed to hold, 5 when the profile could not be opened or installed. A
    // key is put in the store first, so an unavailable answer cannot come from an empty store.
    EXPECT_EXIT(
        {
            auto store = std::make_shared<tavrin_test::MemoryCredentialStore>();
            store->put(app_service, openai_key_account, "sk-openai-1234");
            platform::install_credential_store(store);
            auto opened = release_qa::open_profile(folder.root());
            if (!opened || !release_qa::install_profile(std::move(*opened)))
                tavrin_test::end_death_test_child(folder, 5);
            TranscriptionState state;
            TranscriptionKeys keys;
            bool unavailable = true;
            for (auto provider : { TranscriptionProvider::openai, TranscriptionProvider::openrouter })
                unavailable = unavailable && run_task(read_transcription_key(keys, state.limits(), provider)).kind == Kind::Unavailable;
            tavrin_test::end_death_test_child(folder, unavailable && store->accesses() == 0 ? 3 : 4);
        },
        ::testing::ExitedWithCode(3), "");
}

}
}
