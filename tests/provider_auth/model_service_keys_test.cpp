/*
 * Checks how reads of the two service keys share a store access, what readers see around a save,
 * and how blocking saves word their failures. A reader joins the key's current read if there is
 * one and otherwise starts a store read; a save publishes its value as the current read, and
 * clearing after the restart takes it off again. Tests hold the store at a step, start readers as
 * tasks and then release it, which fixes the order of events. Both key states are process-wide, so
 * a test must leave them empty.
 */
#include "provider_auth/model_service_keys.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "key_test_support.hpp"
#include "support/async_support.hpp"

namespace {

using namespace std::chrono_literals;
using tavrin_test::app_service;
using tavrin_test::finished;
using tavrin_test::run_task;
using tavrin_test::start_task;
using tavrin_vazi_lib::KeyReadState;
using tavrin_vazi_lib::LMSTUDIO_KEY_READ;
using tavrin_vazi_lib::OPENROUTER_KEY_READ;
using tavrin_vazi_lib::platform::CredentialError;

class ModelServiceKeys : public tavrin_test::CredentialStoreTest {
protected:
    void TearDown() override
    {
        CredentialStoreTest::TearDown();
        // Every read of a test ends before the next test starts.
        wait_idle(OPENROUTER_KEY_READ);
        wait_idle(LMSTUDIO_KEY_READ);
    }

    // The end of a store read changes current from another thread, so it is looked at under the
    // key's mutex.
    static bool current(KeyReadState& key)
    {
        std::lock_guard lock(key.mutex);
        return key.current != nullptr;
    }

    // A store read wakes its readers a moment before it leaves the key's state.
    static void wait_idle(KeyReadState& key)
    {
        // Waits up to 500 times 10 ms, about five seconds. A test that counts on a new store
        // access must wait here first, because a reader that arrives while current is still set
        // joins the old read.
        for (int i = 0; i < 500 && current(key); ++i)
            std::this_thread::sleep_for(10ms);
        // A failed ASSERT leaves only this helper; the test that called it goes on, with the
        // failure recorded.
        ASSERT_FALSE(current(key));
    }
};

TEST_F(ModelServiceKeys, ConcurrentReadsShareOneStoreAccess)
{
    m_store->put(app_service, "openrouter-api-key", "sk-or-v1-abc");
    // Keeps the first read in flight until the release below, so the second reader has something
    // to join.
    m_store->hold(Step::Get);
    auto first = start_task(tavrin_vazi_lib::read_openrouter_key());
    ASSERT_TRUE(m_store->wait_held(Step::Get));
    // The second reader has joined once it holds the current read too.
    auto holders = [] {
        // The lock spans both the null check and the count, so current cannot be replaced between
        // them. No current read counts as 0.
        std::lock_guard lock(OPENROUTER_KEY_READ.mutex);
        return OPENROUTER_KEY_READ.current ? OPENROUTER_KEY_READ.current.use_count() : 0;
    };
    // Taken as a baseline, so the test need not know how many references a single read holds.
    auto before = holders();
    auto second = start_task(tavrin_vazi_lib::read_openrouter_key());
    // Without this wait the store could be released before the second reader arrived, and that
    // reader would then start an access of its own. The limit is 1000 times 5 ms, about five
    // seconds.
    for (int i = 0; i < 1000 && holders() <= before; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_GT(holders(), before);
    EXPECT_FALSE(finished(second, 50ms));
    m_store->release(Step::Get);

    EXPECT_EQ(first.get(), "sk-or-v1-abc");
    EXPECT_EQ(second.get(), "sk-or-v1-abc");
    EXPECT_EQ(m_store->accesses(), 1u);
    // Nothing is remembered between reads: the next one asks the store again.
    wait_idle(OPENROUTER_KEY_READ);
    EXPECT_EQ(run_task(tavrin_vazi_lib::read_openrouter_key()), "sk-or-v1-abc");
    EXPECT_EQ(m_store->accesses(), 2u);
}

TEST_F(ModelServiceKeys, EveryStoreProblemReadsAsNoKey)
{
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::optional<Step> failing;
        // Matters only in cases that name a failing step.
        CredentialError::Kind kind = CredentialError::Kind::Other;
    };
    const Case cases[] = {
        { "nothing saved", std::nullopt, std::nullopt },
        { "empty text", "", std::nullopt },
        { "spaces only", "   \n\t", std::nullopt },
        { "store will not open", "sk-lm-token", Step::Open },
        { "entry will not open", "sk-lm-token", Step::Open, CredentialError::Kind::NoEntry },
        { "read fails", "sk-lm-token", Step::Get },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's read has to leave first, or this case would join it and never ask
        // its own store.
        wait_idle(LMSTUDIO_KEY_READ);
        // A new store drops both the value and the injected failure of the case before.
        m_store = std::make_shared<tavrin_test::MemoryCredentialStore>();
        tavrin_vazi_lib::platform::install_credential_store(m_store);
        if (c.stored)
            m_store->put(app_service, "lmstudio-api-key", *c.stored);
        if (c.failing)
            m_store->fail(*c.failing, CredentialError { c.kind, "locked" });
        // Blank texts and store errors give the same answer, so a reader cannot tell a locked
        // store from a key that was never saved.
        EXPECT_EQ(run_task(tavrin_vazi_lib::read_lmstudio_key()), std::nullopt);
    }
    // The stored text is answered as it is, surrounding spaces included.
    wait_idle(LMSTUDIO_KEY_READ);
    m_store = std::make_shared<tavrin_test::MemoryCredentialStore>();
    tavrin_vazi_lib::platform::install_credential_store(m_store);
    m_store->put(app_service, "lmstudio-api-key", " token ");
    EXPECT_EQ(run_task(tavrin_vazi_lib::read_lmstudio_key()), " token ");
}

TEST_F(ModelServiceKeys, KeysAreKeptApart)
{
    m_store->put(app_service, "openrouter-api-key", "or-key");
    m_store->put(app_service, "lmstudio-api-key", "lm-token");
    m_store->hold(Step::Get);
    auto openrouter = start_task(tavrin_vazi_lib::read_openrouter_key());
    auto lmstudio = start_task(tavrin_vazi_lib::read_lmstudio_key());
    // Both reads are held in the store at the same time, which is possible only if a pending read
    // of one key neither blocks nor absorbs a read of the other.
    ASSERT_TRUE(m_store->wait_held(Step::Get, 2));
    m_store->release(Step::Get);
    EXPECT_EQ(openrouter.get(), "or-key");
    EXPECT_EQ(lmstudio.get(), "lm-token");
}

TEST_F(ModelServiceKeys, ASlowStoreGivesNoKeyAndALaterReadAsksAgain)
{
    shorten_limits();
    m_store->put(app_service, "openrouter-api-key", "sk-or-v1-abc");
    m_store->hold(Step::Get);
    auto slow = start_task(tavrin_vazi_lib::read_openrouter_key());
    ASSERT_TRUE(m_store->wait_held(Step::Get));
    // The reader gives up at the limit, but the store read behind it goes on and stays current.
    EXPECT_EQ(slow.get(), std::nullopt);

    // Still in flight: a new caller joins it rather than starting another access.
    auto joined = start_task(tavrin_vazi_lib::read_openrouter_key());
    EXPECT_EQ(joined.get(), std::nullopt);
    // Two readers have timed out on a single access: giving up neither cancels the store read nor
    // repeats it.
    EXPECT_EQ(m_store->accesses(), 1u);

    m_store->release(Step::Get);
    // The held read must be gone before the next call, which then makes access number two.
    wait_idle(OPENROUTER_KEY_READ);
    EXPECT_EQ(run_task(tavrin_vazi_lib::read_openrouter_key()), "sk-or-v1-abc");
    EXPECT_EQ(m_store->accesses(), 2u);
}

TEST_F(ModelServiceKeys, TheReadLimitIsFourSeconds)
{
    m_store->put(app_service, "openrouter-api-key", "sk-or-v1-abc");
    m_store->hold(Step::Get);
    auto read = start_task(tavrin_vazi_lib::read_openrouter_key());
    ASSERT_TRUE(m_store->wait_held(Step::Get));
    // The two waits bracket the limit: still unfinished after 3.5 seconds, finished at most 3
    // seconds later, so between 3.5 and about 6.5 seconds. shorten_limits() is not called here, so
    // the ordinary limit applies.
    EXPECT_FALSE(finished(read, 3500ms));
    EXPECT_TRUE(finished(read, 3000ms));
    EXPECT_EQ(read.get(), std::nullopt);
}

TEST_F(ModelServiceKeys, AReadSupersededByASaveAnswersNoKey)
{
    m_store->put(app_service, "openrouter-api-key", "old-key");
    m_store->hold(Step::Get);
    auto waiting = start_task(tavrin_vazi_lib::read_openrouter_key());
    ASSERT_TRUE(m_store->wait_held(Step::Get));

    // Takes the place of the read that is still held in the store. The handle is kept because the
    // clearing after a restart asks for it.
    auto published = tavrin_vazi_lib::publish_saved_key(OPENROUTER_KEY_READ, std::string("new-key"));
    // Readers that arrive after the save get the saved value without a store access.
    EXPECT_EQ(run_task(tavrin_vazi_lib::read_openrouter_key()), "new-key");
    EXPECT_EQ(m_store->accesses(), 1u);
    // The store read it replaced is still running, so the restart's clearing leaves it be.
    tavrin_vazi_lib::clear_saved_key_after_restart(OPENROUTER_KEY_READ, published);
    EXPECT_TRUE(current(OPENROUTER_KEY_READ));

    m_store->release(Step::Get);
    // The first reader gets no key rather than "old-key", which the save has put out of date.
    EXPECT_EQ(waiting.get(), std::nullopt);
    // The store read's end takes the published read off too.
    wait_idle(OPENROUTER_KEY_READ);
}

TEST_F(ModelServiceKeys, APublishedReadServesUntilTheRestartIsDone)
{
    auto published = tavrin_vazi_lib::publish_saved_key(LMSTUDIO_KEY_READ, std::string("lm-new"));
    // The store holds no LM Studio token at this point, so "lm-new" can only come from the
    // published read.
    EXPECT_EQ(run_task(tavrin_vazi_lib::read_lmstudio_key()), "lm-new");
    EXPECT_EQ(m_store->accesses(), 0u);
    tavrin_vazi_lib::clear_saved_key_after_restart(LMSTUDIO_KEY_READ, published);
    EXPECT_FALSE(current(LMSTUDIO_KEY_READ));

    // A removal publishes no key.
    auto removed = tavrin_vazi_lib::publish_saved_key(LMSTUDIO_KEY_READ, std::nullopt);
    // Put into the store behind the published removal: a read that went to the store would answer
    // "stale" and show itself.
    m_store->put(app_service, "lmstudio-api-key", "stale");
    EXPECT_EQ(run_task(tavrin_vazi_lib::read_lmstudio_key()), std::nullopt);
    tavrin_vazi_lib::clear_saved_key_after_restart(LMSTUDIO_KEY_READ, removed);
    EXPECT_FALSE(current(LMSTUDIO_KEY_READ));
    // With the removal cleared, the same call reaches the store again.
    EXPECT_EQ(run_task(tavrin_vazi_lib::read_lmstudio_key()), "stale");
}

TEST_F(ModelServiceKeys, AReadInAJobIsTheReadOthersJoinTakesAPublishedValueAndJoinsNoReadOnItsWay)
{
    using tavrin_vazi_lib::KeyReadInJob;
    m_store->put(app_service, "lmstudio-api-key", "lm-1");
    m_store->hold(Step::Get);
    // Claiming already makes this the key's current read, before read() touches the store, which
    // is why the second claim below gets nothing.
    auto in_job = KeyReadInJob::claim(LMSTUDIO_KEY_READ);
    ASSERT_TRUE(in_job);
    // While it is on its way, no other job claims a read of its own.
    EXPECT_FALSE(KeyReadInJob::claim(LMSTUDIO_KEY_READ));
    // read() blocks its thread while the store is held, so it runs apart from the test thread,
    // which has to do the releasing.
    auto reading = std::async(std::launch::async, [&] { return in_job->read(); });
    ASSERT_TRUE(m_store->wait_held(Step::Get));
    auto joined = start_task(tavrin_vazi_lib::read_lmstudio_key());
    EXPECT_FALSE(finished(joined, 50ms));
    m_store->release(Step::Get);
    EXPECT_EQ(reading.get(), "lm-1");
    EXPECT_EQ(joined.get(), "lm-1");
    EXPECT_EQ(m_store->accesses(), 1u);
    wait_idle(LMSTUDIO_KEY_READ);

    // A published value is taken without a store access.
    auto published = tavrin_vazi_lib::publish_saved_key(LMSTUDIO_KEY_READ, std::string("lm-2"));
    // A published value is not a read on its way, so this claim succeeds where the second one
    // above did not.
    auto taking = KeyReadInJob::claim(LMSTUDIO_KEY_READ);
    ASSERT_TRUE(taking);
    EXPECT_EQ(taking->read(), "lm-2");
    EXPECT_EQ(m_store->accesses(), 1u);
    tavrin_vazi_lib::clear_saved_key_after_restart(LMSTUDIO_KEY_READ, published);
    wait_idle(LMSTUDIO_KEY_READ);

    // A save while the job reads the store makes its value stale: no key.
    m_store->hold(Step::Get);
    auto stale = KeyReadInJob::claim(LMSTUDIO_KEY_READ);
    ASSERT_TRUE(stale);
    auto stale_reading = std::async(std::launch::async, [&] { return stale->read(); });
    ASSERT_TRUE(m_store->wait_held(Step::Get));
    // Has to fall between the job reaching the store and the release. The store still holds
    // "lm-1", so the empty answer below shows that the value read was thrown away.
    auto saved = tavrin_vazi_lib::publish_saved_key(LMSTUDIO_KEY_READ, std::string("lm-3"));
    m_store->release(Step::Get);
    EXPECT_EQ(stale_reading.get(), std::nullopt);
    tavrin_vazi_lib::clear_saved_key_after_restart(LMSTUDIO_KEY_READ, saved);
}

TEST_F(ModelServiceKeys, BlockingSaveStoresRemovesAndExplainsFailures)
{
    EXPECT_TRUE(tavrin_vazi_lib::save_model_service_key_blocking(OPENROUTER_KEY_READ, "sk-or-1").has_value());
    EXPECT_EQ(m_store->secret(app_service, "openrouter-api-key"), "sk-or-1");
    // An empty text asks for removal.
    EXPECT_TRUE(tavrin_vazi_lib::save_model_service_key_blocking(OPENROUTER_KEY_READ, "").has_value());
    EXPECT_EQ(m_store->secret(app_service, "openrouter-api-key"), std::nullopt);
    // Removing what is not there succeeds.
    EXPECT_TRUE(tavrin_vazi_lib::save_model_service_key_blocking(OPENROUTER_KEY_READ, "").has_value());

    m_store->fail(Step::Set, CredentialError { CredentialError::Kind::Other, "collection is locked" });
    // The sentence names the action and the key: a token for LM Studio, a key for OpenRouter.
    EXPECT_EQ(tavrin_vazi_lib::save_model_service_key_blocking(LMSTUDIO_KEY_READ, "tok").error(),
        "Could not save the LM Studio token: collection is locked");
    m_store->fail(Step::Remove, CredentialError { CredentialError::Kind::Other, "denied" });
    EXPECT_EQ(tavrin_vazi_lib::save_model_service_key_blocking(OPENROUTER_KEY_READ, "").error(),
        "Could not remove the OpenRouter key: denied");
    // Failing to open the store is worded without the key's name, since neither a write nor a
    // removal was reached.
    m_store->fail(Step::Open, CredentialError { CredentialError::Kind::Other, "no bus" });
    EXPECT_EQ(tavrin_vazi_lib::save_model_service_key_blocking(OPENROUTER_KEY_READ, "x").error(),
        "Could not open the OS credential store: no bus");
}

}
