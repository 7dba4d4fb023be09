/*
 * Runs the save and has commands for the OpenRouter key and the LM Studio token against an
 * in-memory credential store and a fake Codex runtime. A call goes through the command registry
 * onto the shared async runtime, and the test thread blocks until its answer is there. The fake
 * records reservations and restarts and reads the OpenRouter key during a restart, so a test can
 * tell what a new app server would have seen at that moment. The key read states are process-wide,
 * so tear-down waits for them to empty before the next test.
 */
#include "provider_auth/model_service_key_commands.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "key_test_support.hpp"
#include "provider_auth/model_service_keys.hpp"
#include "runtimes/common/runtime_state.hpp"

namespace tavrin_vazi_lib::provider_auth {
namespace {

using namespace std::chrono_literals;
using platform::CredentialError;
using tavrin_test::app_service;

// The Codex runtime as a key save sees it: reservations it may refuse, and a restart that
// reads the OpenRouter key as a new app server would.
class FakeCodex final : public CodexRuntimeOperations {
public:
    // Refuses with the caller's own busy text, which is how the command's sentence reaches the
    // test. Account changes are counted before the refusal, so a refused attempt counts too.
    std::expected<RefreshReservation, std::string> reserve_refresh(bool account_change, std::string_view busy) override
    {
        std::lock_guard lock(mutex);
        account_changes += account_change ? 1 : 0;
        if (codex_busy)
            return std::unexpected(std::string(busy));
        reserved = "reservation-1";
        return RefreshReservation { *reserved };
    }
    void release_refresh(const std::string& token) override
    {
        std::lock_guard lock(mutex);
        if (reserved == token)
            reserved.reset();
    }
    std::expected<void, std::string> auth_change_idle() override { return {}; }
    boost::asio::awaitable<std::expected<void, std::string>> stop_codex_runtime() override { co_return std::expected<void, std::string> {}; }
    boost::asio::awaitable<std::expected<void, std::string>> restart_codex_runtime() override
    {
        {
            // This lock has its own block so that it is released before the co_await below: a
            // coroutine may resume on another thread, and a std::mutex must be unlocked by the
            // thread that locked it.
            std::lock_guard lock(mutex);
            ++restarts;
            held_during_restart = reserved.has_value();
        }
        auto reading = read_openrouter_key();
        auto key = co_await std::move(reading);
        std::lock_guard lock(mutex);
        // Recorded before the failure check, so the key is known even when the restart is set to
        // fail.
        key_seen_by_restart = key;
        if (restart_failure)
            co_return std::unexpected(*restart_failure);
        co_return std::expected<void, std::string> {};
    }
    boost::asio::awaitable<std::expected<std::shared_ptr<AppServer>, std::string>> retire_codex_runtime() override
    {
        co_return std::unexpected(std::string("no app server"));
    }
    boost::asio::awaitable<std::expected<nlohmann::json, std::string>> send_request(
        AppServer&, std::string, nlohmann::json) override
    {
        co_return std::unexpected(std::string("no app server"));
    }

    std::mutex mutex;
    bool codex_busy = false;
    std::optional<std::string> restart_failure;
    // Holds the token from reserve_refresh until the matching release. If it is empty after a
    // command, the reservation was given back or never granted.
    std::optional<std::string> reserved;
    int restarts = 0;
    int account_changes = 0;
    bool held_during_restart = false;
    // Empty both when no restart ran and when the restart found no key; restarts tells the two
    // apart.
    std::optional<std::string> key_seen_by_restart;
};

class ModelServiceKeyCommands : public tavrin_test::CredentialStoreTest {
protected:
    ModelServiceKeyCommands()
    {
        register_model_service_key_commands(m_registry);
        auto runtime = std::make_shared<RuntimeState>();
        runtime->codex = m_codex;
        m_app.manage(runtime);
    }

    // OPENROUTER_KEY_READ and LMSTUDIO_KEY_READ outlive the fixture, and a read left in them would
    // be joined by the next test. Each key gets up to 500 waits of 10 ms, about five seconds.
    void TearDown() override
    {
        CredentialStoreTest::TearDown();
        for (auto* key : { &OPENROUTER_KEY_READ, &LMSTUDIO_KEY_READ }) {
            for (int i = 0; i < 500 && current(*key); ++i)
                std::this_thread::sleep_for(10ms);
        }
    }

    static bool current(KeyReadState& key)
    {
        std::lock_guard lock(key.mutex);
        return key.current != nullptr;
    }

    // The command's JSON answer, or its sentence as {"error": sentence}.
    nlohmann::json run(std::string_view name, nlohmann::json arguments)
    {
        CommandInvocation call(std::string(name), "main", std::move(arguments), m_app);
        auto pending = boost::asio::co_spawn(
            AsyncRuntime::shared().executor(), (*m_registry.task(name))(std::move(call)), boost::asio::use_future);
        auto answer = pending.get();
        if (!answer)
            return { { "error", answer.error() } };
        // std::get throws if the answer holds anything but nlohmann::json, so a command that
        // answers in another form fails here.
        return std::get<nlohmann::json>(*answer);
    }

    static nlohmann::json refusal(std::string sentence) { return { { "error", std::move(sentence) } }; }

    CommandRegistry m_registry;
    SharedState m_app;
    std::shared_ptr<FakeCodex> m_codex = std::make_shared<FakeCodex>();
};

TEST_F(ModelServiceKeyCommands, SavingRestartsCodexWithTheNewKeyWithoutAStoreRead)
{
    // This read ends before reads_before is taken, so the later comparison covers only the save
    // and its restart.
    EXPECT_EQ(run("has_openrouter_key", nlohmann::json::object()), nlohmann::json(false));
    auto reads_before = m_store->calls(Step::Get);

    // The key is trimmed before it is stored, and a save whose restart succeeds answers null.
    EXPECT_EQ(run("save_openrouter_key", { { "apiKey", "  sk-or-v1-new \n" } }), nlohmann::json(nullptr));
    EXPECT_EQ(m_store->secret(app_service, "openrouter-api-key"), "sk-or-v1-new");
    EXPECT_EQ(m_codex->restarts, 1);
    EXPECT_TRUE(m_codex->held_during_restart);
    EXPECT_EQ(m_codex->key_seen_by_restart, "sk-or-v1-new");
    // The restart has read the key, yet the store was not asked: the value came from the read that
    // the save published.
    EXPECT_EQ(m_store->calls(Step::Get), reads_before);
    EXPECT_EQ(m_codex->account_changes, 0);
    EXPECT_FALSE(m_codex->reserved);
    // After the restart the key is read from the store again.
    EXPECT_FALSE(current(OPENROUTER_KEY_READ));
    EXPECT_EQ(run("has_openrouter_key", nlohmann::json::object()), nlohmann::json(true));
    EXPECT_EQ(m_store->calls(Step::Get), reads_before + 1);
}

TEST_F(ModelServiceKeyCommands, ABlankKeyRemovesIt)
{
    m_store->put(app_service, "lmstudio-api-key", "lm-token");
    // Space, tab and space trim to an empty text, which means removal.
    EXPECT_EQ(run("save_lmstudio_key", { { "apiKey", " \t " } }), nlohmann::json(nullptr));
    EXPECT_EQ(m_store->secret(app_service, "lmstudio-api-key"), std::nullopt);
    EXPECT_EQ(run("has_lmstudio_key", nlohmann::json::object()), nlohmann::json(false));
    // Removing what is not saved succeeds too.
    EXPECT_EQ(run("save_lmstudio_key", { { "apiKey", "" } }), nlohmann::json(nullptr));
    // A removal restarts Codex as well, even the second one, which had nothing to remove.
    EXPECT_EQ(m_codex->restarts, 2);
}

TEST_F(ModelServiceKeyCommands, BusyCodexStoresNothing)
{
    m_codex->codex_busy = true;
    EXPECT_EQ(run("save_lmstudio_key", { { "apiKey", "lm-token" } }),
        refusal("A Codex turn, command, or request is still active. Finish active work before restarting the runtime."));
    // The reservation is asked for before the store is touched, so a refusal leaves no access
    // behind.
    EXPECT_EQ(m_store->accesses(), 0u);
    EXPECT_EQ(m_codex->restarts, 0);
}

TEST_F(ModelServiceKeyCommands, AFailedSavePublishesAndRestartsNothing)
{
    m_store->put(app_service, "openrouter-api-key", "sk-or-v1-old");
    m_store->fail(Step::Set, CredentialError { CredentialError::Kind::Other, "The collection is locked" });
    EXPECT_EQ(run("save_openrouter_key", { { "apiKey", "sk-or-v1-new" } }),
        refusal("Could not save the OpenRouter key: The collection is locked"));
    EXPECT_EQ(m_codex->restarts, 0);
    EXPECT_FALSE(m_codex->reserved);
    EXPECT_FALSE(current(OPENROUTER_KEY_READ));
    EXPECT_EQ(m_store->secret(app_service, "openrouter-api-key"), "sk-or-v1-old");
}

TEST_F(ModelServiceKeyCommands, AnUnansweredStoreGivesTheReservationBack)
{
    // Has to come before the command, which would otherwise wait out the full time limit on the
    // held store.
    shorten_limits();
    m_store->hold(Step::Set);
    EXPECT_EQ(run("save_openrouter_key", { { "apiKey", "sk-or-v1-new" } }),
        refusal("Could not save the OpenRouter key: the OS credential store did not respond"));
    EXPECT_FALSE(m_codex->reserved);
    EXPECT_EQ(m_codex->restarts, 0);
    EXPECT_FALSE(current(OPENROUTER_KEY_READ));

    // The first write is still held while this removal runs, so both keys have an unanswered store
    // call at once.
    m_store->hold(Step::Remove);
    EXPECT_EQ(run("save_lmstudio_key", { { "apiKey", "" } }),
        refusal("Could not remove the LM Studio token: the OS credential store did not respond"));
    // The writes still finish once the store answers.
    m_store->release_all();
    // The command gave up waiting, but its write goes on. The value therefore turns up some time
    // after the release, and the loop allows about five seconds for it.
    for (int i = 0; i < 500 && m_store->secret(app_service, "openrouter-api-key") != "sk-or-v1-new"; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(m_store->secret(app_service, "openrouter-api-key"), "sk-or-v1-new");
}

TEST_F(ModelServiceKeyCommands, AFailedRestartKeepsTheSavedKey)
{
    m_codex->restart_failure = "Codex could not start.";
    // The save itself succeeded, so the failed restart comes back inside a normal answer and not
    // as an error sentence.
    EXPECT_EQ(run("save_openrouter_key", { { "apiKey", "sk-or-v1-new" } }),
        nlohmann::json({ { "restartFailure", "Codex could not start." } }));
    EXPECT_EQ(m_store->secret(app_service, "openrouter-api-key"), "sk-or-v1-new");
    EXPECT_FALSE(m_codex->reserved);
    EXPECT_FALSE(current(OPENROUTER_KEY_READ));
}

}
}
