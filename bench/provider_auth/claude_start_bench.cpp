// The Claude side of provider accounts against its floors:
// (a) the warm start path, from taking the Anthropic use guard to the billed Claude command,
//     on 8 threads, against building the same command under a bare std::shared_mutex;
// (b) 50 concurrent Claude account checks on a fake claude against one direct spawn of its
//     account status: the burst should start one process and cost little more than it.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/initial_state.hpp"
#include "base/async_runtime.hpp"
#include "ipc/shared_state.hpp"
#include "provider_auth/provider_auth_state.hpp"
#include "provider_auth/provider_locks.hpp"
#include "provider_auth/api_keys.hpp"
#include "runtimes/claude/claude_account_check.hpp"
#include "runtimes/claude/claude_launch_environment.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tavrin_vazi_lib;
using Clock = std::chrono::steady_clock;

constexpr int threads = 8;
constexpr int starts_per_thread = 20000;
constexpr int checks = 50;
constexpr int rounds = 10;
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

// Runs `body(thread, samples)` on `threads` threads and gathers their samples.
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

void warm_start_path(const fs::path& executable, const fs::path& home)
{
    // Billing read and key known: every start is served from memory.
    provider_auth::ProviderAuthState state;
    {
        std::lock_guard lock(state.billing_cache_mutex);
        state.billing_cache
            = provider_auth::BillingFile { provider_auth::BillingChoice::subscription, provider_auth::BillingChoice::apiKey };
    }
    {
        auto slot = state.key_slot(provider_auth::AuthProvider::anthropic);
        std::lock_guard lock(slot->mutex);
        slot->known = provider_auth::ProviderKeySlot::Known::Key;
        slot->key = SecretText(std::string(anthropic_key));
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
                    auto building = billed_claude_command(state, executable, home);
                    auto billed = co_await std::move(building);
                    if (!billed || !billed->api_key_set)
                        std::abort();
                    samples.push_back(micros(Clock::now() - began));
                }
            },
            boost::asio::detached);
        context.run();
    });

    // The floor: the same command under a reader lock, billing and key from plain fields.
    std::shared_mutex mutex;
    provider_auth::BillingFile billing { provider_auth::BillingChoice::subscription,
        provider_auth::BillingChoice::apiKey };
    std::string key = anthropic_key;
    auto bare = on_threads([&](std::vector<double>& samples) {
        for (int i = 0; i < starts_per_thread; ++i) {
            auto began = Clock::now();
            std::shared_lock lock(mutex);
            if (billing.claude != provider_auth::BillingChoice::apiKey)
                std::abort();
            auto command = subscription_only_command(executable, home);
            command.env("ANTHROPIC_API_KEY", key);
            samples.push_back(micros(Clock::now() - began));
        }
    });

    // The same two paths without building the command: what the guard and the credential
    // cost on their own.
    auto guard_only = on_threads([&](std::vector<double>& samples) {
        boost::asio::io_context context;
        boost::asio::co_spawn(
            context,
            [&]() -> boost::asio::awaitable<void> {
                for (int i = 0; i < starts_per_thread; ++i) {
                    auto began = Clock::now();
                    auto use = provider_auth::begin_use(state, provider_auth::AuthProvider::anthropic);
                    if (!use)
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
    auto lock_only = on_threads([&](std::vector<double>& samples) {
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
    std::printf("warm Claude start (begin_use to billed_claude_command), %d threads x %d:\n", threads, starts_per_thread);
    std::printf("  guarded: p50 %.2f us, p99 %.2f us\n", guarded_p50, guarded_p99);
    std::printf("  bare shared_mutex: p50 %.2f us, p99 %.2f us\n", bare_p50, bare_p99);
    std::printf("  ratio: p50 %.2fx, p99 %.2fx (goal at most 2x, p99 under 50 us)\n", guarded_p50 / bare_p50,
        guarded_p99 / bare_p99);
    std::printf("  without building the command: guard and credential p50 %.2f us, p99 %.2f us; bare lock and "
                "copy p50 %.2f us, p99 %.2f us\n",
        percentile(guard_only, 0.5), percentile(guard_only, 0.99), percentile(lock_only, 0.5),
        percentile(lock_only, 0.99));
}

std::size_t lines_of(const fs::path& file)
{
    std::ifstream in(file);
    std::size_t count = 0;
    for (std::string line; std::getline(in, line);)
        ++count;
    return count;
}

// The floor: one spawn of the fake's account status, its output read to the end.
double direct_status_ms(const fs::path& executable)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string program = executable.string();
    std::vector<std::string> words { program, "--setting-sources", "", "auth", "status" };
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    auto began = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buffer[4096];
    while (::read(out[0], buffer, sizeof buffer) > 0) {
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

// 50 checks started together on a fresh application state; the time until the last answered.
double status_burst_ms()
{
    SharedState app;
    register_initial_state(app);
    std::vector<std::future<bool>> callers;
    auto began = Clock::now();
    for (int i = 0; i < checks; ++i) {
        callers.push_back(boost::asio::co_spawn(
            AsyncRuntime::shared().executor(),
            [&app]() -> boost::asio::awaitable<bool> {
                auto checking = claude_auth_check(app);
                auto status = co_await std::move(checking);
                co_return !status.logged_in;
            },
            boost::asio::use_future));
    }
    for (auto& caller : callers) {
        if (!caller.get())
            std::abort();
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

void account_checks(const fs::path& fake, const fs::path& scratch)
{
    auto tools = scratch / "tools";
    fs::create_directories(tools);
    fs::create_directories(scratch / "home");
    auto claude = tools / "claude";
    fs::copy_file(fake, claude, fs::copy_options::overwrite_existing);
    std::ofstream(tools / "claude.version") << "2.1.0 (Claude Code)\n";
    ::setenv("TAVRIN_VAZI_CLAUDE_PATH", claude.c_str(), 1);
    ::setenv("HOME", (scratch / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);

    // Warm the executable lookup and the runtime's threads.
    direct_status_ms(claude);
    status_burst_ms();

    std::vector<double> direct, burst;
    double processes = 0;
    for (int round = 0; round < rounds; ++round) {
        direct.push_back(direct_status_ms(claude));
        fs::remove(tools / "claude.runs");
        burst.push_back(status_burst_ms());
        processes += static_cast<double>(lines_of(tools / "claude.runs"));
    }
    double floor = percentile(direct, 0.5), checked = percentile(burst, 0.5);
    std::printf("Claude account check, %d concurrent callers on a fake claude, %d rounds:\n", checks, rounds);
    std::printf("  one direct spawn: median %.2f ms\n", floor);
    std::printf("  %d checks: median %.2f ms (%.2fx), %.2f processes per burst (goal 1 process, at most 1.5x)\n",
        checks, checked, checked / floor, processes / rounds);
}

}

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: claude_start_bench FAKE_CLAUDE SCRATCH_FOLDER (bench/provider_auth/run.sh)\n");
        return 2;
    }
    fs::path fake = argv[1];
    fs::path scratch = argv[2];
    warm_start_path("/usr/bin/claude", scratch / "home");
    account_checks(fake, scratch);
    return 0;
}
