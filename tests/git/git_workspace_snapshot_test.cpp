// The Git tab's snapshot against real Git: branch, HEAD, upstream counts, branches with their
// worktrees, the staged and changed files; fakes only for output real Git never prints.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_workspace/snapshot.hpp"
#include "git_workspace_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace git_workspace = tavrin_vazi_lib::git_workspace;
using nlohmann::ordered_json;
using tavrin_test::GitWorkspaceFixture;

// Runs the workspace snapshot on a throwaway repository and checks the JSON it answers. Tests
// build a state with real Git through the fixture's helpers, call snapshot() once it is complete,
// and read the fields. A usable folder answers an object and a failure answers a plain string, so
// most tests assert the kind first, before indexing into it. Tests that need faulty or slow output
// make their commits with real Git and only then switch to a fake.
class GitWorkspaceSnapshotTest : public GitWorkspaceFixture {
protected:
    /// A bare "origin" with main pushed, main tracking it.
    fs::path add_origin()
    {
        auto origin = home() / "origin.git";
        shell("git init -q --bare -b main '" + origin.string() + "'");
        // Needs at least one commit on main, since Git has nothing to push from an unborn branch.
        // The -u records origin/main as the upstream.
        in_repository("git remote add origin '" + origin.string() + "' && git push -q -u origin main");
        return origin;
    }
};

// Gives the names in stored order. ordered_json keeps insertion order, so comparing the result
// with a list checks the order of the fields as well as their presence.
std::vector<std::string> keys(const ordered_json& object)
{
    std::vector<std::string> names;
    for (const auto& item : object.items())
        names.push_back(item.key());
    return names;
}

TEST_F(GitWorkspaceSnapshotTest, unborn_branch_has_its_name_and_nothing_else)
{
    // The file is written but not added, and no commit exists yet.
    write("new.txt", "x\n");
    auto answer = snapshot();
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(keys(answer),
        (std::vector<std::string> { "branch", "headOid", "upstream", "upstreamRemote", "ahead", "behind", "branches",
            "stagedFiles", "unstagedFiles", "changedFiles", "stagedPaths", "rootPath", "isRoot", "changes",
            "changesError" }));
    EXPECT_EQ(answer["branch"], "main");
    // Nothing is committed, so HEAD names a branch but no commit. The id is therefore null while
    // the branch name is still known.
    EXPECT_TRUE(answer["headOid"].is_null());
    EXPECT_TRUE(answer["upstream"].is_null());
    EXPECT_TRUE(answer["ahead"].is_null());
    EXPECT_EQ(answer["branches"], ordered_json::array());
    // An untracked file counts as unstaged, so new.txt alone makes both this count and
    // changedFiles 1.
    EXPECT_EQ(answer["unstagedFiles"], 1);
    EXPECT_EQ(answer["changedFiles"], 1);
    EXPECT_EQ(answer["stagedFiles"], 0);
    EXPECT_EQ(answer["rootPath"], canonical_root());
    EXPECT_EQ(answer["isRoot"], true);
    EXPECT_EQ(answer["changes"]["rows"][0]["path"], "new.txt");
    EXPECT_TRUE(answer["changesError"].is_null());
}

TEST_F(GitWorkspaceSnapshotTest, shows_upstream_counts_branches_worktrees_and_files)
{
    commit_named("a.txt", "a\n", "first");
    commit_named("old.txt", "old\n", "second");
    add_origin();
    // One commit on the origin that main lacks, two on main that the origin lacks.
    auto other = home() / "other";
    // The push from the second clone moves main on the origin, but this repository's origin/main
    // stays where it was until the next fetch.
    shell("git clone -q '" + (home() / "origin.git").string() + "' '" + other.string() + "' && cd '" + other.string()
        + "' && echo o > o.txt && git add o.txt && " + fixture_git + " commit -q -m o && git push -q");
    // Only the remote-tracking ref moves; main itself is not merged. With b.txt and c.txt
    // committed next, main is 2 ahead and 1 behind.
    in_repository("git fetch -q");
    commit_named("b.txt", "b\n");
    commit_named("c.txt", "c\n");
    // Created as zeta, then feature, while the expected list below runs feature, main, zeta: the
    // answer is in name order, not creation order.
    in_repository("git branch zeta && git branch feature");
    auto linked = home() / "linked";
    in_repository("git worktree add -q '" + linked.string() + "' feature");
    // git mv changes the index at once, so the rename is staged, while the two writes after it
    // touch only the working tree.
    in_repository("git mv old.txt renamed.txt");
    write("a.txt", "changed\n");
    write("untracked.txt", "u\n");

    auto answer = snapshot();
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["branch"], "main");
    EXPECT_EQ(answer["headOid"], head());
    EXPECT_EQ(answer["upstream"], "origin/main");
    EXPECT_EQ(answer["upstreamRemote"], "origin");
    EXPECT_EQ(answer["ahead"], 2);
    EXPECT_EQ(answer["behind"], 1);
    ordered_json expected_branches = ordered_json::array();
    expected_branches.push_back({ { "name", "feature" }, { "current", false }, { "worktreePath", fs::canonical(linked).string() } });
    expected_branches.push_back({ { "name", "main" }, { "current", true }, { "worktreePath", canonical_root() } });
    // No worktree has zeta checked out, so its path is null, unlike main and feature.
    expected_branches.push_back({ { "name", "zeta" }, { "current", false }, { "worktreePath", nullptr } });
    EXPECT_EQ(answer["branches"], expected_branches);
    // The rename is one staged entry; its old name is skipped.
    EXPECT_EQ(answer["stagedFiles"], 1);
    EXPECT_EQ(answer["stagedPaths"], ordered_json::array({ "renamed.txt" }));
    // The edited a.txt and the new untracked.txt. With the staged rename that gives 1 + 2 = 3
    // changed files.
    EXPECT_EQ(answer["unstagedFiles"], 2);
    EXPECT_EQ(answer["changedFiles"], 3);
    EXPECT_EQ(answer["changes"]["stagedFiles"], 1);

    // From the linked worktree, its own branch is the current one.
    auto from_linked = snapshot(linked.string());
    ASSERT_TRUE(from_linked.is_object()) << from_linked;
    EXPECT_EQ(from_linked["branch"], "feature");
    EXPECT_EQ(from_linked["rootPath"], fs::canonical(linked).string());
    // feature was branched from the local main, which sets no upstream, although main itself has
    // one.
    EXPECT_TRUE(from_linked["upstream"].is_null());
}

TEST_F(GitWorkspaceSnapshotTest, detached_head_has_no_branch_and_no_current_entry)
{
    commit_named("a.txt", "a\n");
    in_repository("git checkout -q --detach");
    auto answer = snapshot();
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_TRUE(answer["branch"].is_null());
    EXPECT_EQ(answer["headOid"], head());
    // main still exists after detaching, so it stays in the list; it is just not current, even
    // though HEAD is at its commit.
    EXPECT_EQ(answer["branches"].size(), 1u);
    EXPECT_EQ(answer["branches"][0]["current"], false);
    EXPECT_TRUE(answer["upstream"].is_null());
}

TEST_F(GitWorkspaceSnapshotTest, deleted_remote_branch_keeps_the_upstream_without_counts)
{
    commit_named("a.txt", "a\n");
    add_origin();
    // Deletes only the remote-tracking ref. The branch's configuration still names origin and
    // main, so the upstream can be told, but there is no commit left to count against.
    in_repository("git update-ref -d refs/remotes/origin/main");
    auto answer = snapshot();
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["upstream"], "origin/main");
    EXPECT_EQ(answer["upstreamRemote"], "origin");
    EXPECT_TRUE(answer["ahead"].is_null());
    EXPECT_TRUE(answer["behind"].is_null());
}

TEST_F(GitWorkspaceSnapshotTest, subfolder_is_shown_with_the_top_folder_as_root)
{
    commit_named("src/a.txt", "a\n");
    auto answer = snapshot((repository() / "src").string());
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["isRoot"], false);
    // The answer names the top folder, not the src folder that was asked about; isRoot is what
    // tells the two cases apart.
    EXPECT_EQ(answer["rootPath"], canonical_root());
}

TEST_F(GitWorkspaceSnapshotTest, non_utf8_staged_name_is_counted_but_not_listed)
{
    commit_named("a.txt", "a\n");
    write("b.txt", "b\n");
    // The byte 0xff cannot occur in valid UTF-8, so this name cannot be put into a JSON string as
    // it is.
    write("name-\xff.txt", "x\n");
    in_repository("git add --all");
    auto answer = snapshot();
    ASSERT_TRUE(answer.is_object()) << answer;
    // Both added files are counted, but only b.txt can be listed, so the count may be larger than
    // the length of stagedPaths.
    EXPECT_EQ(answer["stagedFiles"], 2);
    EXPECT_EQ(answer["stagedPaths"], ordered_json::array({ "b.txt" }));
    // One unusable name costs the whole change list, with the reason in changesError. The rest of
    // the snapshot is still answered as an object.
    EXPECT_TRUE(answer["changes"].is_null());
    EXPECT_EQ(answer["changesError"], "A Git filename is not valid UTF-8 and cannot be selected safely");
}

TEST_F(GitWorkspaceSnapshotTest, outside_a_repository_answers_gits_own_error)
{
    auto plain = home() / "plain";
    fs::create_directories(plain);
    auto answer = snapshot(plain.string());
    ASSERT_TRUE(answer.is_string()) << answer;
    EXPECT_TRUE(answer.get<std::string>().starts_with("fatal: not a git repository")) << answer;
}

TEST_F(GitWorkspaceSnapshotTest, status_ignores_a_file_system_monitor_program)
{
    commit_named("a.txt", "a\n");
    auto marker = home() / "monitor-ran";
    auto monitor = home() / "monitor.sh";
    // The script leaves a file behind as proof that it ran. Its exit code of 1 makes Git fall back
    // to looking at the files itself, so status still works.
    tavrin_test::write_file(monitor, "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
    fs::permissions(monitor, fs::perms::owner_all, fs::perm_options::replace);
    in_repository("git config core.fsmonitor '" + monitor.string() + "'");
    // Plain Git runs it, so a run of ours would too.
    in_repository("git status --porcelain > /dev/null");
    // Proves that the setup really triggers the monitor. Without this the last check would also
    // pass if the script could never run.
    ASSERT_TRUE(fs::exists(marker));
    // Removed so that only a run started by the snapshot could bring it back.
    fs::remove(marker);

    auto answer = snapshot();
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(GitWorkspaceSnapshotTest, short_status_entries_are_unreadable)
{
    commit_named("a.txt", "a\n");
    // A short-format entry is two status letters, a space and a path. These stop after one and two
    // characters, so neither reaches a path.
    for (const char* entry : { "M", "M " }) {
        use_fake_git("status-entry");
        env().set("FAKE_GIT_STATUS", entry);
        EXPECT_EQ(snapshot(), "Git returned an unreadable workspace status") << entry;
    }
}

TEST_F(GitWorkspaceSnapshotTest, malformed_branch_list_is_unreadable)
{
    commit_named("a.txt", "a\n");
    // Comes after the commit, which needs real Git.
    use_fake_git("bad-for-each-ref");
    EXPECT_EQ(snapshot(), "Git returned unreadable branch information");
}

TEST_F(GitWorkspaceSnapshotTest, slow_history_walk_costs_the_counts_not_the_snapshot)
{
    commit_named("a.txt", "a\n");
    // The push leaves main and origin/main on the same commit, so the true counts are 0 and 0 and
    // cannot be mistaken for absent ones.
    add_origin();
    use_fake_git("slow-rev-list");
    env().set("FAKE_GIT_SECONDS", "30");
    git_workspace::GitWorkspaceLimits limits;
    // A hundredth of the 30 seconds given to the fake, so the limit is reached long before the
    // walk could end.
    limits.counts_time = std::chrono::milliseconds(300);
    // Had the walk been waited for, it would have counted 0 and 0.
    auto answer = git_workspace::snapshot_sync(repository(), limits);
    // This call returns the typed result instead of JSON: a failure is in error(), and a missing
    // count is an empty optional rather than null.
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->upstream, "origin/main");
    EXPECT_FALSE(answer->ahead.has_value());
    EXPECT_FALSE(answer->behind.has_value());
    EXPECT_EQ(answer->branch, "main");
}

}
