// Pull-request mutations: the bounded gh runner (output cap, deadline, cancellation, a child left
// holding the output), the mutation guard and its lock table, the context of a checkout and the
// topic branch, through real Git, real gh and the stand-in of GitHub's API.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/async_runtime.hpp"
#include "git/git_workspace/repository_lock.hpp"
#include "git/github/cli.hpp"
#include "git/github_pr/branch_checks.hpp"
#include "git/github_pr/context.hpp"
#include "git/github_pr/creation.hpp"
#include "git/github_pr/merging.hpp"
#include "git/github_pr/mutation.hpp"
#include "git/github_pr/publishing.hpp"
#include "git/project_git/git_read.hpp"
#include "github_fixture.hpp"
#include "support/async_support.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin_vazi_lib;
using namespace tavrin_vazi_lib::github_pr;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Runs small shell scripts in place of gh through bounded_command_job and run_bounded_command. No
// network, account or repository is involved, so each test sees just the runner's own rules on
// output size, time and cancellation.
class BoundedCommandTest : public ::testing::Test {
protected:
    /// A prepared command running `body` as the GitHub tool would be run.
    process::Command script(const std::string& body)
    {
        // The counter gives each script of a test its own file (gh-1, gh-2 and so on), so
        // preparing a second command cannot overwrite a script that an earlier one may still be
        // running.
        auto path = folder.path() / ("gh-" + std::to_string(++count));
        tavrin_test::write_file(path, "#!/bin/sh\n" + body + "\n");
        // Replacing the permissions with owner_all sets the execute bit, which a newly written
        // file lacks; without it the script could not be started at all.
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
        return github::github_command(path);
    }
    // Runs the script to its end with a cancellation flag that is never set, so a refusal can come
    // from the output cap, the deadline or the script itself, but not from cancellation. The
    // default of 20 seconds leaves room for a slow machine.
    std::expected<std::string, std::string> run(const std::string& body, std::chrono::nanoseconds deadline = std::chrono::seconds(20))
    {
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        return bounded_command_job(script(body), deadline, cancelled, "GitHub pull request merge");
    }
    /// Whether the process whose id the file holds still runs (a zombie left for init to reap
    /// does not count); waits a little for a killed one to go.
    static bool alive(const fs::path& pid_file)
    {
        // A file that is missing or holds no number leaves pid at 0 or below, and that counts as
        // not running.
        std::ifstream in(pid_file);
        int pid = 0;
        in >> pid;
        if (pid <= 0)
            return false;
        // Up to 100 looks with 20 ms between them give a killed process about 2 seconds to
        // disappear before it is reported as still running.
        for (int tries = 0; tries < 100; ++tries) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            // An entry in /proc that can no longer be read means the process is gone and has been
            // reaped.
            if (!std::getline(stat, line))
                return false;
            // The command name stands in parentheses in the stat line and may itself contain
            // spaces or a closing parenthesis, so the search starts from the last one. For "4321
            // (sleep) S 1", two characters past ')' is "S", the state letter.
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
    // Standard output comes back byte for byte, with its final newline; trimming applies to the
    // error text, as the "not mergeable" case below shows.
    EXPECT_EQ(run("printf 'https://github.com/octo/demo/pull/7\\n'"), std::string("https://github.com/octo/demo/pull/7\n"));
    // The cap is inclusive: 1048576 bytes (1 MiB) are returned whole, while the first refusal
    // below sends one byte more and gets no output at all.
    auto exact = run("head -c 1048576 /dev/zero");
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(exact->size(), 1048576u);
    // With output inside the cap, a failed run answers its trimmed standard error. If that is
    // blank, or the script died from a signal without writing anything, the label passed by the
    // caller forms the sentence, as in "GitHub pull request merge failed."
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
    // A program that cannot be started has its own sentence, built from the label. Just the
    // beginning is compared, because the reason that follows comes from the system.
    auto missing = bounded_command_job(github::github_command(folder.path() / "absent"), std::chrono::seconds(5),
        std::make_shared<std::atomic<bool>>(false), "GitHub draft update");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Could not run GitHub draft update: Could not start command: ")) << missing.error();
}

TEST_F(BoundedCommandTest, a_child_left_holding_the_output_is_stopped_at_the_deadline)
{
    auto pid = folder.path() / "child.pid";
    auto started = Clock::now();
    // The shell exits with 0 at once, but the background sleep inherited its standard output, so
    // the end of the output does not arrive for 30 seconds. The 800 ms deadline has to end the
    // wait although the direct child has already succeeded.
    auto answer = run("sleep 30 & echo $! > '" + pid.string() + "'; exit 0", std::chrono::milliseconds(800));
    EXPECT_EQ(answer, std::unexpected(std::string("GitHub pull request merge timed out. Refresh before retrying.")));
    // Far below the 30 seconds of the sleep, so a runner that waited for the output to close would
    // fail here.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    // The process checked here is a grandchild of the runner, so stopping just the shell it
    // started would not be enough.
    EXPECT_FALSE(alive(pid));
}

TEST_F(BoundedCommandTest, cancellation_before_the_start_and_during_the_run)
{
    auto marker = folder.path() / "ran";
    auto cancelled = std::make_shared<std::atomic<bool>>(true);
    // The flag is already true when the job begins, so the script must not start. The absent
    // marker file proves that; the sentence alone would not.
    EXPECT_EQ(bounded_command_job(script("touch '" + marker.string() + "'"), std::chrono::seconds(5), cancelled, "GitHub pull request creation"),
        std::unexpected(std::string("GitHub pull request creation was cancelled. Refresh before retrying.")));
    EXPECT_FALSE(fs::exists(marker));

    auto pid = folder.path() / "hang.pid";
    // The same flag is cleared and used again, otherwise the second run would also be refused
    // before its start.
    cancelled->store(false);
    // The job blocks the calling thread, so a second thread has to raise the flag 300 ms into the
    // run.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelled->store(true);
    });
    auto started = Clock::now();
    // exec replaces the shell and keeps its process id, so the file written just before names the
    // sleep itself. The deadline of 60 seconds is too far away to be what ends this run.
    auto answer = bounded_command_job(script("echo $$ > '" + pid.string() + "'; exec sleep 30"), std::chrono::seconds(60), cancelled,
        "GitHub pull request creation");
    // The thread uses locals of this test by reference and must have ended before they go out of
    // scope; destroying a thread that is still joinable would also end the whole program.
    stopper.join();
    EXPECT_EQ(answer, std::unexpected(std::string("GitHub pull request creation was cancelled. Refresh before retrying.")));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
    EXPECT_FALSE(alive(pid));
}

TEST_F(BoundedCommandTest, the_guard_is_held_until_the_run_has_ended)
{
    // Acquires the lock for one repository name, with no value for the first argument, and runs
    // the coroutine to its end on the calling thread's behalf.
    auto acquiring = acquire_mutation_guard(std::nullopt, "octo/guarded");
    auto guard = tavrin_test::run_task(std::move(acquiring));
    ASSERT_TRUE(guard);
    // Starts the run on the shared runtime and returns at once with a future. The guard is handed
    // over as well, so the run can keep the lock while this test goes on.
    auto running = boost::asio::co_spawn(AsyncRuntime::shared().executor(),
        run_bounded_command(script("exec sleep 30"), std::chrono::milliseconds(700), *guard, "GitHub pull request merge"), boost::asio::use_future);
    // The command lets go of its own share; the run's share still holds the lock.
    guard = std::unexpected(std::string());
    // Asks for the same repository in another letter case. The answer cannot come before the 700
    // ms run lets go; asking for at least 500 ms allows for the time that passed between starting
    // the run and reading the clock.
    auto started = Clock::now();
    auto next = tavrin_test::run_task(acquire_mutation_guard(std::nullopt, "Octo/Guarded"));
    ASSERT_TRUE(next);
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(500));
    // The run ended through its deadline, so the lock was released by a timeout and not by a
    // normal exit.
    EXPECT_EQ(running.get(), std::unexpected(std::string("GitHub pull request merge timed out. Refresh before retrying.")));
}

TEST(MutationLock, keys_fold_ascii_case_only_and_waiters_are_served_in_order)
{
    // Comparing the returned locks shows whether two names share one: a difference in ASCII case
    // does not separate them, while a longer name does.
    EXPECT_EQ(mutation_lock("Octo/Demo"), mutation_lock("octo/demo"));
    EXPECT_NE(mutation_lock("octo/demo"), mutation_lock("octo/demo2"));
    // "É" and "é" are different keys: only A to Z fold.
    EXPECT_NE(mutation_lock("octo/\xc3\x89"), mutation_lock("octo/\xc3\xa9"));

    // Holding the lock first forces the three waiters below to queue, so the order in which they
    // are served can be seen.
    auto first = tavrin_test::run_task(acquire_mutation_guard(std::nullopt, "octo/order"));
    ASSERT_TRUE(first);
    std::mutex mutex;
    std::vector<int> served;
    std::vector<std::future<void>> waiters;
    for (int number = 1; number <= 3; ++number) {
        // The number is captured by value because the loop changes it while the coroutines wait.
        // The other locals are captured by reference and stay valid, since every future is waited
        // for before the test ends.
        waiters.push_back(boost::asio::co_spawn(AsyncRuntime::shared().executor(),
            [&, number]() -> boost::asio::awaitable<void> {
                // The second waiter spells the name in capitals, so the queue is shown to belong
                // to the folded key and not to one spelling.
                auto guard = co_await acquire_mutation_guard(std::nullopt, number == 2 ? "OCTO/ORDER" : "octo/order");
                // The list is changed under its own mutex, and while the repository guard is still
                // held. Locals are destroyed in reverse order, so a number is recorded before the
                // next waiter can be let in.
                std::lock_guard lock(mutex);
                served.push_back(number);
            },
            boost::asio::use_future));
        // The pause lets each waiter reach the queue before the next one is started; without it
        // the order of arrival, and so the expected 1, 2, 3, would be left to the scheduler.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(served.empty());
    // Overwriting the first guard releases it. From there each waiter passes the lock on when its
    // coroutine finishes.
    first = std::unexpected(std::string());
    for (auto& waiter : waiters)
        waiter.get();
    EXPECT_EQ(served, (std::vector<int> { 1, 2, 3 }));
}

// A repository with one commit whose origin names octo/demo over ssh. Nothing is fetched or pushed
// here: the tests shape refs and remotes by hand and read the answers of the context and branch
// commands.
class PullRequestContextTest : public tavrin_test::GitHubFixture {
protected:
    void SetUp() override
    {
        GitHubFixture::SetUp();
        sign_in();
        commit_named("README.md", "demo\n");
        set_origin("git@github.com:octo/demo.git");
        // Writes the remote-tracking ref directly, standing in for a fetch, so that ahead and
        // behind have something to be counted against. The refusal test deletes it to provoke the
        // missing-data sentence.
        git_raw({ "update-ref", "refs/remotes/origin/main", "HEAD" });
    }
    nlohmann::ordered_json context(const std::string& folder = {}) { return call("github_pr_context", { { "cwd", folder.empty() ? cwd() : folder } }); }
    // Calls the branch command. Success is answered as JSON null, a refusal as its sentence, which
    // is why the tests compare with nullptr or with text.
    nlohmann::ordered_json branch(const std::string& name, const std::string& expected, const std::string& folder = {})
    {
        return call("github_pr_branch", { { "cwd", folder.empty() ? cwd() : folder }, { "name", name }, { "expectedHeadOid", expected } });
    }
};

// In the shell, ${NAME-unset} gives "unset" just for a variable that does not exist, and nothing
// for one set to empty text. The push result "0|Never|" therefore shows GIT_ASKPASS present but
// empty, which "unset" at the same place would contradict.
TEST_F(PullRequestContextTest, only_a_push_runs_with_credential_prompts_off)
{
    // A git in front of the real one that prints the three variables as it sees them.
    tavrin_test::write_file(fake_bin() / "git",
        "#!/bin/sh\nprintf '%s|%s|%s' \"${GIT_TERMINAL_PROMPT-unset}\" \"${GCM_INTERACTIVE-unset}\" \"${GIT_ASKPASS-unset}\"\n");
    fs::permissions(fake_bin() / "git", fs::perms::owner_all, fs::perm_options::replace);
    // The folder with the script comes before the system folders, so a lookup of git finds the
    // script first, while the shell still finds its usual tools.
    env().set("PATH", fake_bin().string() + ":/usr/bin:/bin");
    EXPECT_EQ(mutation_git(repository(), { "push", "origin", "main" }, std::chrono::seconds(10), "Git push"), std::string("0|Never|"));
    EXPECT_EQ(mutation_git(repository(), { "switch", "-c", "name" }, std::chrono::seconds(10), "Git branch creation"), std::string("unset|unset|unset"));
    // PATH keeps pointing at this folder first, so the script has to go before anything later in
    // the test needs the real Git.
    fs::remove(fake_bin() / "git");
}

TEST_F(PullRequestContextTest, the_tracking_refs_a_fetch_mapping_gives)
{
    git_raw({ "update-ref", "refs/remotes/origin/feature/login", "HEAD" });
    // The commit the existing tracking ref holds. It is expected back as the previous value, while
    // a ref that does not exist yet is expected to have none.
    auto at = head();
    using Refs = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // Turns one fetch mapping into either the refs it would update or the refusal, so both kinds
    // of result fit in one table.
    auto refs = [&](std::vector<std::string> mapping) -> std::variant<Refs, std::string> {
        PrPushBinding binding { "origin", "git@github.com:octo/demo.git", "git@github.com:octo/demo.git", std::move(mapping) };
        auto listed = pr_tracking_refs(repository(), binding, "feature/login");
        if (!listed)
            return listed.error();
        Refs found;
        for (const auto& entry : *listed)
            found.emplace_back(entry.reference, entry.previous);
        return found;
    };
    const std::string unsafe = "The remote fetch mapping cannot be safely recorded. Refresh and inspect it before creating the pull request.";
    const std::pair<std::vector<std::string>, std::variant<Refs, std::string>> cases[] {
        { { "+refs/heads/*:refs/remotes/origin/*" }, Refs { { "refs/remotes/origin/feature/login", at } } },
        { { "refs/heads/feature/*:refs/remotes/mirror/*" }, Refs { { "refs/remotes/mirror/login", std::nullopt } } },
        { {}, Refs {} },
        { { "+refs/heads/*:refs/remotes/origin/*", "^refs/heads/feature/*" }, Refs {} },
        { { "refs/heads/feature/login" }, Refs {} },
        { { "+refs/heads/*:refs/remotes/origin/*", "refs/heads/feature/login:refs/remotes/origin/feature/login" },
            Refs { { "refs/remotes/origin/feature/login", at } } },
        { { "refs/heads/*:refs/remotes/origin/fixed" }, unsafe },
        { { "refs/heads/feature/login:refs/remotes/*/x" }, unsafe },
        { { "refs/heads/feature/login:refs/heads/mirror" },
            "The remote fetch mapping targets a local branch. That branch was not rewritten; inspect its mapping before creating the pull request." },
        { { "refs/heads/*/*:refs/remotes/origin/*" }, Refs {} },
    };
    for (const auto& [mapping, expected] : cases)
        EXPECT_EQ(refs(mapping), expected) << (mapping.empty() ? "(none)" : mapping.front());
    const std::variant<Refs, std::string> symbolic(
        std::string("The remote tracking mapping is symbolic. It was not rewritten; inspect it before creating the pull request."));
    // A symbolic ref is refused even when it points to a ref that exists, because writing through
    // it would move origin/main and not the ref that was named.
    git_raw({ "symbolic-ref", "refs/remotes/origin/feature/login", "refs/remotes/origin/main" });
    EXPECT_EQ(refs({ "+refs/heads/*:refs/remotes/origin/*" }), symbolic);
    // Pointing at a branch that does not exist, Git lists it only as a warning; still refused.
    git_raw({ "symbolic-ref", "refs/remotes/origin/feature/login", "refs/remotes/origin/gone" });
    EXPECT_EQ(refs({ "+refs/heads/*:refs/remotes/origin/*" }), symbolic);
}

TEST_F(PullRequestContextTest, reference_names_are_judged_as_git_judges_them)
{
    // The names sit in pairs around Git's limits: "refs/a.lock" beside "refs/a.lockx", "refs/a..b"
    // beside "refs/a.b", "@" beside "refs/@". Each special character has its own entry, so a
    // mismatch points to one rule.
    const std::string names[] { "refs/remotes/origin/feature/login", "refs/remotes/mirror/login", "refs/x", "refs/a..b", "refs/a.b", "refs/.a",
        "refs/a/.b", "refs/a.lock", "refs/a.lock/b", "refs/a.lockx", "refs/a/", "/refs/a", "refs//a", "refs/a.", "refs", "@", "refs/@",
        "refs/heads/@", "refs/a@{b", "refs/a@b", "refs/a{b", "refs/a b", "refs/a\tb", "refs/a~1", "refs/a^", "refs/a:b", "refs/a?",
        "refs/a*", "refs/a[b", "refs/a]b", "refs/a\\b", "refs/a\x7f", "refs/\xc3\xbc" "ber", "refs/-a", "refs/.", "refs/a/..", "a/b", "" };
    for (const auto& name : names) {
        // The installed Git is the judge: no expected results are written down, and the exit
        // status of check-ref-format has to agree with is_reference_name for each name.
        auto checked = project_git::run_git(repository(), { "check-ref-format", name });
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(is_reference_name(name), checked->status.success()) << name;
    }
}

TEST_F(PullRequestContextTest, push_urls_follow_git_rewrites)
{
    // The push URL is rewritten to another host: no remote points at the repository any more.
    git_raw({ "config", "url.git@elsewhere.invalid:.pushInsteadOf", "git@github.com:" });
    // pushInsteadOf leaves the fetch URL as it was, so the origin still reads from octo/demo but
    // would push to elsewhere.invalid. The refusal shows that the push address decides.
    EXPECT_EQ(remote_for_repository(repository(), "octo/demo"),
        std::unexpected(std::string("No Git remote points to octo/demo. Creating pull requests from a fork is not supported yet.")));
    git_raw({ "config", "--unset", "url.git@elsewhere.invalid:.pushInsteadOf" });
    EXPECT_EQ(remote_for_repository(repository(), "octo/demo"), std::string("origin"));
    // A push URL of another repository: refused as well.
    git_raw({ "config", "remote.origin.pushurl", "https://github.com/octo/other.git" });
    // The sentence repeats the repository in the caller's spelling, although the comparison with
    // the remotes ignores case, as other tests here rely on.
    EXPECT_EQ(remote_for_repository(repository(), "Octo/Demo"),
        std::unexpected(std::string("No Git remote points to Octo/Demo. Creating pull requests from a fork is not supported yet.")));
}

TEST_F(PullRequestContextTest, a_topic_branch_with_commits_and_changes)
{
    // The branch starts at the commit recorded as origin/main, so the two commits below make it
    // ahead by 2 and behind by 0.
    git_raw({ "switch", "-q", "-c", "feature/login" });
    commit_named("a.txt", "a\n", "First step");
    commit_named("b.txt", "b\n", "Second step");
    // A staged rename must be listed once, under its new name, and an untracked file must be
    // listed too; together they give a changedFileCount of 2.
    in_repository("git mv a.txt renamed.txt");
    write("new.txt", "new\n");
    auto answer = context();
    ASSERT_TRUE(answer.is_object()) << answer;
    // The whole text is compared, so the order of the keys counts as well. "merge" is missing from
    // mergeMethods because the fixture turns merge commits off, and the commits run from newest to
    // oldest.
    EXPECT_EQ(answer.dump(), R"({"repository":"octo/demo","branch":"feature/login","defaultBranch":"main","headOid":")" + head()
            + R"(","dirty":true,"ahead":2,"behind":0,"pushRemote":"origin","permission":"admin","mergeMethods":["squash","rebase"],)"
              R"("changedFiles":["renamed.txt","new.txt"],"changedFileCount":2,"commits":["Second step","First step"]})");
    // A single request is enough: the default branch, permission and merge methods come from
    // GitHub, and the rest is read from local Git.
    EXPECT_EQ(operations(), (std::vector<std::string> { "GET /repos/octo/demo" }));
}

TEST_F(PullRequestContextTest, many_changes_and_commits_are_cut_to_a_hundred)
{
    // Moves main 250 commits past the hand-written origin/main, well over the limit on listed
    // commits.
    import_commits(250, "refs/heads/main");
    // Starting at 1000 gives every name four digits, so sorting by text equals sorting by number
    // and file-1000 comes first. Plain 0 to 149 would place 10 before 2.
    for (int number = 0; number < 150; ++number)
        write("many/file-" + std::to_string(1000 + number) + ".txt", "x\n");
    // Git status by default shows a wholly untracked folder as one entry; staging makes each of
    // the 150 files an entry of its own.
    in_repository("git add many");
    auto answer = context();
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["ahead"], 250);
    // Just the lists are cut to 100 entries; ahead and changedFileCount keep the true totals of
    // 250 and 150.
    EXPECT_EQ(answer["commits"].size(), 100u);
    EXPECT_EQ(answer["commits"][0], "commit 250");
    EXPECT_EQ(answer["changedFiles"].size(), 100u);
    EXPECT_EQ(answer["changedFileCount"], 150);
    EXPECT_EQ(answer["changedFiles"][0], "many/file-1000.txt");
    // The default branch itself: only what is not on the remote-tracking copy.
    EXPECT_EQ(answer["branch"], "main");
}

// Each step adds a new reason to refuse and leaves the earlier ones in place, so the sentence that
// comes back shows which check runs first. From first to last the checks are: detached HEAD,
// missing origin, origin not on GitHub, no remote that pushes to the repository, and, after GitHub
// is asked, the missing origin/main.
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
    // Still the one request from the first refusal, so none of the later ones contacted GitHub.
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
    // The commit ID in capitals is well formed but is compared letter by letter with HEAD, so it
    // gets the "HEAD changed" sentence and not the one about its format.
    std::string upper = at;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    fs::create_directories(repository() / "sub");
    // The calls run while the table is being filled, from top to bottom, and the loop afterwards
    // just compares. Main must be the current branch before this point and must still be so after
    // it.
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
    // The branch command works from local Git alone: neither the successful calls nor the refusals
    // sent an API request.
    EXPECT_TRUE(requests().empty());
}

/// A clone of "octo/demo" whose origin is GitHub over ssh, served (through the fake ssh) by a bare
/// repository on disk that the stand-in reads its pull-request heads from.
class PullRequestMutationTest : public tavrin_test::GitHubFixture {
protected:
    fs::path served() const { return home().parent_path() / "served"; }
    // The path below the served folder mirrors the path in the origin URL, octo/demo.git, so the
    // fake ssh can find the repository on disk.
    fs::path origin() const { return served() / "octo" / "demo.git"; }
    // The base SetUp calls this before the bare repository exists. That works because just its
    // path goes into the fixtures; the folder is created and filled later in this class's SetUp.
    json fixtures() const override
    {
        auto value = tavrin_test::github_fixtures();
        value["repositories"]["octo/demo"]["origin"] = origin().string();
        value["repositories"]["octo/demo"]["pulls"].push_back(json::parse(R"({"number": 8, "title": "My draft", "state": "OPEN", "isDraft": true,
            "headRefName": "drafted", "baseRefName": "main", "author": "octocat", "headRefOid": "8888888888888888888888888888888888888888",
            "mergeable": "MERGEABLE", "mergeStateStatus": "DRAFT"})"));
        value["repositories"]["octo/demo"]["pulls"].push_back(json::parse(R"({"number": 6, "title": "Clashing change", "state": "OPEN",
            "headRefName": "clash", "baseRefName": "main", "author": "octocat", "headRefOid": "6666666666666666666666666666666666666666",
            "mergeable": "CONFLICTING", "mergeStateStatus": "DIRTY", "reviewDecision": "APPROVED"})"));
        // An account with triage but no push permission. Its three pull requests separate the
        // rules for marking ready: an own draft whose author is written "OctoCat", a draft by
        // someone else, and an own one that is no longer a draft.
        value["repositories"]["octo/triage"] = json::parse(R"({"default_branch": "main", "permissions": {"triage": true, "pull": true},
            "allow_squash_merge": true, "pulls": [
              {"number": 1, "title": "Own draft", "state": "OPEN", "isDraft": true, "headRefName": "a", "baseRefName": "main", "author": "OctoCat",
               "headRefOid": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "mergeable": "MERGEABLE"},
              {"number": 2, "title": "Their draft", "state": "OPEN", "isDraft": true, "headRefName": "b", "baseRefName": "main", "author": "mona",
               "headRefOid": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "mergeable": "MERGEABLE"},
              {"number": 3, "title": "Ready one", "state": "OPEN", "headRefName": "c", "baseRefName": "main", "author": "octocat",
               "headRefOid": "cccccccccccccccccccccccccccccccccccccccc", "mergeable": "MERGEABLE", "mergeStateStatus": "CLEAN"}]})");
        return value;
    }
    void SetUp() override
    {
        GitHubFixture::SetUp();
        sign_in();
        fs::create_directories(origin());
        shell("git init -q --bare -b main '" + origin().string() + "'");
        commit_named("README.md", "demo\n", "Start");
        set_origin("git@github.com:octo/demo.git");
        // The ssh command is set in the repository's configuration. Git would prefer
        // GIT_SSH_COMMAND from the environment, which the base fixture unsets, so this setting
        // takes effect.
        git_raw({ "config", "core.sshCommand", std::string(TAVRIN_FAKES_DIR) + "/fake_ssh " + served().string() });
        // The push gives the bare repository its main branch, and the fetch records
        // refs/remotes/origin/main, which counting new commits depends on.
        in_repository("git push -q origin main && git fetch -q origin");
    }
    // Runs Git on the bare repository itself. A failure answers empty text, so a missing branch
    // can be compared with "" like a value; trailing newlines are removed to let IDs be compared
    // directly.
    std::string in_origin(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> all { "--git-dir", origin().string() };
        all.insert(all.end(), arguments.begin(), arguments.end());
        auto ran = project_git::run_git(repository(), all);
        if (!ran || !ran->status.success())
            return "";
        auto out = ran->stdout;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }
    // Starts from a valid request and replaces the keys given in extra, so a test states just what
    // differs. The title has spaces around it on purpose, and HEAD is read at the moment of the
    // call, which makes the expected commit current unless a test overrides it.
    json create(json extra = json::object())
    {
        json arguments = { { "cwd", cwd() }, { "repository", "octo/demo" }, { "head", "feature/login" }, { "base", "main" }, { "title", "  Add login  " },
            { "body", "Signs users in." }, { "draft", false }, { "commitAll", true }, { "commitMessage", nullptr }, { "expectedHeadOid", head() } };
        arguments.update(extra);
        return call("github_pr_create", arguments);
    }
    /// The topic branch with one edit waiting to be committed.
    void edit_on_topic_branch()
    {
        git_raw({ "switch", "-q", "-c", "feature/login" });
        // One new file and one changed file: committing everything has to pick up both, or the
        // later check for an empty status fails.
        write("login.txt", "login\n");
        write("README.md", "demo with login\n");
    }
    // A squash merge without auto-merge unless extra says otherwise. The expected head is passed
    // in by the test, because it belongs to the pull request on GitHub and not to the local
    // checkout.
    json merge(std::uint64_t number, const std::string& expected, json extra = json::object())
    {
        json arguments = { { "cwd", cwd() }, { "repository", "octo/demo" }, { "number", number }, { "method", "squash" }, { "expectedHeadOid", expected }, { "auto", false } };
        arguments.update(extra);
        return call("github_pr_merge", arguments);
    }
    json ready(const std::string& repository, std::uint64_t number, const std::string& expected)
    {
        return call("github_pr_ready", { { "cwd", cwd() }, { "repository", repository }, { "number", number }, { "expectedHeadOid", expected } });
    }
    std::string tracking() { return git_line({ "rev-parse", "--verify", "--quiet", "refs/remotes/origin/feature/login" }); }
    std::size_t count(const std::string& operation)
    {
        auto all = operations();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), operation));
    }
};

TEST_F(PullRequestMutationTest, commit_all_push_and_create)
{
    edit_on_topic_branch();
    auto before = head();
    auto created = create({ { "commitMessage", "  Add login  " } });
    ASSERT_TRUE(created.is_object()) << created;
    EXPECT_EQ(created["creationOutcome"], "created");
    EXPECT_EQ(created["number"], 9);
    EXPECT_EQ(created["title"], "Add login");
    EXPECT_EQ(created["headRefName"], "feature/login");
    auto pushed = head();
    EXPECT_NE(pushed, before);
    EXPECT_EQ(created["headOid"], pushed);
    // The parent is the former HEAD, so exactly one commit was added. The next check shows its
    // message trimmed and the committer set by the program, not taken from the user's
    // configuration.
    EXPECT_EQ(git_line({ "rev-parse", "HEAD^" }), before);
    EXPECT_EQ(git_line({ "log", "-1", "--format=%s|%cn|%ce" }), "Add login|Tavrin Zedi|pull-requests@tavrin-zedi.invalid");
    EXPECT_EQ(git_line({ "status", "--porcelain" }), "");
    EXPECT_EQ(in_origin({ "rev-parse", "refs/heads/feature/login" }), pushed);
    EXPECT_EQ(tracking(), pushed);
    auto sent = requests();
    auto creation = std::find_if(sent.begin(), sent.end(), [](const json& request) { return request["operation"] == "PullRequestCreate"; });
    ASSERT_NE(creation, sent.end());
    EXPECT_EQ((*creation)["variables"]["input"]["title"], "Add login");
    EXPECT_EQ((*creation)["variables"]["input"]["draft"], false);

    // Again: the open pull request is found, and nothing is committed or pushed.
    write("more.txt", "more\n");
    // The request still asks for all changes to be committed, with a new file waiting. The file
    // stays untracked and HEAD stays put, so the open pull request is looked up before any commit
    // is made.
    auto again = create();
    ASSERT_TRUE(again.is_object()) << again;
    EXPECT_EQ(again["creationOutcome"], "existing");
    EXPECT_EQ(again["number"], 9);
    EXPECT_EQ(head(), pushed);
    EXPECT_EQ(git_line({ "status", "--porcelain" }), "?? more.txt");
    EXPECT_EQ(count("PullRequestCreate"), 1u);
}

TEST_F(PullRequestMutationTest, a_committed_branch_without_commit_all_and_a_draft)
{
    git_raw({ "switch", "-q", "-c", "feature/login" });
    commit_named("login.txt", "login\n", "Add login");
    // A message of blanks counts as no message. Real text without commitAll is refused, as the
    // next test shows.
    auto created = create({ { "commitAll", false }, { "commitMessage", "   " }, { "draft", true } });
    ASSERT_TRUE(created.is_object()) << created;
    EXPECT_EQ(created["isDraft"], true);
    EXPECT_EQ(git_line({ "log", "-1", "--format=%s" }), "Add login");
    EXPECT_EQ(in_origin({ "rev-parse", "refs/heads/feature/login" }), head());
}

TEST_F(PullRequestMutationTest, refusals_before_anything_changes)
{
    edit_on_topic_branch();
    auto at = head();
    // Each entry spoils one part of a valid request. The title limit is tested just past its end
    // with 257 letters, and the case without commitAll fails because the edits are there but no
    // commit is.
    const std::pair<json, std::string> cases[] {
        { { { "title", "   " } }, "Pull request title must be 1–256 characters." },
        { { { "title", std::string(257, 'x') } }, "Pull request title must be 1–256 characters." },
        { { { "commitAll", false }, { "commitMessage", "Add login" } }, "A commit message can only be used when commit all is selected." },
        { { { "commitAll", false } }, "There are no committed changes to include in this pull request. Commit changes explicitly or select Commit all changes." },
        { { { "expectedHeadOid", std::string(40, 'a') } },
            "HEAD changed since this pull request form was opened. Refresh and review the new commit before continuing." },
        { { { "head", "main" } }, "Head and base branches must be different." },
        { { { "head", "other" } }, "The current branch changed from other to feature/login. Refresh and try again." },
        { { { "repository", "octo" } }, "GitHub repository must be an owner/repository name." },
    };
    for (const auto& [extra, sentence] : cases)
        EXPECT_EQ(create(extra), sentence) << extra;
    // A title of 256 letters of two bytes each is 256 characters.
    std::string wide;
    // Builds 512 bytes that are 256 characters, so a limit counted in bytes would wrongly refuse
    // the title.
    for (int i = 0; i < 256; ++i)
        wide += "\xc3\xa9";
    EXPECT_EQ(checked_title(wide), wide);
    EXPECT_EQ(head(), at);
    EXPECT_EQ(in_origin({ "rev-parse", "--verify", "--quiet", "refs/heads/feature/login" }), "");
    EXPECT_EQ(count("PullRequestCreate"), 0u);

    git_raw({ "switch", "-q", "main" });
    // The base is "dev" so that the check for equal head and base passes and the one for the
    // default branch is reached.
    EXPECT_EQ(create({ { "head", "main" }, { "base", "dev" } }),
        "Create a topic branch before opening a pull request; the current branch is the repository default branch.");
}

// Creation runs in the order commit, push, tracking ref, GitHub, read back. Each case breaks one
// later step than the case before, and the answer must name what was already done, since none of
// it is undone.
TEST_F(PullRequestMutationTest, a_stop_part_way_says_what_was_done)
{
    struct Case {
        std::string name;
        std::function<void()> arrange;
        // Just the fixed beginning is compared; what follows the colon is the detail from Git,
        // GitHub or the failed read.
        std::string sentence_start;
        // These three say how far the work got: the branch on the origin at the new commit, the
        // tracking ref at the new commit, and a pull request made on GitHub.
        bool remote_branch;
        bool tracked;
        bool pull_request;
    };
    auto origin_hooks = origin() / "hooks";
    const Case cases[] {
        { "the origin refuses the push",
            [&] {
                // A pre-receive hook that exits with 1 makes Git refuse the entire push, so the
                // commit exists locally and nowhere else.
                fs::create_directories(origin_hooks);
                tavrin_test::write_file(origin_hooks / "pre-receive", "#!/bin/sh\necho 'refusing this push' >&2\nexit 1\n");
                fs::permissions(origin_hooks / "pre-receive", fs::perms::owner_all, fs::perm_options::replace);
            },
            "The commit was created locally, but the branch was not pushed: ", false, false, false },
        { "the tracking ref appears during the push",
            [&] {
                // The command creates the tracking ref at main's commit, after the ref was seen as
                // absent. It must not be overwritten, so it ends up different from the new HEAD
                // and tracked is false.
                tavrin_test::write_file(served() / "MOVE", "git -C '" + cwd() + "' update-ref refs/remotes/origin/feature/login refs/heads/main\n");
            },
            "The branch was pushed, but its local tracking could not be recorded: ", true, false, false },
        { "GitHub refuses the creation",
            [&] { tavrin_test::write_file(stand_in_folder() / "FAIL_CREATE", ""); },
            "The branch was pushed, but GitHub did not confirm pull request creation. Refresh before retrying: ", true, true, false },
        { "the new pull request cannot be read back",
            [&] { tavrin_test::write_file(stand_in_folder() / "FAIL_VIEW", ""); },
            "GitHub reported that the pull request was created at https://github.com/octo/demo/pull/9, but its details could not be refreshed: ", true, true,
            true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh topic branch.
        git_raw({ "switch", "-q", "-f", "main" });
        // The deletions may find nothing to delete, in the first round above all; "true" keeps the
        // chain from failing then. The tracking ref has to go too, or the next case would begin
        // with a ref from the previous one.
        in_repository("git clean -qfd && (git branch -q -D feature/login 2>/dev/null; true) && (git update-ref -d refs/remotes/origin/feature/login; true)");
        edit_on_topic_branch();
        auto before = head();
        c.arrange();
        auto answer = create();
        ASSERT_TRUE(answer.is_string()) << answer;
        EXPECT_TRUE(answer.get<std::string>().starts_with(c.sentence_start)) << answer;
        // The local commit survives every kind of stop, so a retry does not lose the user's work.
        EXPECT_EQ(git_line({ "rev-parse", "HEAD^" }), before) << "the commit is kept";
        EXPECT_EQ(git_line({ "status", "--porcelain" }), "");
        EXPECT_EQ(in_origin({ "rev-parse", "--verify", "--quiet", "refs/heads/feature/login" }) == head(), c.remote_branch);
        EXPECT_EQ(tracking() == head(), c.tracked);
        // The request log grows over all cases and also holds creations that were refused, so the
        // count alone is not enough. The marker file tells a refused creation from a real one and
        // must therefore be read before the clean-up below removes it.
        EXPECT_EQ(count("PullRequestCreate") > 0 && !fs::exists(stand_in_folder() / "FAIL_CREATE"), c.pull_request);
        fs::remove(origin_hooks / "pre-receive");
        fs::remove(stand_in_folder() / "FAIL_CREATE");
        fs::remove(stand_in_folder() / "FAIL_VIEW");
        // Without this the next push would meet a branch that already holds another commit.
        in_origin({ "update-ref", "-d", "refs/heads/feature/login" });
    }
}

TEST_F(PullRequestMutationTest, merges_only_the_head_it_was_shown)
{
    const std::string shown(40, '1');
    auto before = operations().size();
    EXPECT_EQ(merge(1, std::string(40, '2')), "The pull request head changed. Refresh and review the new commit before merging.");
    EXPECT_EQ(merge(1, shown, { { "method", "merge" } }), "The repository does not allow merge merges.");
    // Pull request 5 also has conflicts, yet the answer speaks of the head: the commit is compared
    // before the state is judged.
    EXPECT_EQ(merge(5, head()), "The pull request head changed. Refresh and review the new commit before merging.");
    EXPECT_EQ(merge(1, shown, { { "repository", "Octo" } }), "GitHub repository must be an owner/repository name.");
    EXPECT_EQ(merge(0, shown), "Pull request number must be positive.");
    EXPECT_EQ(count("PullRequestMerge"), 0u);
    // Some of these refusals needed data from GitHub, so reading took place even though no merge
    // was sent.
    EXPECT_GT(operations().size(), before);

    auto merged = merge(1, shown);
    ASSERT_TRUE(merged.is_object()) << merged;
    EXPECT_EQ(merged["state"], "MERGED");
    auto sent = requests();
    auto request = std::find_if(sent.begin(), sent.end(), [](const json& r) { return r["operation"] == "PullRequestMerge"; });
    ASSERT_NE(request, sent.end());
    // The commit that was shown is also sent along with the merge, so GitHub can refuse it if the
    // head moves after the local check.
    EXPECT_EQ((*request)["variables"]["input"]["expectedHeadOid"], shown);
    EXPECT_EQ((*request)["variables"]["input"]["mergeMethod"], "SQUASH");
    // Merged once: a second merge is refused by its state and never reaches gh's merge.
    EXPECT_EQ(merge(1, shown), "Only an open, non-draft pull request without merge conflicts can be merged.");
    EXPECT_EQ(count("PullRequestMerge"), 1u);
    EXPECT_EQ(merge(8, std::string(40, '8')), "Only an open, non-draft pull request without merge conflicts can be merged.");
    // Triage may not merge, even its own pull request.
    EXPECT_EQ(merge(3, std::string(40, 'c'), { { "repository", "octo/triage" } }), "Your GitHub account does not have permission to merge this pull request.");
}

TEST_F(PullRequestMutationTest, a_conflicting_pull_request_is_not_merged_now_or_automatically)
{
    const std::string shown(40, '6');
    // Auto-merge would normally wait for missing requirements, but a conflict is refused in both
    // modes. The pull request is approved, so the conflict is the one thing that stands in its
    // way.
    for (bool automatic : { false, true })
        EXPECT_EQ(merge(6, shown, { { "auto", automatic } }), "Only an open, non-draft pull request without merge conflicts can be merged.") << automatic;
    EXPECT_EQ(count("PullRequestMerge"), 0u);
    // gh sends auto-merge as a different operation, so both names have to be counted to prove that
    // nothing was sent.
    EXPECT_EQ(count("PullRequestAutoMerge"), 0u);
}

TEST_F(PullRequestMutationTest, merge_argument_lists)
{
    const std::string head_id(40, 'a');
    // The "--" ends the options, so the number after it cannot be read as one; "--auto" has to
    // come before it.
    EXPECT_EQ(merge_args("octo/demo", 7, "squash", head_id, true),
        (std::vector<std::string> { "pr", "merge", "--repo", "octo/demo", "--squash", "--match-head-commit", head_id, "--auto", "--", "7" }));
    // An ID of 64 characters is accepted as well as one of 40, the length Git uses in SHA-256
    // repositories.
    EXPECT_EQ(merge_args("octo/demo", 7, "rebase", std::string(64, 'b'), false),
        (std::vector<std::string> { "pr", "merge", "--repo", "octo/demo", "--rebase", "--match-head-commit", std::string(64, 'b'), "--", "7" }));
    EXPECT_EQ(merge_args("octo/demo", 7, "fast-forward", head_id, false), std::unexpected(std::string("Merge method must be squash, merge, or rebase.")));
    EXPECT_EQ(merge_args("octo/demo", 7, "merge", head_id.substr(1), false),
        std::unexpected(std::string("Expected HEAD must be a full 40-character Git commit ID.")));
    EXPECT_EQ(merge_args("octo/demo", 0, "merge", head_id, false), std::unexpected(std::string("Pull request number must be positive.")));
}

TEST_F(PullRequestMutationTest, ready_by_permission_or_authorship)
{
    // The calls run while the table is filled. The capital "A" ID against a head of small "a"
    // shows that the head is compared exactly, while the author's login is not.
    const std::pair<json, std::string> refusals[] {
        { ready("octo/triage", 2, std::string(40, 'b')), "Only the pull request author or a repository collaborator with write permission can mark this draft ready." },
        { ready("octo/triage", 3, std::string(40, 'c')), "Only an open draft pull request can be marked ready for review." },
        { ready("octo/triage", 1, std::string(40, 'A')), "The pull request head changed. Refresh and review the new commit before marking it ready." },
        { ready("octo/triage", 0, std::string(40, 'a')), "Pull request number must be positive." },
        { ready("octo/triage", 1, "abc"), "Expected HEAD must be a full 40-character Git commit ID." },
    };
    for (const auto& [answer, sentence] : refusals)
        EXPECT_EQ(answer, sentence);
    EXPECT_EQ(count("PullRequestReadyForReview"), 0u);
    // Triage may not, but the author may, whatever the case of the login.
    auto own = ready("octo/triage", 1, std::string(40, 'a'));
    ASSERT_TRUE(own.is_object()) << own;
    EXPECT_EQ(own["isDraft"], false);
    // Here admin permission is present as well as authorship, and the result is the same.
    auto admin = ready("octo/demo", 8, std::string(40, '8'));
    ASSERT_TRUE(admin.is_object()) << admin;
    EXPECT_EQ(admin["isDraft"], false);
    EXPECT_EQ(count("PullRequestReadyForReview"), 2u);
}

TEST_F(PullRequestMutationTest, a_draft_made_ready_from_another_clone)
{
    // A second clone of the same GitHub repository, as on another machine or in another folder.
    auto other = home().parent_path() / "other-clone";
    // Cloning from the folder on disk needs no ssh; the origin is then renamed to the GitHub
    // address so that the clone is recognised as octo/demo.
    shell("git clone -q '" + origin().string() + "' '" + other.string() + "'");
    shell("git -C '" + other.string() + "' remote set-url origin git@github.com:octo/demo.git");
    auto there = call("github_pr_ready", { { "cwd", other.string() }, { "repository", "Octo/Demo" }, { "number", 8 }, { "expectedHeadOid", std::string(40, '8') } });
    ASSERT_TRUE(there.is_object()) << there;
    EXPECT_EQ(there["isDraft"], false);
    // Here it was still shown as a draft: the second ready is refused by its state and never reaches gh.
    // Ready takes no repository lock, so it answers while this clone's lock is held.
    auto held = tavrin_test::run_task(git_workspace::hold_repository(cwd()));
    ASSERT_TRUE(held) << held.error();
    // A stale view is caught because the state is read again from GitHub. If this call needed the
    // repository lock held above, it would wait and not answer.
    EXPECT_EQ(ready("octo/demo", 8, std::string(40, '8')), "Only an open draft pull request can be marked ready for review.");
    held = std::unexpected(std::string());
    EXPECT_EQ(count("PullRequestReadyForReview"), 1u);
}

TEST_F(PullRequestMutationTest, two_creations_at_once_run_one_after_the_other)
{
    edit_on_topic_branch();
    json arguments = { { "cwd", cwd() }, { "repository", "octo/demo" }, { "head", "feature/login" }, { "base", "main" }, { "title", "Add login" },
        { "body", "" }, { "draft", false }, { "commitAll", false }, { "commitMessage", nullptr }, { "expectedHeadOid", head() } };
    in_repository("git add -A && " + std::string(fixture_git) + " commit -q -m 'Add login'");
    // The commit on the line above moved HEAD, so the ID put into the arguments earlier is out of
    // date and has to be replaced. With commitAll off, neither call moves HEAD again.
    arguments["expectedHeadOid"] = head();
    // launch::async gives each call a real thread. Both read the same arguments by reference
    // without changing them, and both futures are waited for before the arguments go away.
    auto first = std::async(std::launch::async, [&] { return call("github_pr_create", arguments); });
    auto second = std::async(std::launch::async, [&] { return call("github_pr_create", arguments); });
    std::vector<std::string> outcomes { first.get()["creationOutcome"].get<std::string>(), second.get()["creationOutcome"].get<std::string>() };
    // Either call may win, so the outcomes are sorted before they are compared.
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string> { "created", "existing" }));
    EXPECT_EQ(count("PullRequestCreate"), 1u);
}

TEST_F(PullRequestMutationTest, two_merges_at_once_run_one_after_the_other)
{
    const std::string shown(40, '1');
    auto first = std::async(std::launch::async, [&] { return merge(1, shown); });
    auto second = std::async(std::launch::async, [&] { return merge(1, shown); });
    std::vector<json> answers { first.get(), second.get() };
    // Which of the two merges succeeds is left open; exactly one must succeed, and the other must
    // be refused by the state the first one left behind.
    auto merged = std::count_if(answers.begin(), answers.end(), [](const json& answer) { return answer.is_object() && answer["state"] == "MERGED"; });
    auto refused = std::count_if(answers.begin(), answers.end(),
        [](const json& answer) { return answer == "Only an open, non-draft pull request without merge conflicts can be merged."; });
    EXPECT_EQ(merged, 1) << answers[0] << answers[1];
    EXPECT_EQ(refused, 1) << answers[0] << answers[1];
    EXPECT_EQ(count("PullRequestMerge"), 1u);
}

TEST_F(PullRequestMutationTest, a_commit_that_fails_is_not_pushed)
{
    edit_on_topic_branch();
    auto before = head();
    hook("pre-commit", "echo 'lint failed' >&2\nexit 1");
    EXPECT_EQ(create(), "Git did not confirm completion of the requested commit: lint failed\nTavrin Zedi did not attempt a push. Refresh and inspect the "
                        "local history, staged changes, and working files before trying again.");
    EXPECT_EQ(head(), before);
    // The changes were staged before the commit was tried and stay staged after it fails, which is
    // why the sentence tells the user to inspect them.
    EXPECT_EQ(staged_names(), "README.md\nlogin.txt");
    EXPECT_EQ(in_origin({ "rev-parse", "--verify", "--quiet", "refs/heads/feature/login" }), "");
    // A hook that saves a commit of its own and then fails: the sentence names the new HEAD.
    hook("pre-commit", "git update-ref HEAD $(" + std::string(fixture_git) + " commit-tree 'HEAD^{tree}' -p HEAD -m hook) && echo 'late failure' >&2 && exit 1");
    // The hook's commit reuses HEAD's tree, so just the history moves. The failed commit can no
    // longer be reported as having left HEAD alone, and the answer has to compare HEAD before and
    // after to notice it.
    auto answer = create();
    ASSERT_TRUE(answer.is_string()) << answer;
    EXPECT_EQ(answer.get<std::string>(), "Git did not confirm completion of the requested commit: late failure\nHEAD is now " + head()
            + ". A commit may already have been saved. Tavrin Zedi did not attempt a push; refresh and inspect the local history, staged changes, and "
              "working files before trying again.");
    EXPECT_EQ(count("PullRequestCreate"), 0u);
}

}
