// The warm Claude start path of provider accounts against its floor: taking the Anthropic
// use guard and getting the launch credential (stored billing and saved key, both known) on
// 8 threads, against reading the same under a bare std::shared_mutex.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "provider_auth/api_keys.hpp"
#include "provider_auth/billing.hpp"
#include "provider_auth/provider_auth_state.hpp"
#include "provider_auth/provider_locks.hpp"

namespace {

using namespace tavrin_vazi_lib;
using Clock = std::chrono::steady_clock;

constexpr int threads = 8;
constexpr int starts_per_thread = 20000;
constexpr const char* anthropic_key = "sk-ant-api03-bench-0123456789abcdefghij";

double percentile(std::vector<double>& values, double share)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

double micros(Clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

// Runs `body(samples)` on `threads` threads and gathers their samples.
template<typename Body>
std::vector<double> on_threads(Body body)
{
    std::vector<std::vector<double>> per_thread(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] { body(per_thread[static_cast<std::size_t>(t)]); });
    for (auto& worker : workers)
        worker.join();
    std::vector<double> all;
    for (auto& samples : per_thread)
        all.insert(all.end(), samples.begin(), samples.end());
    return all;
}

}

int main()
{
    // Billing read and key known: every start is served from memory.
    provider_auth::ProviderAuthState state;
    {
        std::lock_guard lock(state.billing_cache_mutex);
        state.billing_cache = provider_auth::BillingFile { provider_auth::BillingChoice::subscription,
            provider_auth::BillingChoice::apiKey };
    }
    {
        auto slot = state.key_slot(provider_auth::AuthProvider::anthropic);
        std::lock_guard lock(slot->mutex);
        slot->known = provider_auth::ProviderKeySlot::Known::Key;
        slot->key = anthropic_key;
    }

    auto guarded = on_threads([&](std::vector<double>& samples) {
        boost::asio::io_context context;
        boost::asio::co_spawn(
            context,
            [&]() -> boost::asio::awaitable<void> {
                for (int i = 0; i < starts_per_thread; ++i) {
                    auto began = Clock::now();
                    auto use = provider_auth::begin_use(state, provider_auth::AuthProvider::anthropic);
                    if (!use)
                        std::abort();
                    auto billing = provider_auth::claude_billing(state);
                    if (!billing)
                        std::abort();
                    auto asking = provider_auth::claude_launch_credential(state);
                    auto credential = co_await std::move(asking);
                    if (!credential || credential->api_key.empty())
                        std::abort();
                    samples.push_back(micros(Clock::now() - began));
                }
            },
            boost::asio::detached);
        context.run();
    });

    // The floor: a reader lock, the choice and a copy of the key from plain fields.
    std::shared_mutex mutex;
    provider_auth::BillingFile billing { provider_auth::BillingChoice::subscription,
        provider_auth::BillingChoice::apiKey };
    std::string key = anthropic_key;
    auto bare = on_threads([&](std::vector<double>& samples) {
        for (int i = 0; i < starts_per_thread; ++i) {
            auto began = Clock::now();
            std::shared_lock lock(mutex);
            std::string copy = billing.claude == provider_auth::BillingChoice::apiKey ? key : std::string();
            if (copy.empty())
                std::abort();
            samples.push_back(micros(Clock::now() - began));
        }
    });

    double guarded_p50 = percentile(guarded, 0.5), guarded_p99 = percentile(guarded, 0.99);
    double bare_p50 = percentile(bare, 0.5), bare_p99 = percentile(bare, 0.99);
    std::printf("warm Claude start (begin_use, claude_billing, claude_launch_credential), %d threads x %d:\n", threads,
        starts_per_thread);
    std::printf("  guarded: p50 %.2f us, p99 %.2f us\n", guarded_p50, guarded_p99);
    std::printf("  bare shared_mutex: p50 %.2f us, p99 %.2f us\n", bare_p50, bare_p99);
    std::printf("  ratio: p50 %.2fx, p99 %.2fx (goal at most 2x, p99 under 50 us)\n", guarded_p50 / bare_p50,
        guarded_p99 / bare_p99);
    return 0;
}
