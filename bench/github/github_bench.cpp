// The GitHub commands beside the same GitHub CLI runs made by hand, against the stand-in of
// GitHub's API: the account status beside "gh --version" and "gh api user" one after the
// other; the pull-request list beside "gh pr list"; the view beside "gh api repos/O/R" and
// "gh pr view". With a second project (a large checkout whose origin is served over the fake
// ssh): the context beside its Git runs and "gh api repos/O/R"; creation with commit all of 10
// files beside add, commit, push, update-ref, two finds, create and read back; merge beside its
// gh runs. Each pair runs alternately in one process; prints medians and their ratio.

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
#include "git/github_pr/context.hpp"
#include "git/github_pr/creation.hpp"
#include "git/github_pr/merging.hpp"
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

/** One gh run to its end, as a terminal would make it; fails the benchmark unless it succeeds. Its output. */
boost::asio::awaitable<std::string> gh_by_hand(std::vector<std::string> arguments)
{
    process::Command command("/usr/bin/gh", std::move(arguments));
    command.env("GH_HOST", "github.com");
    auto running = process::run_capped(std::move(command), std::chrono::seconds(30), 1 << 24, 1 << 24);
    auto ran = co_await std::move(running);
    if (!ran || !ran->status.success())
        fail("gh by hand failed");
    co_return ran->standard_output;
}

/** One Git run in `folder` to its end; fails the benchmark unless it succeeds. Its output. */
std::string git_by_hand(const std::string& folder, std::vector<std::string> arguments)
{
    std::vector<std::string> all { "-C", folder };
    all.insert(all.end(), arguments.begin(), arguments.end());
    process::Command command("/usr/bin/git", std::move(all));
    auto ran = run(process::run_capped(std::move(command), std::chrono::seconds(120), 1 << 24, 1 << 24));
    if (!ran || !ran->status.success())
        fail("git by hand failed");
    auto out = ran->standard_output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

/** Ten new files in `folder`, named after `tag`. */
void ten_changes(const std::string& folder, const std::string& tag)
{
    for (int file = 0; file < 10; ++file) {
        auto path = fs::path(folder) / ("change-" + tag + "-" + std::to_string(file) + ".txt");
        std::FILE* out = std::fopen(path.c_str(), "w");
        std::fputs(tag.c_str(), out);
        std::fclose(out);
    }
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void compare(const char* name, int rounds, const std::function<void()>& ours, const std::function<void()>& by_hand,
    const std::function<void()>& between = [] {})
{
    std::vector<double> mine;
    std::vector<double> theirs;
    between();
    ours();
    between();
    by_hand();
    for (int round = 0; round < rounds; ++round) {
        between();
        auto start = Clock::now();
        ours();
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        between();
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
        std::fprintf(stderr, "usage: github_bench PROJECT_FOLDER [ROUNDS [LARGE_CHECKOUT]]\n"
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
    if (argc < 4)
        return 0;
    // The large checkout: on main, 150 changes, origin served over the fake ssh.
    std::string large = argv[3];
    compare("github_pr_context", rounds,
        [&] {
            auto context = run(github_pr::pull_request_context(large));
            if (!context)
                fail(context.error());
        },
        [&] {
            git_by_hand(large, { "symbolic-ref", "--short", "-q", "HEAD" });
            git_by_hand(large, { "rev-parse", "HEAD" });
            git_by_hand(large, { "remote" });
            git_by_hand(large, { "config", "--get", "remote.origin.url" });
            git_by_hand(large, { "remote", "get-url", "--push", "--all", "origin" });
            run(gh_by_hand({ "api", "--method", "GET", "--", "repos/octo/demo" }));
            git_by_hand(large, { "show-ref", "--verify", "--quiet", "refs/remotes/origin/main" });
            git_by_hand(large, { "rev-list", "--left-right", "--count", "HEAD...origin/main" });
            git_by_hand(large, { "status", "--porcelain", "--untracked-files=normal" });
            git_by_hand(large, { "status", "--porcelain=v1", "-z", "--untracked-files=normal" });
            git_by_hand(large, { "log", "--format=%s", "--max-count=100", "origin/main..HEAD" });
        });

    // Creation: each round on a new topic branch with ten new files; the pull requests it opens
    // are merged below.
    int branch_number = 0;
    std::vector<std::pair<std::uint64_t, std::string>> opened;
    auto topic = [&](const std::string& side) {
        git_by_hand(large, { "reset", "-q", "--hard" });
        git_by_hand(large, { "switch", "-q", "main" });
        auto name = "bench/" + side + "-" + std::to_string(++branch_number);
        git_by_hand(large, { "switch", "-q", "-c", name });
        ten_changes(large, side + std::to_string(branch_number));
        return name;
    };
    std::string branch;
    bool mine_next = true;
    compare("github_pr_create", rounds,
        [&] {
            github_pr::PrCreateRequest request { large, "octo/demo", branch, "main", "Bench change", "", false, std::string("Bench change"), true,
                git_by_hand(large, { "rev-parse", "HEAD" }) };
            auto created = run(github_pr::github_pr_create(std::move(request)));
            if (!created)
                fail(created.error());
            opened.emplace_back(created->pull.number, created->pull.head_oid);
        },
        [&] {
            git_by_hand(large, { "add", "-A" });
            git_by_hand(large, { "-c", "user.name=Bench", "-c", "user.email=bench@example.invalid", "commit", "-q", "-m", "Bench change" });
            auto head = git_by_hand(large, { "rev-parse", "HEAD" });
            git_by_hand(large, { "push", "-q", "--no-follow-tags", "--", "git@github.com:octo/demo.git", head + ":refs/heads/" + branch });
            git_by_hand(large, { "update-ref", "--no-deref", "refs/remotes/origin/" + branch, head, std::string(head.size(), '0') });
            for (int find = 0; find < 2; ++find)
                run(gh_by_hand({ "pr", "list", "--repo", "octo/demo", "--state", "open", "--head", branch, "--base", "main", "--limit", "20", "--json",
                    github_pr::pr_fields }));
            auto url = run(gh_by_hand({ "pr", "create", "--repo", "octo/demo", "--head", branch, "--base", "main", "--title", "Bench change", "--body", "" }));
            // The read back of what was created.
            run(gh_by_hand({ "pr", "view", "--repo", "octo/demo", "--json", github_pr::pr_fields, "--", url.substr(url.rfind('/') + 1, url.find_last_not_of("\r\n") - url.rfind('/')) }));
        },
        [&] {
            branch = topic(mine_next ? "ours" : "hand");
            mine_next = !mine_next;
        });

    // Merge: the pull requests opened above, in turn.
    std::size_t next = 0;
    auto take = [&] {
        if (next >= opened.size())
            fail("no pull request left to merge");
        return opened[next++];
    };
    compare("github_pr_merge", std::min<int>(rounds, static_cast<int>(opened.size()) / 2 - 1),
        [&] {
            auto [number, head] = take();
            auto merged = run(github_pr::github_pr_merge(large, "octo/demo", number, "squash", head, false));
            if (!merged)
                fail(merged.error());
        },
        [&] {
            auto [number, head] = take();
            run(gh_by_hand({ "api", "--method", "GET", "--", "repos/octo/demo" }));
            run(gh_by_hand({ "pr", "view", "--repo", "octo/demo", "--json", github_pr::pr_fields, "--", std::to_string(number) }));
            run(gh_by_hand({ "api", "--method", "GET", "--", "repos/octo/demo" }));
            run(gh_by_hand({ "pr", "merge", "--repo", "octo/demo", "--squash", "--match-head-commit", head, "--", std::to_string(number) }));
            run(gh_by_hand({ "pr", "view", "--repo", "octo/demo", "--json", github_pr::pr_fields, "--", std::to_string(number) }));
        });
    std::printf("processes per call, by hand: context 10 git + 1 gh; create 5 git + 4 gh; merge 5 gh\n");
    std::printf("processes per call, ours: create 14 git + 5 gh; merge 2 git + 4 gh\n");
    return 0;
}
