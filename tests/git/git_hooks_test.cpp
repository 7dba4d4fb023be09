// Git hooks that never return: every Git run is stopped at its deadline, at a cancellation
// of its caller and at the application's end, with its whole process group, leaving neither
// a process nor a lock file nor a held repository lock behind.

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_workspace/bounded_git.hpp"
#include "git/git_workspace/git_process_scope.hpp"
#include "git/project_git/git_read.hpp"
#include "worktree_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace git_workspace = tavrin_vazi_lib::git_workspace;
namespace project_git = tavrin_vazi_lib::project_git;
using nlohmann::ordered_json;
using tavrin_test::WorktreeFixture;

class GitHooksTest : public WorktreeFixture {
protected:
    void SetUp() override
    {
        WorktreeFixture::SetUp();
        // The runs without a deadline of their own get a short one here instead of 10 minutes.
        env().set("TAVRIN_TEST_AUTOMATION", "1");
        env().set("TAVRIN_TEST_GIT_TIME_LIMIT_MS", "2000");
    }

    fs::path marks() const { return home() / "hook-marks"; }

    /// Plants `name` in `repository`'s hooks as a script that records its process and its
    /// process group, then sleeps for good.
    void plant_hanging_hook(const std::string& name, const fs::path& repository)
    {
        auto hooks = repository / ".git" / "hooks";
        fs::create_directories(hooks);
        auto hook = hooks / name;
        tavrin_test::write_file(hook,
            "#!/bin/sh\necho \"$$ $(cut -d' ' -f5 /proc/$$/stat)\" >> '" + marks().string() + "'\nsleep 1000\n");
        fs::permissions(hook, fs::perms::owner_all, fs::perm_options::replace);
    }

    void remove_hook(const std::string& name, const fs::path& repository)
    {
        fs::remove(repository / ".git" / "hooks" / name);
    }

    /// The process groups the hooks recorded.
    std::vector<int> hook_groups() const
    {
        std::vector<int> groups;
        std::ifstream in(marks());
        int pid = 0;
        int group = 0;
        while (in >> pid >> group)
            groups.push_back(group);
        return groups;
    }

    /// Waits until a hook has recorded itself.
    bool hook_started() const
    {
        for (int round = 0; round < 1000; ++round) {
            if (!hook_groups().empty())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    /// Every lock file Git left in `git_folder`.
    static std::vector<std::string> lock_files(const fs::path& git_folder)
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(git_folder)) {
            if (entry.path().extension() == ".lock")
                found.push_back(entry.path().string());
        }
        return found;
    }

    /// Every hook that ran is gone with its whole group, and Git took its locks with it.
    void expect_nothing_left(const fs::path& repository)
    {
        auto groups = hook_groups();
        ASSERT_FALSE(groups.empty());
        for (int group : groups)
            EXPECT_TRUE(group_gone(group)) << group;
        EXPECT_EQ(lock_files(repository / ".git"), std::vector<std::string> {});
    }

    /// The answer names the hook that held Git, after what the command's step puts first.
    static void expect_names_hook(const ordered_json& answer, const std::string& hook, const std::string& step = {})
    {
        ASSERT_TRUE(answer.is_string()) << answer;
        EXPECT_EQ(answer.get<std::string>(),
            step + "Git operation timed out: its " + hook
                + " hook did not finish within 2 seconds, so Git and the hook were stopped and the repository is "
                  "free again");
    }
};

TEST_F(GitHooksTest, a_post_checkout_hook_of_worktree_creation)
{
    plant_hanging_hook("post-checkout", repository());
    expect_names_hook(create(), "post-checkout");
    expect_nothing_left(repository());
    // The repository's lock was let go: the next creation runs (it would wait for good).
    remove_hook("post-checkout", repository());
    EXPECT_TRUE(create("again").is_object());
}

TEST_F(GitHooksTest, a_reference_transaction_hook_of_a_checkpoint)
{
    plant_hanging_hook("reference-transaction", repository());
    expect_names_hook(checkpoint("checkpoint_create", "turn-1"), "reference-transaction");
    expect_nothing_left(repository());
    remove_hook("reference-transaction", repository());
    EXPECT_TRUE(checkpoint("checkpoint_create", "turn-1").is_object());
    EXPECT_FALSE(git("rev-parse --verify refs/brenvolt/checkpoints/turn-1/before").empty());
}

TEST_F(GitHooksTest, commit_hooks_of_the_initial_snapshot)
{
    for (const std::string hook : { "pre-commit", "commit-msg" }) {
        auto project = home() / ("project-" + hook);
        fs::create_directories(project);
        shell(with_path("git init -q '{}'", project));
        tavrin_test::write_file(project / "a.txt", "a\n");
        plant_hanging_hook(hook, project);
        auto started = std::chrono::steady_clock::now();
        expect_names_hook(call("workspace_git_initialize", { { "cwd", project.string() } }), hook,
            "Git was initialized, but the initial project snapshot could not be created: ");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        expect_nothing_left(project);
        remove_hook(hook, project);
        auto again = call("workspace_git_initialize", { { "cwd", project.string() } });
        ASSERT_TRUE(again.is_object()) << again;
        EXPECT_EQ(again["createdCommit"], true);
        fs::remove(marks());
    }
}

TEST_F(GitHooksTest, a_time_limit_given_through_the_api)
{
    env().unset("TAVRIN_TEST_GIT_TIME_LIMIT_MS");
    EXPECT_EQ(git_workspace::plain_git_time_limit(), std::chrono::minutes(10));
    plant_hanging_hook("pre-commit", repository());
    write("b.txt", "b\n");
    git("add b.txt");
    git_workspace::ScopedGitRunControl control(git_workspace::GitCancellation {}, std::chrono::milliseconds(1000));
    EXPECT_EQ(git_workspace::plain_git_time_limit(), std::chrono::milliseconds(1000));
    auto committed = project_git::git_stdout(repository(), { "commit", "-q", "-m", "b" });
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(),
        "Git operation timed out: its pre-commit hook did not finish within 1 second, so Git and the hook "
        "were stopped and the repository is free again");
    expect_nothing_left(repository());
}

TEST_F(GitHooksTest, the_caller_cancels_a_run)
{
    plant_hanging_hook("pre-commit", repository());
    write("b.txt", "b\n");
    git("add b.txt");
    git_workspace::GitCancellation cancellation;
    auto running = std::async(std::launch::async, [&] {
        git_workspace::ScopedGitRunControl control(cancellation);
        return project_git::git_stdout(repository(), { "commit", "-q", "-m", "b" });
    });
    ASSERT_TRUE(hook_started());
    auto asked = std::chrono::steady_clock::now();
    cancellation.cancel();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    auto answer = running.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Git operation was cancelled");
    expect_nothing_left(repository());
    // Nothing was committed, and the staged file is still staged.
    EXPECT_EQ(git("rev-list --count HEAD"), "1");
    EXPECT_EQ(git("diff --cached --name-only"), "b.txt");
}

TEST_F(GitHooksTest, the_applications_end_stops_running_git)
{
    env().set("TAVRIN_TEST_GIT_TIME_LIMIT_MS", "60000");
    plant_hanging_hook("pre-commit", repository());
    write("b.txt", "b\n");
    git("add b.txt");
    auto running = std::async(std::launch::async,
        [&] { return project_git::run_git(repository(), { "commit", "-q", "-m", "b" }); });
    ASSERT_TRUE(hook_started());
    git_workspace::stop_git_runs_at_exit();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto answer = running.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_FALSE(answer->status.success());
    expect_nothing_left(repository());
    // Nothing else runs: the end has nothing to do.
    git_workspace::stop_git_runs_at_exit();
}

}
