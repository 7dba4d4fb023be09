// The GitHub commands beside the same GitHub CLI runs made by hand, against the stand-in of
// GitHub's API: the account status beside "gh --version" and "gh api user" one after the
// other; the pull-request list beside "gh pr list"; the view beside "gh api repos/O/R" and
// "gh pr view". Each pair runs alternately in one process; prints medians and their ratio.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "base/async_runtime.hpp"
#include "base/process/child_process.hpp"
#include "git/github/cli.hpp"
#include "git/github/status.hpp"
#include "git/github_pr/pull_requests.hpp"

namespace {

using namespace tavrin_vazi_lib;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& text)
{
    std::fprintf(stderr, "github_bench: %s\n", text.c_str());
    std::exit(1);
}

template<typename T>
T run(boost::asio::awaitable<T> task)
{
    return boost::asio::co_spawn(AsyncRuntime::shared().executor(), std::move(task), boost::asio::use_future).get();
}

/** One gh run to its end, as a terminal would make it; fails the benchmark unless it succeeds. */
boost::asio::awaitable<void> gh_by_hand(std::vector<std::string> arguments)
{
    process::Command command("/usr/bin/gh", std::move(arguments));
    command.env("GH_HOST", "github.com");
    auto running = process::run_capped(std::move(command), std::chrono::seconds(30), 1 << 24, 1 << 24);
    auto ran = co_await std::move(running);
    if (!ran || !ran->status.success())
        fail("gh by hand failed");
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void compare(const char* name, int rounds, const std::function<void()>& ours, const std::function<void()>& by_hand)
{
    std::vector<double> mine;
    std::vector<double> theirs;
    ours();
    by_hand();
    for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        ours();
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        start = Clock::now();
        by_hand();
        theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    double a = median(mine);
    double b = median(theirs);
    std::printf("%-16s %8.1f ms   by hand %8.1f ms   ratio %.2f\n", name, a, b, a / b);
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: github_bench PROJECT_FOLDER [ROUNDS]\n"
                             "(HTTPS_PROXY, SSL_CERT_FILE and GH_CONFIG_DIR lead gh to the stand-in)\n");
        return 2;
    }
    std::string project = argv[1];
    int rounds = argc > 2 ? std::atoi(argv[2]) : 20;

    compare("github_status", rounds,
        [] {
            auto status = run(github::github_status());
            if (!status.authenticated)
                fail("not signed in: " + status.error.value_or(""));
        },
        [] {
            run(gh_by_hand({ "--version" }));
            run(gh_by_hand({ "api", "--hostname", "github.com", "--method", "GET", "user" }));
        });
    compare("github_pr_list", rounds,
        [&] {
            auto listed = run(github_pr::list_pull_requests(project, "octo/demo", std::nullopt, std::nullopt, std::nullopt));
            if (!listed)
                fail(listed.error());
        },
        [] {
            run(gh_by_hand({ "pr", "list", "--repo", "github.com/octo/demo", "--state", "open", "--limit", "30", "--json", github_pr::pr_list_fields }));
        });
    compare("github_pr_view", rounds,
        [] {
            auto gh = run(github::github_cli_path());
            if (!gh)
                fail(gh.error());
            auto viewed = run(github_pr::view_pull_request(*gh, "octo/demo", 1));
            if (!viewed)
                fail(viewed.error());
        },
        [] {
            run(gh_by_hand({ "api", "--method", "GET", "--", "repos/octo/demo" }));
            run(gh_by_hand({ "pr", "view", "--repo", "octo/demo", "--json", github_pr::pr_fields, "--", "1" }));
        });
    return 0;
}
