// Pull-request mutations: the bounded gh runner (output cap, deadline, cancellation, a child left
// holding the output), the mutation guard and its lock table, the context of a checkout and the
// topic branch, through real Git, real gh and the stand-in of GitHub's API.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async_runtime.hpp"
#include "git/github/cli.hpp"
#include "git/github_pr/context.hpp"
#include "git/github_pr/mutation.hpp"
#include "github_fixture.hpp"
#include "support/async_support.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin_vazi_lib;
using namespace tavrin_vazi_lib::github_pr;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

class BoundedCommandTest : public ::testing::Test {
protected:
    /// A prepared command running `body` as the GitHub tool would be run.
    process::Command script(const std::string& body)
    {
        auto path = folder.path() / ("gh-" + std::to_string(++count));
        tavrin_test::write_file(path, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
        return github::github_command(path);
    }
    std::expected<std::string, std::string> run(const std::string& body, std::chrono::nanoseconds deadline = std::chrono::seconds(20))
    {
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        return bounded_command_job(script(body), deadline, cancelled, "GitHub pull request merge");
    }
    /// Whether the process whose id the file holds still runs (a zombie left for init to reap
    /// does not count); waits a little for a killed one to go.
    static bool alive(const fs::path& pid_file)
    {
        std::ifstream in(pid_file);
        int pid = 0;
        in >> pid;
        if (pid <= 0)
            return false;
        for (int tries = 0; tries < 100; ++tries) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            if (!std::getline(stat, line))
                return false;
            auto state = line.substr(line.rfind(')') + 2, 1);
            if (state == "Z" || state == "X")
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    tavrin_test::TempDir folder;
    int count = 0;
};

TEST_F(BoundedCommandTest, answers_output_errors_and_the_cap)
{
    EXPECT_EQ(run("printf 'https://github.com/octo/demo/pull/7\\n'"), std::string("https://github.com/octo/demo/pull/7\n"));
    auto exact = run("head -c 1048576 /dev/zero");
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->size(), 1048576u);
    const std::pair<std::string, std::string> refusals[] {
        { "head -c 1048577 /dev/zero", "GitHub pull request merge produced too much output. Refresh before retrying." },
        // The cap wins over a failed exit, and counts standard error as well.
        { "head -c 1048577 /dev/zero >&2; exit 1", "GitHub pull request merge produced too much output. Refresh before retrying." },
        { "echo '  not mergeable  ' >&2; exit 1", "not mergeable" },
        { "echo '   ' >&2; exit 3", "GitHub pull request merge failed." },
        { "kill -9 $$", "GitHub pull request merge failed." },
    };
    for (const auto& [body, sentence] : refusals)
        EXPECT_EQ(run(body), std::unexpected(sentence)) << body;
    auto missing = bounded_command_job(github::github_command(folder.path() / "absent"), std::chrono::seconds(5),
        std::make_shared<std::atomic<bool>>(false), "GitHub draft update");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Could not run GitHub draft update: Could not start command: ")) << missing.error();
}

TEST_F(BoundedCommandTest, a_child_left_holding_the_output_is_stopped_at_the_deadline)
{
    auto pid = folder.path() / "child.pid";
    auto started = Clock::now();
    auto answer = run("sleep 30 & echo $! > '" + pid.string() + "'; exit 0", std::chrono::milliseconds(800));
    EXPECT_EQ(answer, std::unexpected(std::string("GitHub pull request merge timed out. Refresh before retrying.")));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(alive(pid));
}

TEST_F(BoundedCommandTest, cancellation_before_the_start_and_during_the_run)
{
    auto marker = folder.path() / "ran";
    auto cancelled = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(bounded_command_job(script("touch '" + marker.string() + "'"), std::chrono::seconds(5), cancelled, "GitHub pull request creation"),
        std::unexpected(std::string("GitHub pull request creation was cancelled. Refresh before retrying.")));
    EXPECT_FALSE(fs::exists(marker));

    auto pid = folder.path() / "hang.pid";
    cancelled->store(false);
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelled->store(true);
    });
    auto started = Clock::now();
    auto answer = bounded_command_job(script("echo $$ > '" + pid.string() + "'; exec sleep 30"), std::chrono::seconds(60), cancelled,
        "GitHub pull request creation");
    stopper.join();
    EXPECT_EQ(answer, std::unexpected(std::string("GitHub pull request creation was cancelled. Refresh before retrying.")));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
    EXPECT_FALSE(alive(pid));
}

TEST_F(BoundedCommandTest, the_guard_is_held_until_the_run_has_ended)
{
    auto acquiring = acquire_mutation_guard(std::nullopt, "octo/guarded");
    auto guard = tavrin_test::run_task(std::move(acquiring));
    ASSERT_TRUE(guard);
    auto running = boost::asio::co_spawn(AsyncRuntime::shared().executor(),
        run_bounded_command(script("exec sleep 30"), std::chrono::milliseconds(700), *guard, "GitHub pull request merge"), boost::asio::use_future);
    // The command lets go of its own share; the run's share still holds the lock.
    guard = std::unexpected(std::string());
    auto started = Clock::now();
    auto next = tavrin_test::run_task(acquire_mutation_guard(std::nullopt, "Octo/Guarded"));
    ASSERT_TRUE(next);
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_EQ(running.get(), std::unexpected(std::string("GitHub pull request merge timed out. Refresh before retrying.")));
}

TEST(MutationLock, keys_fold_ascii_case_only_and_waiters_are_served_in_order)
{
    EXPECT_EQ(mutation_lock("Octo/Demo"), mutation_lock("octo/demo"));
    EXPECT_NE(mutation_lock("octo/demo"), mutation_lock("octo/demo2"));
    // "É" and "é" are different keys: only A to Z fold.
    EXPECT_NE(mutation_lock("octo/\xc3\x89"), mutation_lock("octo/\xc3\xa9"));

    auto first = tavrin_test::run_task(acquire_mutation_guard(std::nullopt, "octo/order"));
    ASSERT_TRUE(first);
    std::mutex mutex;
    std::vector<int> served;
    std::vector<std::future<void>> waiters;
    for (int number = 1; number <= 3; ++number) {
        waiters.push_back(boost::asio::co_spawn(AsyncRuntime::shared().executor(),
            [&, number]() -> boost::asio::awaitable<void> {
                auto guard = co_await acquire_mutation_guard(std::nullopt, number == 2 ? "OCTO/ORDER" : "octo/order");
                std::lock_guard lock(mutex);
                served.push_back(number);
            },
            boost::asio::use_future));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(served.empty());
    first = std::unexpected(std::string());
    for (auto& waiter : waiters)
        waiter.get();
    EXPECT_EQ(served, (std::vector<int> { 1, 2, 3 }));
}

class PullRequestContextTest : public tavrin_test::GitHubFixture {
protected:
    void SetUp() override
    {
        GitHubFixture::SetUp();
        sign_in();
        commit_named("README.md", "demo\n");
        set_origin("git@github.com:octo/demo.git");
        git_raw({ "update-ref", "refs/remotes/origin/main", "HEAD" });
    }
    nlohmann::ordered_json context(const std::string& folder = {}) { return call("github_pr_context", { { "cwd", folder.empty() ? cwd() : folder } }); }
    nlohmann::ordered_json branch(const std::string& name, const std::string& expected, const std::string& folder = {})
    {
        return call("github_pr_branch", { { "cwd", folder.empty() ? cwd() : folder }, { "name", name }, { "expectedHeadOid", expected } });
    }
};

TEST_F(PullRequestContextTest, a_topic_branch_with_commits_and_changes)
{
    git_raw({ "switch", "-q", "-c", "feature/login" });
    commit_named("a.txt", "a\n", "First step");
    commit_named("b.txt", "b\n", "Second step");
    in_repository("git mv a.txt renamed.txt");
    write("new.txt", "new\n");
    auto answer = context();
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer.dump(), R"({"repository":"octo/demo","branch":"feature/login","defaultBranch":"main","headOid":")" + head()
            + R"(","dirty":true,"ahead":2,"behind":0,"pushRemote":"origin","permission":"admin","mergeMethods":["squash","rebase"],)"
              R"("changedFiles":["renamed.txt","new.txt"],"changedFileCount":2,"commits":["Second step","First step"]})");
    EXPECT_EQ(operations(), (std::vector<std::string> { "GET /repos/octo/demo" }));
}

TEST_F(PullRequestContextTest, many_changes_and_commits_are_cut_to_a_hundred)
{
    import_commits(250, "refs/heads/main");
    for (int number = 0; number < 150; ++number)
        write("many/file-" + std::to_string(1000 + number) + ".txt", "x\n");
    in_repository("git add many");
    auto answer = context();
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["ahead"], 250);
    EXPECT_EQ(answer["commits"].size(), 100u);
    EXPECT_EQ(answer["commits"][0], "commit 250");
    EXPECT_EQ(answer["changedFiles"].size(), 100u);
    EXPECT_EQ(answer["changedFileCount"], 150);
    EXPECT_EQ(answer["changedFiles"][0], "many/file-1000.txt");
    // The default branch itself: only what is not on the remote-tracking copy.
    EXPECT_EQ(answer["branch"], "main");
}

TEST_F(PullRequestContextTest, refusals_in_order)
{
    git_raw({ "update-ref", "-d", "refs/remotes/origin/main" });
    EXPECT_EQ(context(), "The local Git data does not include origin/main. Fetch from origin, then refresh pull request context.");
    // The default branch comes from GitHub; every later refusal comes before GitHub is asked.
    EXPECT_EQ(operations(), (std::vector<std::string> { "GET /repos/octo/demo" }));
    git_raw({ "remote", "set-url", "--push", "origin", "git@github.com:mona/demo.git" });
    EXPECT_EQ(context(), "No Git remote points to octo/demo. Creating pull requests from a fork is not supported yet.");
    git_raw({ "remote", "set-url", "origin", "https://gitlab.example.invalid/octo/demo.git" });
    EXPECT_EQ(context(), "The origin remote is not a GitHub repository.");
    git_raw({ "remote", "remove", "origin" });
    EXPECT_EQ(context(), "This repository has no origin remote.");
    git_raw({ "checkout", "-q", "--detach" });
    EXPECT_EQ(context(), "Pull requests cannot be created from a detached HEAD.");
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(PullRequestContextTest, creates_and_switches_to_a_topic_branch)
{
    auto at = head();
    EXPECT_EQ(branch("feature/login", at), nullptr);
    EXPECT_EQ(current_branch(), "feature/login");
    EXPECT_EQ(head(), at);
    git_raw({ "switch", "-q", "main" });
    git_raw({ "update-ref", "refs/remotes/origin/only-remote", "HEAD" });
    std::string upper = at;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    fs::create_directories(repository() / "sub");
    const std::pair<json, std::string> refusals[] {
        { branch("bad..name", at), "New branch is not a valid Git branch name." },
        { branch(std::string(256, 'a'), at), "New branch is not a valid Git branch name." },
        { branch("next", at.substr(0, 39)), "Expected HEAD must be a full 40-character Git commit ID." },
        { branch("next", std::string(40, 'g')), "Expected HEAD must be a full 40-character Git commit ID." },
        { branch("next", std::string(40, 'a')), "HEAD changed since the branch action was opened. Refresh and try again." },
        { branch("next", upper), "HEAD changed since the branch action was opened. Refresh and try again." },
        { branch("feature/login", at), "A local branch named feature/login already exists." },
        { branch("next", at, (repository() / "sub").string()),
            "Open the Git repository root before creating a branch or pull request. This project folder belongs to an enclosing repository." },
    };
    for (const auto& [answer, sentence] : refusals)
        EXPECT_EQ(answer, sentence);
    EXPECT_EQ(current_branch(), "main");
    // A name known only as a remote-tracking branch is free locally.
    EXPECT_EQ(branch("only-remote", at), nullptr);
    EXPECT_EQ(current_branch(), "only-remote");
    git_raw({ "remote", "set-url", "origin", "https://gitlab.example.invalid/octo/demo.git" });
    EXPECT_EQ(branch("other", at), "The origin remote is not a GitHub repository.");
    git_raw({ "remote", "remove", "origin" });
    EXPECT_EQ(branch("other", at), "This repository has no origin remote.");
    EXPECT_TRUE(requests().empty());
}

}
