// A burst of 64 tasks reading a cold key from the keyring against one bare libsecret lookup
// of the same entry: the burst should cost one store access and little more than that one
// lookup. Runs on a private keyring (run.sh starts one).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <libsecret/secret.h>

#include "base/async_runtime.hpp"
#include "platform/credential_store.hpp"
#include "provider_auth/api_keys.hpp"
#include "provider_auth/model_service_keys.hpp"

namespace {

using namespace tavrin_vazi_lib;
using Clock = std::chrono::steady_clock;

constexpr int burst = 64;
constexpr int rounds = 30;
constexpr const char* service = "dev.tavrin.zedi";

// The system store, counting the accesses that reach it.
class CountingStore final : public platform::CredentialStore {
public:
    explicit CountingStore(std::shared_ptr<platform::CredentialStore> inner)
        : m_inner(std::move(inner))
    {
    }
    std::expected<void, platform::CredentialError> open(const platform::CredentialEntry& entry) override
    {
        ++opens;
        return m_inner->open(entry);
    }
    std::expected<std::string, platform::CredentialError> get(const platform::CredentialEntry& entry) override
    {
        return m_inner->get(entry);
    }
    std::expected<void, platform::CredentialError> set(const platform::CredentialEntry& entry, std::string_view secret) override
    {
        return m_inner->set(entry, secret);
    }
    std::expected<void, platform::CredentialError> remove(const platform::CredentialEntry& entry) override
    {
        return m_inner->remove(entry);
    }

    std::atomic<long> opens { 0 };

private:
    std::shared_ptr<platform::CredentialStore> m_inner;
};

double bare_lookup_ms(const char* account)
{
    SecretSchema schema {};
    schema.name = service;
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema.attributes[0] = { "service", SECRET_SCHEMA_ATTRIBUTE_STRING };
    schema.attributes[1] = { "account", SECRET_SCHEMA_ATTRIBUTE_STRING };
    schema.attributes[2] = { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING };
    auto began = Clock::now();
    gchar* secret = secret_password_lookup_sync(&schema, nullptr, nullptr, "service", service, "account", account, nullptr);
    auto took = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    if (secret == nullptr)
        std::abort();
    secret_password_free(secret);
    return took;
}

// One burst of readers started together; answers the time until the last one had its answer.
// `spread` puts each reader on a strand of its own, as separate page commands are; otherwise
// all share one strand, which leaves out the runtime's cost of waking threads for 64 strands
// (measured on its own by `empty_burst_ms`). Each reader counts down as soon as its read
// returns, as a page command answers from inside its task, and the last one notes the time:
// how soon this thread wakes up to the result is no part of the burst.
template<typename Read>
double burst_ms(Read read, bool spread)
{
    struct Tally {
        std::atomic<int> left { burst };
        std::atomic<bool> failed { false };
        std::promise<Clock::time_point> answered;
    };
    auto tally = std::make_shared<Tally>();
    auto last_answer = tally->answered.get_future();
    auto shared_strand = AsyncRuntime::shared().executor();
    auto began = Clock::now();
    for (int i = 0; i < burst; ++i) {
        auto executor = spread ? AsyncRuntime::shared().executor() : shared_strand;
        auto reader = [](Read start, std::shared_ptr<Tally> count) -> boost::asio::awaitable<void> {
            bool ok = false;
            try {
                // Named: g++ 12 destroys temporaries of a co_await expression twice.
                auto reading = start();
                ok = co_await std::move(reading);
            } catch (...) {
            }
            if (!ok)
                count->failed = true;
            if (count->left.fetch_sub(1, std::memory_order_acq_rel) == 1)
                count->answered.set_value(Clock::now());
        };
        boost::asio::co_spawn(executor, reader(read, tally), boost::asio::detached);
    }
    auto took = std::chrono::duration<double, std::milli>(last_answer.get() - began).count();
    if (tally->failed)
        std::abort();
    return took;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}

int main()
{
    if (std::getenv("TAVRIN_TEST_PRIVATE_KEYRING") == nullptr) {
        std::fprintf(stderr, "run through bench/provider_auth/run.sh (a private keyring)\n");
        return 2;
    }
    auto store = std::make_shared<CountingStore>(platform::system_credential_store());
    platform::install_credential_store(store);
    for (const char* account : { "anthropic-api-key", "openrouter-api-key" }) {
        if (!store->set({ service, account }, "sk-bench-0123456789abcdefghij"))
            return 1;
    }
    // Warm the bus connection and the service proxy both paths share.
    bare_lookup_ms("anthropic-api-key");
    (void)store->get({ service, "openrouter-api-key" });

    std::vector<double> bare, direct, empty;
    std::vector<double> provider[2], model_service[2];
    long provider_accesses[2] = {}, model_service_accesses[2] = {};
    for (int round = 0; round < rounds; ++round) {
        bare.push_back(bare_lookup_ms("anthropic-api-key"));
        auto began = Clock::now();
        if (!store->open({ service, "anthropic-api-key" }) || !store->get({ service, "anthropic-api-key" }))
            return 1;
        direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());

        for (bool spread : { false, true }) {
            // A fresh process state: the Anthropic key is cold.
            auto state = std::make_shared<provider_auth::ProviderAuthState>();
            long before = store->opens;
            provider[spread].push_back(burst_ms(
                [&]() -> boost::asio::awaitable<bool> {
                    // Named: g++ 12 destroys temporaries of a co_await expression twice.
                    auto reading = provider_auth::read_api_key(*state, provider_auth::AuthProvider::anthropic);
                    auto lookup = co_await std::move(reading);
                    co_return lookup.kind == provider_auth::ApiKeyLookup::Kind::Saved;
                },
                spread));
            provider_accesses[spread] += store->opens - before;

            // The OpenRouter key keeps nothing between reads: a burst is cold once the last
            // store read has left the key's state.
            for (;;) {
                std::lock_guard lock(OPENROUTER_KEY_READ.mutex);
                if (!OPENROUTER_KEY_READ.current)
                    break;
            }
            before = store->opens;
            model_service[spread].push_back(burst_ms(
                []() -> boost::asio::awaitable<bool> {
                    auto reading = read_openrouter_key();
                    auto key = co_await std::move(reading);
                    co_return key.has_value();
                },
                spread));
            model_service_accesses[spread] += store->opens - before;
        }
        empty.push_back(burst_ms([]() -> boost::asio::awaitable<bool> { co_return true; }, true));
    }

    double floor = median(bare);
    std::printf("bare secret_password_lookup_sync: median %.3f ms over %d lookups\n", floor, rounds);
    std::printf("the store's open and get, directly: median %.3f ms (%.2fx)\n", median(direct), median(direct) / floor);
    for (bool spread : { false, true }) {
        const char* where = spread ? "each on its own strand" : "on one strand";
        std::printf("read_api_key, %d tasks %s, cold: median %.3f ms (%.2fx), %.2f store accesses per burst\n", burst,
            where, median(provider[spread]), median(provider[spread]) / floor,
            static_cast<double>(provider_accesses[spread]) / rounds);
        std::printf("read_openrouter_key, %d tasks %s, cold: median %.3f ms (%.2fx), %.2f store accesses per burst\n",
            burst, where, median(model_service[spread]), median(model_service[spread]) / floor,
            static_cast<double>(model_service_accesses[spread]) / rounds);
    }
    std::printf("the runtime alone, %d empty tasks each on its own strand: median %.3f ms\n", burst, median(empty));
    std::printf("goal: 1 access per burst, at most 1.2x the bare lookup (tasks on one strand)\n");
    return 0;
}
