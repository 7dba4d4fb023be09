// Branch switch and creation from the Git tab against real Git: the order of its checks, the
// worktrees that keep their branches, files a switch would overwrite, and a hook that never
// ends.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_workspace/branch.hpp"
#include "git/git_workspace/repository_lock.hpp"
#include "git_workspace_fixture.hpp"
#include "support/async_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace git_workspace = tavrin_vazi_lib::git_workspace;
using nlohmann::ordered_json;
using tavrin_test::GitWorkspaceFixture;

// Drives the branch command through the fixture's registry call and compares its JSON answer: an
// object is a new snapshot, a plain string is a refusal or Git's own error text. The tests follow
// each answer with what Git itself reports, such as the current branch or the list of heads. Two
// tests go around that call: one runs the clean-worktree check alone, the other uses a registry
// with a one-second limit. This sentence is kept once because several rows of the refusal table
// expect it.
constexpr const char* dirty = "Commit or remove the working changes before changing branches";

class GitWorkspaceBranchTest : public GitWorkspaceFixture {
protected:
    // The base SetUp must run first, since it makes the repository the next lines write to.
    // Afterwards main and other point at the same commit, so a switch between them moves neither
    // files nor the HEAD id.
    void SetUp() override
    {
        GitWorkspaceFixture::SetUp();
        commit_named("a.txt", "a\n", "first");
        in_repository("git branch other");
    }
};

TEST_F(GitWorkspaceBranchTest, creates_and_switches_answering_the_new_snapshot)
{
    // A branch created here starts at HEAD, so this one id stays the right expected head for all
    // three calls below.
    auto oid = head();
    auto created = branch("topic", true, oid, "main");
    ASSERT_TRUE(created.is_object()) << created;
    EXPECT_EQ(created["branch"], "topic");
    EXPECT_EQ(created["headOid"], oid);
    EXPECT_EQ(current_branch(), "topic");
    // main and other from SetUp plus the new topic make 3, with topic last at index 2.
    ASSERT_EQ(created["branches"].size(), 3u);
    EXPECT_EQ(created["branches"][2]["name"], "topic");
    EXPECT_EQ(created["branches"][2]["current"], true);

    auto back = branch("main", false, oid, "topic");
    ASSERT_TRUE(back.is_object()) << back;
    EXPECT_EQ(back["branch"], "main");
    EXPECT_EQ(current_branch(), "main");

    // The current branch of the root passes every check and changes nothing.
    auto same = branch("main", false, oid, "main");
    ASSERT_TRUE(same.is_object()) << same;
    EXPECT_EQ(same["branch"], "main");
}

TEST_F(GitWorkspaceBranchTest, refusals_name_the_first_failed_check)
{
    auto oid = head();
    struct Case {
        const char* setup;
        const char* name;
        bool create;
        std::string expected_branch;
        std::string answer;
    };
    // Several rows break two rules at once, and the expected text shows which check comes first. A
    // detached HEAD with an untracked file answers about the branch, not the changes; " bad" in a
    // dirty tree answers about the changes, not the name.
    const std::vector<Case> cases {
        { "true", "topic", true, "other", "The repository changed since it was shown. Refresh and try again." },
        { "git checkout -q --detach && touch new.txt", "topic", true, "main",
            "Check out a named branch before changing branches" },
        { "touch new.txt", "topic", true, "main", dirty },
        { "touch new.txt", "other", false, "main", dirty },
        { "touch new.txt", " bad", true, "main", dirty },
        { "echo more >> a.txt && git add a.txt", "topic", true, "main", dirty },
        { "true", "topic ", true, "main", "Enter a valid branch name" },
        { "true", "", false, "main", "Enter a valid branch name" },
        { "true", "a..b", true, "main", "fatal: 'a..b' is not a valid branch name" },
        { "true", "-f", false, "main", "fatal: '-f' is not a valid branch name" },
        { "true", "--orphan", true, "main", "fatal: '--orphan' is not a valid branch name" },
        { "true", "other", true, "main", "Branch other already exists" },
        { "true", "missing", false, "main", "Branch missing does not exist" },
    };
    for (const auto& c : cases) {
        in_repository(c.setup);
        EXPECT_EQ(branch(c.name, c.create, oid, c.expected_branch), c.answer) << c.setup << " / " << c.name;
        EXPECT_EQ(head(), oid);
        // Undoes any row: the forced checkout leaves a detached HEAD, the reset drops staged edits
        // and the clean deletes new.txt. Without it a later row would fail on an earlier row's
        // leftovers.
        in_repository("git checkout -q -f main && git reset -q --hard && git clean -qfd");
        EXPECT_EQ(current_branch(), "main");
    }
    // Only the two starting heads remain, so no refused creation left a branch behind.
    EXPECT_EQ(git_line({ "for-each-ref", "--format=%(refname:short)", "refs/heads" }), "main\nother");
}

TEST_F(GitWorkspaceBranchTest, repository_without_commits_is_refused_even_for_creation)
{
    // With no commit there is no id to expect, hence the empty head argument below.
    auto fresh = home() / "fresh";
    shell("git init -q -b main '" + fresh.string() + "'");
    EXPECT_EQ(branch("topic", true, "", "main", fresh.string()), "Branch changes require at least one commit");
}

TEST_F(GitWorkspaceBranchTest, branch_of_a_linked_worktree_stays_there_even_when_its_folder_is_gone)
{
    auto linked = home() / "linked";
    in_repository("git worktree add -q '" + linked.string() + "' other");
    auto oid = head();
    // With create set, the refusal table gets "already exists" for this same name, so the worktree
    // check must come before the existence check.
    for (bool create : { false, true })
        EXPECT_EQ(branch("other", create, oid, "main"), "Branch other is checked out in another worktree") << create;
    // Deleting the folder without a prune leaves Git's record of the worktree, and that record
    // still holds the branch.
    fs::remove_all(linked);
    EXPECT_EQ(branch("other", false, oid, "main"), "Branch other is checked out in another worktree");
    EXPECT_EQ(current_branch(), "main");
}

TEST_F(GitWorkspaceBranchTest, switch_that_would_overwrite_an_ignored_file_fails_with_gits_text)
{
    in_repository(std::string("git checkout -q other && echo tracked > build.log && git add build.log && ") + fixture_git
        + " commit -q -m log && git checkout -q main");
    // The ignore rule has to be committed: an untracked .gitignore would count as a working change
    // and the call would stop before reaching Git's checkout. Once ignored, build.log passes the
    // clean check although other tracks a file of that name.
    commit_named(".gitignore", "build.log\n");
    write("build.log", "precious\n");
    auto answer = branch("other", false, head(), "main");
    ASSERT_TRUE(answer.is_string()) << answer;
    EXPECT_NE(answer.get<std::string>().find("would be overwritten by checkout"), std::string::npos) << answer;
    EXPECT_EQ(current_branch(), "main");
    EXPECT_EQ(tavrin_test::read_file(repository() / "build.log"), "precious\n");
}

TEST_F(GitWorkspaceBranchTest, working_changes_check_ignores_a_file_system_monitor_program)
{
    auto marker = home() / "monitor-ran";
    auto monitor = home() / "monitor.sh";
    // The script leaves a marker when run, so the missing file below means the configured program
    // was not started.
    tavrin_test::write_file(monitor, "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
    fs::permissions(monitor, fs::perms::owner_all, fs::perm_options::replace);
    in_repository("git config core.fsmonitor '" + monitor.string() + "'");
    auto answer = git_workspace::ensure_clean_worktree(repository());
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(GitWorkspaceBranchTest, hook_that_never_ends_is_stopped_and_frees_the_lock)
{
    // The hook outlasts both the one-second limit and the 60 seconds call_limited waits, so an
    // answer arrives only if the run is cut off.
    hook("post-checkout", "sleep 1000");
    git_workspace::GitWorkspaceLimits limits;
    limits.mutation_time = std::chrono::seconds(1);
    auto answer = call_limited(limits, "git_workspace_branch",
        { { "cwd", cwd() }, { "name", "topic" }, { "create", true }, { "expectedHeadOid", head() },
            { "expectedBranch", "main" } });
    ASSERT_TRUE(answer.is_string()) << answer;
    EXPECT_NE(answer.get<std::string>().find("timed out"), std::string::npos) << answer;

    // Taking the lock from the test succeeds only if the timed-out command has let go of it.
    auto lock = tavrin_test::run_task(git_workspace::lock_repository(cwd()));
    ASSERT_TRUE(lock.has_value()) << lock.error();
    EXPECT_TRUE(lock->try_lock().has_value());
}

}
