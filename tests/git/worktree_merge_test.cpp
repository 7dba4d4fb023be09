/*
 * Merges a worktree's branch into the project through worktree_merge_branch and checks both the
 * answer and what the repositories look like afterwards. A typical test commits in the worktree,
 * saves a safety checkpoint once the files are in their final state, then calls merge() with that
 * checkpoint's id. Success is an object plus a thread reference, read by applied(), that holds the
 * merged tree. A refusal is a sentence, and several tests then check that HEAD and that reference
 * did not move.
 */
#include "worktree_fixture.hpp"

namespace {

using tavrin_test::WorktreeFixture;
using tavrin_test::read_file;

class WorktreeMerge : public WorktreeFixture {
protected:
    /// A worktree whose branch holds one committed file, and a fresh safety checkpoint.
    nlohmann::ordered_json committed_worktree(const std::string& file = "feature.txt")
    {
        auto record = created();
        write(file, "feature\n", path_of(record));
        commit_all("feature", path_of(record));
        return record;
    }

    // Plays the part of a user who confirmed the merge: unless given, the expected branch and head
    // are read from the project at the moment of the call, so they match. An explicit empty branch
    // is sent as it is, unlike an omitted one. On a detached HEAD the branch must be given, since
    // symbolic-ref fails there.
    nlohmann::ordered_json merge(const nlohmann::ordered_json& record, const std::string& safety,
        const std::string& thread = "t1", std::optional<std::string> branch = {},
        std::optional<std::string> head = {})
    {
        return call("worktree_merge_branch",
            { { "threadId", thread }, { "projectPath", repository().string() },
                { "worktreePath", record["path"].get<std::string>() }, { "branch", record["branch"] },
                { "safetyId", safety }, { "expectedSourceBranch", branch ? *branch : git("symbolic-ref --short HEAD") },
                { "expectedSourceHeadOid", head ? *head : git("rev-parse HEAD") } });
    }

    // Gives the object id the thread's reference points to, or an empty string when there is none:
    // rev-parse then prints nothing, and "|| true" hides its failing exit status.
    std::string applied(const std::string& thread)
    {
        return git("rev-parse -q --verify refs/brenvolt/worktrees/" + thread + "/applied || true");
    }
};

constexpr const char* nothing_previewable = "This repository configures additional merge options or a custom "
                                            "strategy that cannot be safely previewed. Preserve ignored files and "
                                            "merge this branch manually.";

TEST_F(WorktreeMerge, merges_as_a_merge_commit_and_moves_the_reference)
{
    auto record = committed_worktree();
    auto old_head = git("rev-parse HEAD");
    save_safety("s1");
    auto answer = merge(record, "s1");
    ASSERT_TRUE(answer.is_object()) << answer;
    auto isolated = git("rev-parse HEAD", path_of(record));
    // Comparing the dumps checks the order of the keys too.
    EXPECT_EQ(answer.dump(), nlohmann::ordered_json({ { "isolatedHeadOid", isolated },
                                 { "sourceCommit", git("rev-parse HEAD") },
                                 { "isolatedTree", git("rev-parse HEAD^{tree}", path_of(record)) } })
                                 .dump());
    // The project has not moved since the worktree was created, so git could have fast-forwarded.
    // Two parents, the old head first and the worktree's tip second, show that a merge commit was
    // made all the same.
    EXPECT_EQ(git("rev-parse HEAD^1"), old_head);
    EXPECT_EQ(git("rev-parse HEAD^2"), isolated);
    EXPECT_EQ(read_file(repository() / "feature.txt"), "feature\n");
    EXPECT_EQ(answer["isolatedTree"], applied("t1"));
}

// The thread "a/b" is itself invalid, yet the first four rows answer that the project changed, so
// branch and head are compared before the thread is looked at. The head must match exactly: a 12
// digit prefix or upper case digits count as a change. Only the last row, with both right, reaches
// the identity check.
TEST_F(WorktreeMerge, confirmation_refusals_come_first)
{
    auto record = committed_worktree();
    save_safety("s1");
    auto head = git("rev-parse HEAD");
    constexpr const char* changed = "The shared project changed since the merge confirmation. Review its branch and try again.";
    struct Case {
        std::string thread;
        std::string branch;
        std::string head;
        std::string answer;
    };
    std::string upper = head;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Case cases[] = {
        { "a/b", "", head, changed },
        { "a/b", "other", head, changed },
        { "a/b", "main", head.substr(0, 12), changed },
        { "a/b", "main", upper, changed },
        { "a/b", "main", head, "Checkpoint identity is invalid" },
    };
    for (const auto& row : cases)
        EXPECT_EQ(merge(record, "s1", row.thread, row.branch, row.head), row.answer) << row.branch << row.head;
    // HEAD is still the same commit here; losing the branch alone counts as a change.
    git("checkout -q --detach");
    EXPECT_EQ(merge(record, "s1", "t1", "main", head), changed);
}

TEST_F(WorktreeMerge, refusals_leave_everything_as_it_was)
{
    auto record = committed_worktree();
    save_safety("s1");
    auto unmanaged = record;
    // substr(7) cuts off "tavrin/", so the name differs from the managed one only in the capital
    // T.
    unmanaged["branch"] = "Tavrin/" + record["branch"].get<std::string>().substr(7);
    EXPECT_EQ(merge(unmanaged, "s1"), "That branch is not managed by Tavrin Zedi");
    EXPECT_EQ(merge(record, "missing"), "A current safety checkpoint is required before changing the project");

    // An untracked file in the project refuses; an ignored one does not.
    write("scratch.txt", "x\n");
    // Saved again with the file present, so that the checkpoint is not what the merge refuses.
    save_safety("s2");
    EXPECT_EQ(merge(record, "s2"), "Commit or remove the source project's working changes before merging");
    std::filesystem::remove(repository() / "scratch.txt");

    write("dirty.txt", "x\n", path_of(record));
    save_safety("s3");
    EXPECT_EQ(merge(record, "s3"), "Commit the isolated worktree's changes before merging its branch");
    std::filesystem::remove(path_of(record) / "dirty.txt");

    // The one commit is the fixture's "first"; the worktree's commit is still only on its own
    // branch.
    EXPECT_EQ(git("rev-list --count HEAD"), "1");
    EXPECT_EQ(applied("t1"), "");
}

TEST_F(WorktreeMerge, merge_configuration_that_cannot_be_previewed_is_refused)
{
    auto record = committed_worktree();
    save_safety("s1");
    struct Case {
        std::string setting;
        std::string answer_when_set;
    };
    const Case cases[] = {
        { "pull.twohead recursive", nothing_previewable },
        { "branch.main.mergeOptions --no-verify", nothing_previewable },
    };
    for (const auto& row : cases) {
        git("config " + row.setting);
        EXPECT_EQ(merge(record, "s1"), row.answer_when_set) << row.setting;
        // The key is the text before the first space. Unsetting it keeps one row's setting from
        // causing the refusal of the next.
        git("config --unset-all " + row.setting.substr(0, row.setting.find(' ')));
    }
    // With two values for the key, an accepted "ort" does not make up for the "recursive" beside
    // it.
    git("config --add pull.twohead ort");
    git("config --add pull.twohead recursive");
    EXPECT_EQ(merge(record, "s1"), nothing_previewable);
    git("config --unset-all pull.twohead");
    // Options of a branch that is not checked out do not matter, and "ort" alone is accepted. This
    // merge comes last because it moves the project's HEAD.
    git("config branch.other.mergeOptions --squash");
    git("config pull.twohead ort");
    EXPECT_TRUE(merge(record, "s1").is_object());
}

TEST_F(WorktreeMerge, conflict_is_refused_before_anything_changes)
{
    auto record = created();
    write("README.md", "worktree\n", path_of(record));
    commit_all("wt", path_of(record));
    // Both sides now change the same line of the README they started from, which git cannot merge
    // by itself.
    write("README.md", "project\n");
    commit_all("project");
    save_safety("s1");
    auto head = git("rev-parse HEAD");
    auto answer = merge(record, "s1");
    ASSERT_TRUE(answer.is_string());
    EXPECT_TRUE(answer.get<std::string>().starts_with(
        "Git could not safely preview this branch merge, or the merge has conflicts. Nothing was merged. "))
        << answer;
    EXPECT_EQ(git("rev-parse HEAD"), head);
    EXPECT_EQ(read_file(repository() / "README.md"), "project\n");
    EXPECT_EQ(applied("t1"), "");
}

// The pattern "build/" matches directories only, so the worktree can commit a file named build
// while the project's build folder stays ignored. The project therefore looks unchanged to git
// status, and git treats ignored files as expendable in a merge, so out.o would be lost without
// this refusal.
TEST_F(WorktreeMerge, ignored_build_folder_replaced_by_a_file_is_refused)
{
    write(".gitignore", "build/\n");
    commit_all("ignore");
    auto record = created();
    write("build", "now a file\n", path_of(record));
    commit_all("file", path_of(record));
    write("build/out.o", "object");
    save_safety("s1");
    EXPECT_EQ(merge(record, "s1"), "The branch would replace a directory containing ignored files. Preserve those "
                                   "files before merging; nothing was merged.");
    EXPECT_EQ(read_file(repository() / "build" / "out.o"), "object");
}

TEST_F(WorktreeMerge, already_merged_branch_makes_no_commit)
{
    auto record = created();
    save_safety("s1");
    auto head = git("rev-parse HEAD");
    auto answer = merge(record, "s1");
    ASSERT_TRUE(answer.is_object()) << answer;
    // The branch has no commits of its own, so sourceCommit is the head that was already there.
    // The thread's reference is written even so.
    EXPECT_EQ(answer["sourceCommit"], head);
    EXPECT_EQ(answer["isolatedTree"], applied("t1"));
}

// The environment variables outrank git's configuration, so they are removed first. A name without
// an email is not completed with the fixed email: both values are replaced, for author and
// committer alike, and "Only Name" appears nowhere.
TEST_F(WorktreeMerge, only_user_name_configured_takes_both_fixed_values)
{
    auto record = committed_worktree();
    for (const char* name : { "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL" })
        env().unset(name);
    git("config user.name 'Only Name'");
    save_safety("s1");
    auto answer = merge(record, "s1");
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(git("log -1 --format='%an <%ae>|%cn <%ce>'"),
        "Tavrin Zedi <snapshots@tavrin-zedi.invalid>|Tavrin Zedi <snapshots@tavrin-zedi.invalid>");
}

// Git runs post-merge once the merge commit exists, and skips a hook that is not executable. The
// hook leaves HEAD on "elsewhere", so the merge is looked up through main: its second parent is
// the worktree's tip, which shows that nothing was rolled back.
TEST_F(WorktreeMerge, hook_that_switches_the_branch_is_reported_and_the_merge_stays)
{
    auto record = committed_worktree();
    write(".git/hooks/post-merge", "#!/bin/sh\ngit checkout -q -b elsewhere\n");
    std::filesystem::permissions(repository() / ".git/hooks/post-merge", std::filesystem::perms::owner_all);
    save_safety("s1");
    auto answer = merge(record, "s1");
    EXPECT_EQ(answer, "The checkout changed after the merge, possibly from a Git hook. The merge may already be "
                      "complete; refresh and inspect the branches before continuing.");
    EXPECT_EQ(git("rev-parse main^2"), git("rev-parse HEAD", path_of(record)));
}

TEST_F(WorktreeMerge, git_without_merge_tree_write_tree_gets_the_version_sentence)
{
    auto record = committed_worktree();
    save_safety("s1");
    // Switched only now, so that the worktree and the checkpoint are made with the ordinary git.
    use_fake_git("merge-tree-129");
    EXPECT_EQ(merge(record, "s1"), "This Git version cannot safely preview branch merges. Update Git to 2.38 or "
                                   "later, or preserve ignored files and merge the branch manually. Nothing was merged.");
    EXPECT_EQ(applied("t1"), "");
}

}
