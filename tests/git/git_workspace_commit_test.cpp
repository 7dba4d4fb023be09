// Commits from the Git tab against real Git with no identity configured anywhere: the
// application's identity, the message, staged-only commits, and the traces of a commit that
// went astray while Git ran.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_workspace/commit.hpp"
#include "git_workspace_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace git_workspace = tavrin_vazi_lib::git_workspace;
using nlohmann::ordered_json;
using tavrin_test::GitWorkspaceFixture;

// Makes commits through the registry command, or through commit_sync where a fake Git stands in,
// and compares the answer with the log, index and HEAD that Git reports. Success is an object with
// the new head; refusals, hook failures and commits that ended somewhere unexpected are strings.
// The tests start from one commit of a.txt on main, so a changed a.txt is enough to have something
// to commit. Leaving out both head and branch skips the comparison with an earlier snapshot, while
// giving either one turns it on.
class GitWorkspaceCommitTest : public GitWorkspaceFixture {
protected:
    void SetUp() override
    {
        GitWorkspaceFixture::SetUp();
        commit_named("a.txt", "a\n", "first");
    }

    // git_line strips newlines and spaces at the end, so "%B" compares without the newline Git
    // adds.
    std::string last(const char* format) { return git_line({ "log", "-1", std::string("--format=") + format }); }
};

TEST_F(GitWorkspaceCommitTest, commits_everything_trimmed_as_the_application)
{
    // One tracked change and one untracked file: with stagedOnly false both must go in, which
    // gives the "2 files changed" looked for below.
    write("a.txt", "changed\n");
    write("new.txt", "n\n");
    auto answer = commit("\n  Update files\n\nSecond line  \n ", false, head(), "main");
    ASSERT_TRUE(answer.is_object()) << answer;
    std::vector<std::string> names;
    for (const auto& item : answer.items())
        names.push_back(item.key());
    // ordered_json keeps the keys in the order they were parsed, so this checks their order as
    // well as their names.
    EXPECT_EQ(names, (std::vector<std::string> { "headOid", "branch", "stdout", "stderr" }));
    EXPECT_EQ(answer["headOid"], head());
    EXPECT_EQ(answer["branch"], "main");
    EXPECT_NE(answer["stdout"].get<std::string>().find("2 files changed"), std::string::npos) << answer;
    EXPECT_EQ(last("%B"), "Update files\n\nSecond line");
    EXPECT_EQ(last("%an <%ae>|%cn <%ce>"),
        "Tavrin Zedi <commits@tavrin-zedi.invalid>|Tavrin Zedi <commits@tavrin-zedi.invalid>");
    EXPECT_EQ(git_line({ "status", "--porcelain" }), "");
}

TEST_F(GitWorkspaceCommitTest, identity_follows_the_repository_configuration)
{
    struct Case {
        const char* configuration;
        const char* author;
    };
    // A name or an email alone is not enough: the application's pair is used whole, never mixed
    // with the configured half. Only the row with both set yields the repository's own author.
    for (auto [configuration, author] : {
             Case { "git config user.name 'Repo Person'", "Tavrin Zedi <commits@tavrin-zedi.invalid>" },
             Case { "git config user.email repo@example.invalid", "Tavrin Zedi <commits@tavrin-zedi.invalid>" },
             Case { "git config user.name 'Repo Person' && git config user.email repo@example.invalid",
                 "Repo Person <repo@example.invalid>" },
         }) {
        // The semicolons matter: unsetting a missing key exits with an error, as in the first
        // round, and the setup must still go on.
        in_repository("git config --unset-all user.name; git config --unset-all user.email; " + std::string(configuration));
        // The row's own text becomes the content, so every round has a real change to commit.
        write("a.txt", std::string(configuration) + "\n");
        auto answer = commit("m", false);
        ASSERT_TRUE(answer.is_object()) << configuration << answer;
        EXPECT_EQ(last("%an <%ae>"), author) << configuration;
    }
}

TEST_F(GitWorkspaceCommitTest, staged_only_leaves_the_rest)
{
    write("a.txt", "changed\n");
    write("other.txt", "o\n");
    in_repository("git add a.txt");
    auto answer = commit("only a", true);
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(git_line({ "show", "--name-only", "--format=", "HEAD" }), "a.txt");
    EXPECT_EQ(git_line({ "status", "--porcelain" }), "?? other.txt");
}

TEST_F(GitWorkspaceCommitTest, refusals_change_nothing)
{
    auto before = head();
    write("a.txt", "changed\n");
    struct Case {
        std::string message;
        ordered_json head;
        ordered_json branch;
        std::string answer;
    };
    // The blank message is refused although no head or branch is given. The last row has the right
    // head but a null branch; once a head is given, null means detached, which does not match
    // main.
    for (const auto& c : {
             Case { " \n\t ", nullptr, nullptr, "Enter a commit message" },
             Case { "m", std::string(40, '0'), "main", "The repository changed since it was shown. Refresh and try again." },
             Case { "m", before, nullptr, "The repository changed since it was shown. Refresh and try again." },
         }) {
        EXPECT_EQ(commit(c.message, false, c.head, c.branch), c.answer) << c.message;
        EXPECT_EQ(head(), before);
        // An empty index shows the refusal came before a.txt was staged.
        EXPECT_EQ(staged_names(), "");
    }
    // Nothing to commit: Git's own words, HEAD where it was.
    in_repository("git checkout -q -- a.txt");
    auto answer = commit("m", false);
    ASSERT_TRUE(answer.is_string()) << answer;
    EXPECT_NE(answer.get<std::string>().find("nothing to commit"), std::string::npos) << answer;
    EXPECT_EQ(head(), before);
}

TEST_F(GitWorkspaceCommitTest, empty_message_runs_no_git)
{
    use_fake_git("exit-128-text");
    auto answer = git_workspace::commit_sync(repository(), "  \n", false, std::nullopt, std::nullopt);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Enter a commit message");
    // The file at mark() is taken as the trace of a started fake Git, so failing to open it means
    // none ran.
    std::ifstream started(mark());
    EXPECT_FALSE(started.good());
}

TEST_F(GitWorkspaceCommitTest, outside_commit_since_the_snapshot_is_refused)
{
    auto shown = snapshot();
    ASSERT_TRUE(shown.is_object()) << shown;
    // Only HEAD moves here; the branch is still main, so the stale id alone must cause the
    // refusal.
    commit_named("outside.txt", "o\n");
    auto moved = head();
    write("a.txt", "changed\n");
    EXPECT_EQ(commit("m", false, shown["headOid"], shown["branch"]),
        "The repository changed since it was shown. Refresh and try again.");
    EXPECT_EQ(head(), moved);
}

TEST_F(GitWorkspaceCommitTest, failed_commit_that_moved_head_says_so)
{
    // Both expected values are left out, so the call gets past the snapshot comparison and reaches
    // the fake Git.
    auto first_commit = [&](const fs::path& folder) {
        return git_workspace::commit_sync(folder, "m", false, std::nullopt, std::nullopt);
    };
    write("a.txt", "changed\n");
    use_fake_git("commit-then-fail");
    auto answer = first_commit(repository());
    ASSERT_FALSE(answer.has_value());
    // Git's error text comes first, then the new HEAD, because retrying blindly could commit
    // twice.
    EXPECT_EQ(answer.error(),
        "hook failed\n\nHEAD is now " + head()
            + ". A commit may already have been saved. Refresh and inspect it before trying another commit.");

    // The first commit of a repository: there was no HEAD before.
    auto fresh = home() / "fresh";
    shell("git init -q -b main '" + fresh.string() + "' && touch '" + (fresh / "x").string() + "'");
    answer = first_commit(fresh);
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("hook failed\n\nHEAD is now ")) << answer.error();
}

TEST_F(GitWorkspaceCommitTest, failing_hook_that_left_head_alone_is_its_own_text)
{
    // A failing pre-commit stops Git before it writes a commit. HEAD stays put, so the answer is
    // the hook's text with no "HEAD is now" added.
    hook("pre-commit", "echo 'lint says no' >&2\nexit 1");
    write("a.txt", "changed\n");
    auto before = head();
    EXPECT_EQ(commit("m", false), "lint says no");
    EXPECT_EQ(head(), before);
}

TEST_F(GitWorkspaceCommitTest, branch_switched_by_a_hook_is_reported)
{
    // elsewhere stays at the first commit. The post-commit hook runs once main already has the new
    // one, so the switch leaves HEAD on an older commit than the one just saved.
    in_repository("git branch elsewhere");
    hook("post-commit", "git checkout -q elsewhere");
    write("a.txt", "changed\n");
    auto answer = commit("m", false);
    ASSERT_TRUE(answer.is_string()) << answer;
    auto committed = git_line({ "rev-parse", "main" });
    EXPECT_EQ(answer,
        "The checked-out branch changed from main to elsewhere while Git was committing. HEAD is now "
            + git_line({ "rev-parse", "HEAD" })
            + ". A commit may already have been saved. Refresh and inspect it before pushing or trying another commit.");
    // The two ids differ because the commit went to main, not to the branch now checked out.
    EXPECT_NE(committed, git_line({ "rev-parse", "elsewhere" }));
}

TEST_F(GitWorkspaceCommitTest, detached_head_commits_without_a_branch)
{
    in_repository("git checkout -q --detach");
    write("a.txt", "changed\n");
    // A null branch beside a real head matches a detached HEAD, so the same pair that fails on
    // main passes here.
    auto answer = commit("m", false, head(), nullptr);
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_TRUE(answer["branch"].is_null());
    EXPECT_EQ(answer["headOid"], head());
}

TEST_F(GitWorkspaceCommitTest, hook_flood_is_cut_and_marked)
{
    // 600 KB on a hook's output, more than a Git tab run keeps.
    hook("pre-commit", "head -c 614400 /dev/zero | tr '\\0' 'x'");
    write("a.txt", "changed\n");
    auto answer = commit("m", false);
    // Git sends a pre-commit hook's standard output to its own standard error, so the flood lands
    // in "stderr". The commit still succeeds, and the dump is cut to 200 characters to keep a
    // failure readable.
    ASSERT_TRUE(answer.is_object()) << answer.dump().substr(0, 200);
    EXPECT_TRUE(answer["stderr"].get<std::string>().ends_with("\nGit output was truncated.\n"));
    EXPECT_EQ(answer["headOid"], head());
}

}
