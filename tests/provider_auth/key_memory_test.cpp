// After a key is removed, no copy of it is left anywhere in the process's writable memory:
// the paths that use a key (the store, the key commands, the reads for a launch, the
// OpenRouter requests and the relay) wipe what they held.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/initial_state.hpp"
#include "base/https_get.hpp"
#include "base/random_token.hpp"
#include "base/secret_text.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/shared_state.hpp"
#include "key_test_support.hpp"
#include "provider_auth/api_key_commands.hpp"
#include "provider_auth/api_keys.hpp"
#include "provider_auth/billing.hpp"
#include "provider_auth/model_service_key_commands.hpp"
#include "provider_auth/model_service_keys.hpp"
#include "provider_auth/model_service_settings.hpp"
#include "provider_auth/openrouter_catalog.hpp"
#include "provider_auth/openrouter_relay.hpp"
#include "provider_auth/provider_auth_state.hpp"
#include "runtimes/common/runtime_state.hpp"
#include "support/async_support.hpp"
#include "support/fake_codex_runtime.hpp"
#include "support/https_server.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace tavrin_vazi_lib::provider_auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tavrin_test::run_task;

// Memory of this test's own, outside the heap and kept out of the scan: the needle and the
// window the scan reads through.
class ScanArea {
public:
    explicit ScanArea(std::size_t size)
        : m_size(size)
        , m_data(static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)))
    {
    }
    ~ScanArea() { munmap(m_data, m_size); }
    ScanArea(const ScanArea&) = delete;
    ScanArea& operator=(const ScanArea&) = delete;

    char* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    bool holds(std::uintptr_t start, std::uintptr_t end) const
    {
        auto own = reinterpret_cast<std::uintptr_t>(m_data);
        return start < own + m_size && own < end;
    }

private:
    std::size_t m_size;
    char* m_data;
};

// Where the needle's bytes appear in the process's writable memory, read through
// /proc/self/mem so that guard pages and regions unmapped meanwhile only end a read.
std::vector<std::uintptr_t> copies_in_memory(const std::string& head, const std::string& tail)
{
    ScanArea needle(4096);
    std::size_t length = head.size() + tail.size();
    std::memcpy(needle.data(), head.data(), head.size());
    std::memcpy(needle.data() + head.size(), tail.data(), tail.size());
    ScanArea window(1 << 20);

    std::vector<std::uintptr_t> found;
    std::ifstream maps("/proc/self/maps");
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> regions;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range;
        std::string permissions;
        fields >> range >> permissions;
        if (permissions.size() < 2 || permissions[0] != 'r' || permissions[1] != 'w')
            continue;
        if (line.find("[vvar") != std::string::npos || line.find("[vsyscall") != std::string::npos)
            continue;
        auto dash = range.find('-');
        regions.emplace_back(
            std::stoull(range.substr(0, dash), nullptr, 16), std::stoull(range.substr(dash + 1), nullptr, 16));
    }
    int memory = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(memory, 0);
    for (auto [start, end] : regions) {
        if (needle.holds(start, end) || window.holds(start, end))
            continue;
        // Windows overlap by the needle's length, so a copy across two of them is found once.
        for (std::uintptr_t at = start; at < end;) {
            std::size_t want = std::min<std::uintptr_t>(window.size(), end - at);
            ssize_t got = pread(memory, window.data(), want, static_cast<off_t>(at));
            if (got <= 0)
                break;
            for (const char* hit = window.data();;) {
                auto* next = static_cast<const char*>(
                    memmem(hit, static_cast<std::size_t>(got) - (hit - window.data()), needle.data(), length));
                if (next == nullptr)
                    break;
                found.push_back(at + (next - window.data()));
                hit = next + 1;
            }
            if (static_cast<std::size_t>(got) < want || at + got >= end)
                break;
            at += static_cast<std::uintptr_t>(got) - (length - 1);
        }
    }
    close(memory);
    explicit_bzero(needle.data(), length);
    return found;
}

// An OpenRouter stand-in in a process of its own: what it receives (the key among it)
// stays out of this process's memory.
class StandInProcess {
public:
    StandInProcess()
    {
        // Made before the fork, so the child does not build the test authority itself.
        (void)tavrin_test::TestCertificates::shared();
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0)
            return;
        m_child = fork();
        if (m_child == 0) {
            close(pipe_ends[0]);
            {
                tavrin_test::HttpsTestServer server { tavrin_test::HttpsTestServer::RequestHandler(
                    [](const tavrin_test::HttpsTestServer::Request&) {
                        tavrin_test::HttpsTestServer::Response response;
                        response.headers = { { "Content-Type", "application/json" } };
                        response.body = R"({"data": [{"id": "openai/gpt-4o", "supported_parameters": ["tools"]}]})";
                        return response;
                    }) };
                int port = server.port();
                (void)!write(pipe_ends[1], &port, sizeof port);
                close(pipe_ends[1]);
                for (;;)
                    pause();
            }
        }
        close(pipe_ends[1]);
        if (read(pipe_ends[0], &m_port, sizeof m_port) != sizeof m_port)
            m_port = 0;
        close(pipe_ends[0]);
    }
    ~StandInProcess()
    {
        if (m_child > 0) {
            kill(m_child, SIGKILL);
            waitpid(m_child, nullptr, 0);
        }
    }
    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;

    int port() const { return m_port; }

private:
    pid_t m_child = -1;
    int m_port = 0;
};

// The application's state with a fake Codex runtime, an in-memory credential store, a
// private application-data folder and the model services sent to the stand-in.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool under_address_sanitizer = true;
#else
constexpr bool under_address_sanitizer = false;
#endif
#else
constexpr bool under_address_sanitizer = false;
#endif

class KeyMemory : public tavrin_test::CredentialStoreTest {
protected:
    void SetUp() override
    {
        // The sanitizer maps terabytes of shadow memory read-write and keeps freed blocks
        // in its own quarantine: a scan of the process would not end, nor say what it says
        // of the plain build, where these tests run.
        if (under_address_sanitizer)
            GTEST_SKIP() << "the memory scan runs in the build without the address sanitizer";
        CredentialStoreTest::SetUp();
        ASSERT_NE(m_stand_in.port(), 0);
        register_initial_state(m_app);
        register_api_key_commands(m_registry);
        register_model_service_key_commands(m_registry);
        register_openrouter_catalog_commands(m_registry);
        m_app.try_get<RuntimeState>()->codex = m_codex;
        m_settings = m_app.try_get<ModelServiceSettings>();
        if (!m_settings) {
            m_settings = std::make_shared<ModelServiceSettings>();
            m_app.manage(m_settings);
        }
        m_settings->trusted_ca_file = tavrin_test::TestCertificates::shared().ca_file;
        m_settings->connect_to = { fmt::format("openrouter.ai:443:127.0.0.1:{}", m_stand_in.port()) };
    }

    json call(const char* name, json arguments = json::object())
    {
        auto result
            = run_task((*m_registry.task(name))(CommandInvocation(name, "main", std::move(arguments), m_app)));
        if (!result)
            return { { "error", result.error() } };
        if (auto* written = std::get_if<JsonText>(&*result))
            return json::parse(written->text);
        return std::get<json>(*result);
    }

    // A key that appears nowhere else: a fixed head and a random tail, kept apart until the
    // command's arguments are built.
    static std::pair<std::string, std::string> distinctive_key(const char* head)
    {
        auto tail = random_hex_token();
        EXPECT_TRUE(tail.has_value());
        return { head, tail ? tail->substr(0, 40) : std::string("0123456789abcdef0123456789abcdef01234567") };
    }

    // The arguments of a save, the only whole copy of the key this test makes; the command
    // owns them from then on.
    static json save_arguments(const std::pair<std::string, std::string>& key, const char* provider = nullptr)
    {
        json arguments = json::object();
        if (provider != nullptr)
            arguments["provider"] = provider;
        arguments["apiKey"] = key.first + key.second;
        return arguments;
    }

    tavrin_test::TempDir m_data;
    tavrin_test::ScopedEnv m_env { "XDG_DATA_HOME", m_data.path().c_str() };
    StandInProcess m_stand_in;
    CommandRegistry m_registry;
    SharedState m_app;
    std::shared_ptr<tavrin_test::FakeCodexRuntime> m_codex = std::make_shared<tavrin_test::FakeCodexRuntime>();
    std::shared_ptr<ModelServiceSettings> m_settings;
};

// The scan finds a copy on the heap, and none once that copy is wiped.
TEST_F(KeyMemory, TheScanFindsAHeapCopyUntilItIsWiped)
{
    auto key = distinctive_key("sk-or-v1-control-");
    auto copy = std::make_unique<std::string>(key.first + key.second);
    EXPECT_EQ(copies_in_memory(key.first, key.second).size(), 1u);
    wipe(*copy);
    EXPECT_EQ(copies_in_memory(key.first, key.second).size(), 0u);
}

TEST_F(KeyMemory, NoCopyOfTheOpenRouterKeyIsLeftAfterItsRemoval)
{
    auto key = distinctive_key("sk-or-v1-memory-");
    auto saved_answer = call("save_openrouter_key", save_arguments(key));
    ASSERT_FALSE(saved_answer.contains("error")) << saved_answer.dump();
    EXPECT_EQ(call("has_openrouter_key"), json(true));

    // Used by the catalogue (the account's models go out with the key) and by the relay.
    auto catalog = call("list_openrouter_models");
    EXPECT_FALSE(catalog.contains("error")) << catalog.dump();
    (void)call("openrouter_model", { { "slug", "openai/gpt-4o" } });
    (void)call("openrouter_credits");
    {
        auto saved = run_task(read_openrouter_key());
        ASSERT_TRUE(saved.has_value());
        auto started = start_openrouter_relay({}, std::move(*saved), *m_settings);
        ASSERT_TRUE(started) << started.error();
        HttpsSession session;
        HttpsGetRequest request;
        request.url = (*started)->base_url() + "/models";
        request.allow_http = true;
        request.timeout = 30s;
        std::string body;
        request.on_data = [&body](std::string_view piece) { body.append(piece); };
        auto answer = session.get(request);
        EXPECT_EQ(answer.status, 200) << answer.error << body;
    }

    auto removed_answer = call("save_openrouter_key", { { "apiKey", "" } });
    ASSERT_FALSE(removed_answer.contains("error")) << removed_answer.dump();
    EXPECT_EQ(call("has_openrouter_key"), json(false));
    // The relay's transfer thread lets go of its request as it ends.
    std::this_thread::sleep_for(200ms);

    auto copies = copies_in_memory(key.first, key.second);
    EXPECT_EQ(copies.size(), 0u) << "copies left at " << fmt::format("{:#x}", fmt::join(copies, ", "));
}

TEST_F(KeyMemory, NoCopyOfTheAnthropicKeyIsLeftAfterItsRemoval)
{
    auto key = distinctive_key("sk-ant-api03-memory-");
    ASSERT_EQ(call("provider_api_key_save", save_arguments(key, "anthropic")), json(nullptr));

    // Read as a Claude launch reads it.
    auto& auth = *m_app.try_get<ProviderAuthState>();
    {
        std::lock_guard lock(auth.billing_cache_mutex);
        auth.billing_cache = BillingFile { BillingChoice::subscription, BillingChoice::apiKey };
    }
    {
        auto credential = run_task(claude_launch_credential(auth));
        ASSERT_TRUE(credential.has_value()) << credential.error();
        EXPECT_EQ(credential->kind, ClaudeLaunchCredential::Kind::ApiKey);
        auto lookup = run_task(read_api_key(auth, AuthProvider::anthropic));
        EXPECT_EQ(lookup.kind, ApiKeyLookup::Kind::Saved);
    }

    ASSERT_EQ(call("provider_api_key_remove", { { "provider", "anthropic" } }), json(nullptr));
    EXPECT_EQ(run_task(read_api_key(auth, AuthProvider::anthropic)).kind, ApiKeyLookup::Kind::Missing);

    auto copies = copies_in_memory(key.first, key.second);
    EXPECT_EQ(copies.size(), 0u) << "copies left at " << fmt::format("{:#x}", fmt::join(copies, ", "));
}

}
}
