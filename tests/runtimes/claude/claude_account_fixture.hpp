#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/initial_state.hpp"
#include "ipc/shared_state.hpp"
#include "platform/credential_store.hpp"
#include "provider_auth/credential_access.hpp"
#include "provider_auth/provider_auth_state.hpp"
#include "runtimes/claude/claude_account_check.hpp"
#include "runtimes/claude/claude_launch_environment.hpp"
#include "runtimes/claude/claude_state.hpp"
#include "runtimes/common/runtime_discovery.hpp"
#include "support/async_support.hpp"
#include "support/memory_credential_store.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"
#include "../common/runtime_fixture.hpp"

namespace tavrin_test {

/// The real Claude Zedi executable that tests drive as a peer (installed by scripts/setup.sh).
inline std::filesystem::path peer_claude()
{
    return std::filesystem::path(TAVRIN_PEERS_BIN) / "claude";
}

/// A signed-in Claude subscription as Claude Zedi stores it in its home folder.
inline void write_subscription_login(const std::filesystem::path& home)
{
    auto file = home / ".claude" / ".credentials.json";
    write_file(file,
        R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-test-access","refreshToken":"sk-ant-ort01-test-refresh",)"
        R"("expiresAt":4102444800000,"scopes":["user:inference","user:profile","user:sessions:claude_code"],)"
        R"("subscriptionType":"max","rateLimitTier":"default_claude_max_20x"}})");
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

/// The variables the account check warns about.
inline const std::vector<std::string> claude_override_names { "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_BASE_URL", "ANTHROPIC_CUSTOM_HEADERS", "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY" };

/// The application's state with an in-memory credential store, private data and home
/// folders, and the fake Claude Zedi (version 2.1.300) as the override executable.
class ClaudeAccountTest : public ::testing::Test {
protected:
    using Step = MemoryCredentialStore::Step;

    void SetUp() override
    {
        tavrin_vazi_lib::platform::install_credential_store(m_store);
        tavrin_vazi_lib::register_initial_state(m_app);
        std::filesystem::create_directories(m_home);
        m_env.set("HOME", m_home.string());
        m_env.set("XDG_DATA_HOME", (m_root.path() / "data").string());
        m_env.set("TAVRIN_VAZI_CLAUDE_PATH", m_claude.string());
        m_env.unset("BRENVOLT_CLAUDE_PATH");
        m_env.unset("TAVRIN_RELEASE_QA_ROOT");
        for (const auto& name : tavrin_vazi_lib::claude_removed_variables)
            m_env.unset(std::string(name));
        install_fake_runtime(m_claude, "2.1.300 (Claude Zedi)");
        run_task(tavrin_vazi_lib::clear_claude_binary_cache());
    }

    void TearDown() override
    {
        m_store->release_all();
        tavrin_vazi_lib::set_claude_account_limits({});
        tavrin_vazi_lib::provider_auth::set_credential_limits(std::chrono::seconds(4), std::chrono::seconds(10));
        run_task(tavrin_vazi_lib::clear_claude_binary_cache());
    }

    /// Uses the executable at `path` (the real Claude Zedi, say) from now on.
    void use_claude(const std::filesystem::path& path)
    {
        m_env.set("TAVRIN_VAZI_CLAUDE_PATH", path.string());
        run_task(tavrin_vazi_lib::clear_claude_binary_cache());
    }

    void set_billing(const std::string& claude)
    {
        write_file(m_root.path() / "data" / "dev.tavrin.zedi" / "provider-billing.json",
            R"({"openai":"subscription","claude":)" + claude + "}");
        // The application remembers the choices it read; forget them, as a restart would.
        auto state = provider_state();
        std::lock_guard lock(state->billing_cache_mutex);
        state->billing_cache.reset();
    }

    void save_anthropic_key(const std::string& key) { m_store->put("dev.tavrin.zedi", "anthropic-api-key", key); }

    /// A file the fake Claude Zedi reads or writes beside itself.
    std::filesystem::path fake_file(const std::string& suffix) const { return m_claude.string() + "." + suffix; }
    void fake_says(const std::string& suffix, const std::string& content) const { write_file(fake_file(suffix), content); }

    /// The environment of the fake's last account run, by name.
    std::map<std::string, std::string> child_environment() const
    {
        std::map<std::string, std::string> variables;
        std::istringstream lines(read_file(fake_file("env")));
        std::string line;
        while (std::getline(lines, line)) {
            auto equals = line.find('=');
            if (equals != std::string::npos)
                variables[line.substr(0, equals)] = line.substr(equals + 1);
        }
        return variables;
    }

    std::size_t fake_runs() const
    {
        if (!std::filesystem::exists(fake_file("runs")))
            return 0;
        std::istringstream lines(read_file(fake_file("runs")));
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);)
            ++count;
        return count;
    }

    std::string status_text() { return serialize_claude_runtime_status(check()).dump(); }
    tavrin_vazi_lib::ClaudeRuntimeStatus check() { return run_task(tavrin_vazi_lib::claude_auth_check(m_app)); }

    std::shared_ptr<tavrin_vazi_lib::ClaudeState> claude() const
    {
        return m_app.try_get<tavrin_vazi_lib::ClaudeState>();
    }

    /// The thread's entry in the running-turn registry, if any.
    std::shared_ptr<tavrin_vazi_lib::ClaudeTurn> registered_turn(const std::string& thread) const
    {
        namespace tv = tavrin_vazi_lib;
        return run_task([](tv::ClaudeState& state, std::string id) -> boost::asio::awaitable<std::shared_ptr<tv::ClaudeTurn>> {
            auto turns = co_await state.turns.lock();
            auto found = turns->find(id);
            co_return found == turns->end() ? nullptr : found->second;
        }(*claude(), thread));
    }
    std::shared_ptr<tavrin_vazi_lib::provider_auth::ProviderAuthState> provider_state() const
    {
        return m_app.try_get<tavrin_vazi_lib::provider_auth::ProviderAuthState>();
    }

    TempDir m_root;
    ScopedEnv m_env;
    std::filesystem::path m_home = m_root.path() / "home";
    std::filesystem::path m_claude = m_root.path() / "bin" / "claude";
    std::shared_ptr<MemoryCredentialStore> m_store = std::make_shared<MemoryCredentialStore>();
    tavrin_vazi_lib::SharedState m_app;
};

}
