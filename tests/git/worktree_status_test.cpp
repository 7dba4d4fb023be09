/*
 * Builds real Git repositories and worktrees on disk, then checks what the status and listing
 * readers say about them. A test usually takes a record from created(), changes the folder, the
 * history or the record itself, and passes it to status(), which answers with a JSON object or, on
 * refusal, with a plain sentence. Two tests swap in a fake git to reach a timeout and an
 * unparsable listing. The last test feeds the counting functions fixed text and needs no
 * repository.
 */
#include "worktree_fixture.hpp"

#include "git/git_workspace/worktree_list.hpp"
#include "git/project_git/worktree_status.hpp"

namespace {

using tavrin_test::WorktreeFixture;
using namespace tavrin_vazi_lib::project_git;

class WorktreeStatusTest : public WorktreeFixture {};

TEST_F(WorktreeStatusTest, fresh_worktree_is_clean_and_registered_with_keys_in_order)
{
    auto record = created();
    auto answer = status(record);
    ASSERT_TRUE(answer.is_object()) << answer;
    nlohmann::ordered_json expected = {
        { "headOid", record["baseCommit"] },
        { "sourceBranch", "main" },
        { "exists", true },
        { "registered", true },
        { "branch", record["branch"] },
        { "baseCommit", record["baseCommit"] },
        { "changedFiles", 0 },
        { "untrackedFiles", 0 },
        { "ignoredFileCount", 0 },
        { "ahead", 0 },
        { "behind", 0 },
        { "clean", true },
    };
    // Both sides are compared as text, so the order of the keys counts as well as their values.
    EXPECT_EQ(answer.dump(), expected.dump());
}

TEST_F(WorktreeStatusTest, deleted_folder_is_missing_with_the_source_branch)
{
    auto record = created();
    std::filesystem::remove_all(path_of(record));
    auto answer = status(record);
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["headOid"], nullptr);
    EXPECT_EQ(answer["sourceBranch"], "main");
    EXPECT_EQ(answer["exists"], false);
    // Git goes on listing a worktree whose folder was deleted by hand, yet this is false: a
    // listing alone is not enough.
    EXPECT_EQ(answer["registered"], false);
    EXPECT_EQ(answer["branch"], nullptr);
    EXPECT_EQ(answer["baseCommit"], nullptr);
    EXPECT_EQ(answer["changedFiles"], 0);
    // The counts are 0 here too, so clean cannot be worked out from the counts alone.
    EXPECT_EQ(answer["clean"], false);
}

TEST_F(WorktreeStatusTest, moved_folder_exists_but_is_not_registered)
{
    auto record = created();
    auto moved = home() / "moved";
    // A plain rename bypasses Git, whose own entry still names the old path.
    std::filesystem::rename(path_of(record), moved);
    auto answer = status(record, moved.string());
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["exists"], true);
    EXPECT_EQ(answer["registered"], false);
}

TEST_F(WorktreeStatusTest, refusals)
{
    auto record = created();
    write("sub/file.txt", "x\n", path_of(record));
    auto other = home() / "other";
    shell(with_path("git init -q -b main '{}'", other));
    git("commit -q --allow-empty -m first", other);
    struct Case {
        std::string worktree;
        std::string answer;
    };
    const Case cases[] = {
        { (path_of(record) / "sub").string(), "Open the Git repository root before inspecting worktrees" },
        { other.string(), "That worktree does not belong to the selected project" },
    };
    for (const auto& row : cases)
        EXPECT_EQ(status(record, row.worktree), row.answer) << row.worktree;
    // The explicit length keeps the NUL inside the string: 4 + 1 + 4 = 9 bytes. The path is
    // answered as an absent folder, not cut short at "/nul".
    EXPECT_EQ(status(record, std::string("/nul\0path", 9))["exists"], false);
}

TEST_F(WorktreeStatusTest, counts_changed_untracked_and_ignored_files)
{
    auto record = created();
    auto path = path_of(record);
    write("README.md", "changed\n", path);
    write("one.txt", "1\n", path);
    write("two/two.txt", "2\n", path);
    auto answer = status(record);
    // Untracked files count as changed too: README.md plus two new files gives 3, of which 2 are
    // untracked.
    EXPECT_EQ(answer["changedFiles"], 3);
    EXPECT_EQ(answer["untrackedFiles"], 2);
    EXPECT_EQ(answer["clean"], false);

    auto ignored = created("ignored");
    auto ignored_path = path_of(ignored);
    write(".gitignore", "node_modules/\n", ignored_path);
    // Committed so that .gitignore does not itself show up as an untracked file.
    commit_all("ignore", ignored_path);
    for (int index = 0; index < 5; ++index)
        write("node_modules/pkg/" + std::to_string(index) + ".js", "x", ignored_path);
    auto only_ignored = status(ignored);
    EXPECT_EQ(only_ignored["clean"], true);
    EXPECT_EQ(only_ignored["changedFiles"], 0);
    // The files are counted one by one; the ignored folder does not collapse into a single entry.
    EXPECT_EQ(only_ignored["ignoredFileCount"], 5);
}

TEST_F(WorktreeStatusTest, ahead_two_behind_one_and_a_detached_head)
{
    auto record = created();
    auto path = path_of(record);
    write("a.txt", "a\n", path);
    commit_all("a", path);
    write("b.txt", "b\n", path);
    commit_all("b", path);
    write("main.txt", "m\n");
    commit_all("main");
    auto answer = status(record);
    // Two commits on the worktree's branch and one on main since they parted give 2 and 1.
    EXPECT_EQ(answer["ahead"], 2);
    EXPECT_EQ(answer["behind"], 1);

    git("checkout -q --detach", path);
    auto detached = status(record);
    EXPECT_EQ(detached["branch"], nullptr);
    EXPECT_EQ(detached["headOid"], git("rev-parse HEAD", path));
}

TEST_F(WorktreeStatusTest, missing_branch_is_an_error_not_zeros)
{
    auto record = created();
    // With no such branch there is nothing to compare, so the whole answer becomes a sentence.
    record["branch"] = "tavrin/gone-00000000";
    EXPECT_TRUE(status(record).is_string());
}

TEST_F(WorktreeStatusTest, endless_ignored_list_times_out_and_leaves_no_process)
{
    use_fake_git("stream-paths");
    // Long enough that a loaded machine still lets the fake record itself before it is stopped.
    auto budget = GitReadBudget { GitReadBudget::fresh_output_bytes,
        std::chrono::steady_clock::now() + std::chrono::seconds(2) };
    // The error text shows that the deadline ended this read, not the byte limit that is also in
    // the budget.
    auto counted = count_ignored_files_with_read(budget, repository());
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error(), "Git operation timed out");
    auto pid = started_pid();
    ASSERT_GT(pid, 0);
    // The whole process group must be gone, not just the process that recorded its pid.
    EXPECT_TRUE(group_gone(pid));
}

TEST_F(WorktreeStatusTest, worktree_list_reads_paths_and_branches_in_gits_order)
{
    auto record = created();
    std::filesystem::remove_all(path_of(record));
    auto detached = home() / "detached";
    git("worktree add -q --detach '" + detached.string() + "'");
    auto listed = tavrin_vazi_lib::git_workspace::worktree_list_with_read(repository(), GitReadBudget::fresh());
    ASSERT_TRUE(listed) << listed.error();
    // The repository itself, the worktree whose folder was deleted, and the detached one.
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].path, repository().string());
    EXPECT_EQ((*listed)[0].branch, "main");
    // A worktree whose folder is gone is still listed until it is pruned.
    EXPECT_EQ(record["path"], (*listed)[1].path);
    EXPECT_EQ((*listed)[1].branch, record["branch"]);
    EXPECT_EQ((*listed)[2].path, detached.string());
    EXPECT_EQ((*listed)[2].branch, std::nullopt);

    use_fake_git("branch-before-worktree");
    auto unreadable = tavrin_vazi_lib::git_workspace::worktree_paths_with_read(repository(), GitReadBudget::fresh());
    // One unparsable listing fails the whole read; no shortened list is returned.
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "Git returned an unreadable worktree list");
}

TEST(WorktreeStatusCounts, porcelain_lines)
{
    EXPECT_EQ(count_status_entries("M a\n?? b\n?? c\n"), 3u);
    EXPECT_EQ(count_untracked_entries("M a\n?? b\n?? c\n"), 2u);
    EXPECT_EQ(count_status_entries(""), 0u);
}

}
