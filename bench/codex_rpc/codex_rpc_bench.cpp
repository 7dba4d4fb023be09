// The Codex pass-through's own cost next to what it wraps, against the fake codex.
//
// 1. codex_rpc of "model/list" (allow-list, delegation, validation, bridge checks, the RPC
//    guard, the runtime slot, preview clipping) beside send_request alone. Goal: under 20% more.
// 2. The checks of a "turn/start" with a workspaceWrite policy in a real repository with a
//    linked worktree, split: canonicalisation of cwd and roots, the shared Git folder read, the
//    "account/read" round trip of the provider check.
// 3. A "thread/list" result of 1,000 threads with 20 KiB previews: parse, clip and write beside
//    parse and write unclipped. Goal: within 1.2x.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/child_agent_state.hpp"
#include "base/async_runtime.hpp"
#include "git/project_git/git_read.hpp"
#include "provider_auth/billing.hpp"
#include "provider_auth/provider_auth_state.hpp"
#include "runtimes/codex/codex_param_checks.hpp"
#include "runtimes/codex/codex_previews.hpp"
#include "runtimes/codex/codex_rpc.hpp"
#include "runtimes/codex/codex_start.hpp"
#include "runtimes/common/runtime_state.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tavrin_vazi_lib;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

template<typename T>
T run(asio::awaitable<T> task)
{
    return asio::co_spawn(AsyncRuntime::shared().executor(), std::move(task), asio::use_future).get();
}

double micros_since(Clock::time_point start, std::size_t count)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / double(count);
}

void shell(const std::string& command)
{
    if (std::system(command.c_str()) != 0) {
        fmt::print(stderr, "failed: {}\n", command);
        std::exit(1);
    }
}

}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fmt::print(stderr, "usage: codex_rpc_bench SCRATCH ROUND_TRIPS\n");
        return 2;
    }
    fs::path scratch = fs::canonical(argv[1]);
    std::size_t round_trips = std::stoul(argv[2]);

    fs::create_directories(scratch / "bin");
    fs::copy_file(FAKE_CODEX, scratch / "bin" / "codex");
    std::ofstream(scratch / "scenario.jsonl") << R"({"on":"account/read","result":{"account":{"type":"chatgpt"}}})" << "\n";
    ::setenv("TAVRIN_VAZI_CODEX_PATH", (scratch / "bin" / "codex").c_str(), 1);
    ::setenv("FAKE_CODEX_SCENARIO", (scratch / "scenario.jsonl").c_str(), 1);
    ::unsetenv("FAKE_CODEX_LOG");
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    ::setenv("HOME", (scratch / "home").c_str(), 1);
    fs::create_directories(scratch / "home");

    RuntimeState state;
    auto host = std::make_shared<CodexStartHost>();
    host->application_version = "bench";
    host->events = [](std::string_view, json) {};
    state.codex_host = host;
    provider_auth::ProviderAuthState auth;
    run(provider_auth::write_billing(auth, provider_auth::AuthProvider::openai, provider_auth::BillingChoice::subscription));
    agents::ChildAgentState bridges;
    auto server = run(ensure_codex_runtime(state));
    if (!server) {
        fmt::print(stderr, "no server: {}\n", server.error());
        return 1;
    }

    // 1. Gates beside the bare transport.
    for (std::size_t i = 0; i < 200; ++i)
        run((*server)->send_request("model/list", json::object()));
    auto start = Clock::now();
    for (std::size_t i = 0; i < round_trips; ++i)
        run((*server)->send_request("model/list", json::object()));
    double bare = micros_since(start, round_trips);
    start = Clock::now();
    for (std::size_t i = 0; i < round_trips; ++i)
        run(codex_rpc(CodexRpcServices { state, auth, bridges }, "model/list", json::object()));
    double gated = micros_since(start, round_trips);
    fmt::print("model/list  send_request {:8.1f} us   codex_rpc {:8.1f} us   gates add {:+.1f}%\n", bare, gated,
        (gated / bare - 1) * 100);

    // 2. A workspaceWrite turn in a linked worktree of a real repository.
    fs::path repo = scratch / "repo";
    fs::path worktree = scratch / "linked";
    fs::create_directories(repo);
    shell(fmt::format("git -C '{}' init -q && git -C '{}' -c user.name=b -c user.email=b@b commit -q --allow-empty -m c "
                      "&& git -C '{}' worktree add -q '{}'",
        repo.string(), repo.string(), repo.string(), worktree.string()));
    json turn { { "threadId", "T" }, { "cwd", worktree.string() },
        { "sandboxPolicy",
            { { "type", "workspaceWrite" }, { "writableRoots", { worktree.string(), (worktree / ".").string() } } } } };
    std::size_t checks = std::max<std::size_t>(round_trips / 10, 100);
    start = Clock::now();
    for (std::size_t i = 0; i < checks; ++i) {
        json params = turn;
        validate_rpc_params_now("turn/start", params);
    }
    double canonical = micros_since(start, checks);
    std::size_t git_reads = std::max<std::size_t>(checks / 10, 20);
    start = Clock::now();
    for (std::size_t i = 0; i < git_reads; ++i)
        project_git::git_common_dir(worktree);
    double git_read = micros_since(start, git_reads);
    start = Clock::now();
    for (std::size_t i = 0; i < checks; ++i)
        run((*server)->send_request("account/read", json { { "refreshToken", false } }));
    double account = micros_since(start, checks);
    fmt::print("turn/start  canonicalisation {:8.1f} us   shared Git read {:8.1f} us   account/read {:8.1f} us\n",
        canonical, git_read, account);

    // 3. A long thread list.
    json list { { "data", json::array() } };
    std::string long_preview;
    while (long_preview.size() < 20 * 1024)
        long_preview += "A preview line with an emoji \U0001F44B\U0001F3FD and a flag \U0001F1F3\U0001F1F4. ";
    for (int i = 0; i < 1000; ++i)
        list["data"].push_back({ { "id", fmt::format("thread-{}", i) }, { "preview", long_preview },
            { "modelProvider", "openai" }, { "createdAt", 1700000000 + i } });
    std::string text = list.dump();
    const int rounds = 20;
    std::size_t sink = 0;
    start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        sink += json::parse(text).dump().size();
    double plain = micros_since(start, rounds) / 1000;
    start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        auto parsed = json::parse(text);
        bound_thread_previews("thread/list", parsed);
        sink += parsed.dump().size();
    }
    double clipped = micros_since(start, rounds) / 1000;
    fmt::print("thread/list 1000 x 20 KiB  parse+write {:8.2f} ms   parse+clip+write {:8.2f} ms   ratio {:.2f}x ({})\n",
        plain, clipped, clipped / plain, sink > 0 ? "ok" : "");
    return 0;
}
