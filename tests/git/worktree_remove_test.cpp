/*
 * Removes worktrees through worktree_remove and checks what becomes of the folder, the branch, its
 * configuration and the thread's reference. The command works in two steps that can be asked for
 * separately: the folder goes first, and a branch that was kept can be deleted by a later call
 * carrying the commit id the first one answered. remove() makes the call, removal() builds the
 * expected answer and tip() shows whether the branch still exists. A refusal is a plain string; a
 * branch that could not be deleted is part of a successful answer.
 */
#include "worktree_fixture.hpp"

#include "git/project_git/worktree_branch_cleanup.hpp"

namespace {

using tavrin_test::WorktreeFixture;
using tavrin_test::read_file;
using tavrin_vazi_lib::project_git::branch_config_pattern;

class WorktreeRemove : public WorktreeFixture {
protected:
    // A null thread or expected_oid leaves its key out of the arguments instead of sending null.
    // Giving expected_oid asks for the cleanup of a retained branch; path replaces the record's
    // folder, which lets a test aim the call elsewhere.
    nlohmann::ordered_json remove(const nlohmann::ordered_json& record, bool force, bool delete_branch,
        nlohmann::json thread = "t1", nlohmann::json expected_oid = nullptr, const std::string& path = {})
    {
        nlohmann::json arguments = { { "projectPath", repository().string() },
            { "worktreePath", path.empty() ? record["path"].get<std::string>() : path },
            { "branch", record["branch"] }, { "force", force }, { "deleteBranch", delete_branch } };
        if (!thread.is_null())
            arguments["threadId"] = thread;
        if (!expected_oid.is_null())
            arguments["expectedRetainedBranchOid"] = expected_oid;
        return call("worktree_remove", arguments);
    }

    // An empty string means the branch is gone.
    std::string tip(const nlohmann::ordered_json& record)
    {
        return git("rev-parse -q --verify refs/heads/" + record["branch"].get<std::string>() + " || true");
    }

    // Tests compare dumps, so the order of these five keys matters as well. A kept branch has its
    // name and commit filled in; error is added only when a requested step after the folder's
    // removal was not done. folderRemoved is true even where the folder was already missing.
    static nlohmann::ordered_json removal(bool deleted, nlohmann::ordered_json branch = nullptr,
        nlohmann::ordered_json oid = nullptr, nlohmann::ordered_json error = nullptr)
    {
        return { { "folderRemoved", true }, { "branchDeleted", deleted }, { "retainedBranch", branch },
            { "retainedBranchOid", oid }, { "branchDeleteError", error } };
    }
};

// Slash and hyphen need no escape. The anchor and the closing escaped dot limit the match to the
// whole branch name: the pattern for "a-1" finds "branch.a-1.note" but not "branch.a-10.note".
TEST(BranchConfigPattern, escapes_regular_expression_characters)
{
    EXPECT_EQ(branch_config_pattern("tavrin/a.b+c-1"), "^branch\\.tavrin/a\\.b\\+c-1\\.");
    EXPECT_EQ(branch_config_pattern("x(y)[z]{1}|^$?*\\"), "^branch\\.x\\(y\\)\\[z\\]\\{1\\}\\|\\^\\$\\?\\*\\\\\\.");
}

TEST_F(WorktreeRemove, merged_worktree_then_applied_worktree_as_a_new_user_goes)
{
    // First worktree: commit, see it ahead, merge behind a safety checkpoint, remove with its branch.
    auto first = created("First task");
    write("feature.txt", "feature\n", path_of(first));
    commit_all("feature", path_of(first));
    EXPECT_EQ(status(first)["ahead"], 1);
    save_safety("merge-safety");
    auto merged = call("worktree_merge_branch",
        { { "threadId", "t1" }, { "projectPath", repository().string() }, { "worktreePath", first["path"] },
            { "branch", first["branch"] }, { "safetyId", "merge-safety" }, { "expectedSourceBranch", "main" },
            { "expectedSourceHeadOid", git("rev-parse HEAD") } });
    ASSERT_TRUE(merged.is_object()) << merged;
    // No force is needed: the worktree is clean and its commit is now part of the project's HEAD.
    auto removed = remove(first, false, true);
    EXPECT_EQ(removed.dump(), removal(true).dump());
    EXPECT_FALSE(std::filesystem::exists(path_of(first)));
    EXPECT_EQ(tip(first), "");
    EXPECT_EQ(git("rev-parse -q --verify refs/brenvolt/worktrees/t1/applied || true"), "");
    // The one entry left is the project itself, so git's record of the worktree went with the
    // folder.
    EXPECT_EQ(git("worktree list --porcelain | grep -c '^worktree '"), "1");

    // Second worktree: edit, apply as working changes, then a forced removal.
    auto second = created("Second task");
    write("README.md", "hello\nedited\n", path_of(second));
    save_safety("apply-safety");
    auto applied = apply(second, "t2", "apply-safety");
    ASSERT_TRUE(applied.is_object()) << applied;
    // The blank first column means the edit arrived in the working files without being staged.
    EXPECT_EQ(git("status --porcelain"), " M README.md");
    // The same edit is still uncommitted in the worktree, which is why this removal is forced.
    auto forced = remove(second, true, true, "t2");
    EXPECT_EQ(forced.dump(), removal(true).dump());
    EXPECT_FALSE(std::filesystem::exists(path_of(second)));
    EXPECT_EQ(read_file(repository() / "README.md"), "hello\nedited\n");
}

// Force and branch deletion are both on, so these rows show that neither gets past the path check.
// A relative path or one containing ".." is refused for its form. The link lies inside the managed
// folder but leads out of it, so its target decides. The managed folder itself is refused too;
// accepting it would take every worktree along.
TEST_F(WorktreeRemove, paths_outside_the_managed_folder_are_refused)
{
    auto record = created();
    auto outside = home() / "outside";
    std::filesystem::create_directories(outside);
    auto link = managed() / "repository" / "link";
    std::filesystem::create_directory_symlink(outside, link);
    constexpr const char* only_managed = "Tavrin Zedi will only remove worktrees it created in its managed folder";
    struct Case {
        std::string path;
        std::string answer;
    };
    const Case cases[] = {
        { (managed() / "repository" / ".." / ".." / "outside").string(), "The managed worktree path is invalid" },
        { "relative/path", "The managed worktree path is invalid" },
        { link.string(), only_managed },
        { outside.string(), only_managed },
        { managed().string(), only_managed },
        { repository().string(), only_managed },
    };
    for (const auto& row : cases)
        EXPECT_EQ(remove(record, true, true, "t1", nullptr, row.path), row.answer) << row.path;
    EXPECT_EQ(remove(record, true, true, "a/b"), "Checkpoint identity is invalid");
    auto unmanaged = record;
    unmanaged["branch"] = "main";
    EXPECT_EQ(remove(unmanaged, true, true), "That branch is not managed by Tavrin Zedi");
    EXPECT_TRUE(std::filesystem::exists(path_of(record)));
    EXPECT_TRUE(std::filesystem::exists(outside));
    EXPECT_NE(tip(record), "");
}

// Lying in the managed folder is not enough: this repository has its own .git and is not a
// worktree of the project, so even force leaves it in place.
TEST_F(WorktreeRemove, foreign_worktree_in_the_managed_folder_is_refused)
{
    auto record = created();
    auto foreign = managed() / "repository" / "foreign";
    shell(with_path("git init -q -b main '{}'", foreign));
    EXPECT_EQ(remove(record, true, false, "t1", nullptr, foreign.string()),
        "That worktree does not belong to the selected project");
    EXPECT_TRUE(std::filesystem::exists(foreign));
}

TEST_F(WorktreeRemove, ignored_file_needs_force)
{
    write(".gitignore", "*.log\n");
    commit_all("ignore");
    auto record = created();
    // A plain git status does not list ignored files, so the removal has to ask for them
    // explicitly or the log would vanish without a word.
    write("debug.log", "x", path_of(record));
    EXPECT_EQ(remove(record, false, false), "The isolated worktree contains uncommitted, untracked, or ignored files");
    EXPECT_TRUE(std::filesystem::exists(path_of(record) / "debug.log"));
    auto forced = remove(record, true, false);
    // Nothing was committed in the worktree, so the kept branch still points at the project's
    // HEAD. There is no error because its deletion was not asked for.
    EXPECT_EQ(forced.dump(), removal(false, record["branch"], git("rev-parse HEAD")).dump());
    EXPECT_FALSE(std::filesystem::exists(path_of(record)));
}

TEST_F(WorktreeRemove, detached_head_is_refused)
{
    auto record = created();
    // The worktree no longer stands on the branch named in the record, and force does not override
    // that.
    git("checkout -q --detach", path_of(record));
    EXPECT_EQ(remove(record, true, true), "Git could not finish worktree cleanup");
    EXPECT_TRUE(std::filesystem::exists(path_of(record)));
}

// The branch is tried only after the folder is gone, so its refusal cannot undo the removal. The
// answer therefore carries the name, the commit and the reason, which is what a later cleanup of
// the retained branch needs.
TEST_F(WorktreeRemove, unmerged_branch_is_kept_after_the_folder_goes)
{
    auto record = created();
    write("work.txt", "w\n", path_of(record));
    commit_all("work", path_of(record));
    auto kept_tip = tip(record);
    auto answer = remove(record, false, true);
    auto sentence = "The branch '" + record["branch"].get<std::string>()
        + "' is not fully merged into HEAD. Its commits were kept.";
    EXPECT_EQ(answer.dump(), removal(false, record["branch"], kept_tip, sentence).dump());
    EXPECT_FALSE(std::filesystem::exists(path_of(record)));
    EXPECT_EQ(tip(record), kept_tip);
}

// With an upstream set, being contained in it is enough, although the project's HEAD lacks the
// commit. The push with -u also wrote the branch's remote and merge settings, and the last check
// shows that they were removed; "|| true" is there because git config fails when nothing matches.
TEST_F(WorktreeRemove, branch_contained_in_its_upstream_is_deleted_though_head_lacks_it)
{
    auto record = created();
    auto branch = record["branch"].get<std::string>();
    write("work.txt", "w\n", path_of(record));
    commit_all("work", path_of(record));
    git("push -q -u origin " + branch, path_of(record));
    auto answer = remove(record, false, true);
    EXPECT_EQ(answer.dump(), removal(true).dump());
    EXPECT_EQ(git("config --get-regexp '^branch\\.' || true"), "");
}

TEST_F(WorktreeRemove, configuration_of_a_similar_name_survives)
{
    // The unescaped pattern of "a.b+c" would also match "aXbbc".
    const std::string branch = "brenvolt/a.b+c";
    const std::string look_alike = "brenvolt/aXbbc";
    // A slug cannot contain "." or "+", so the branch is made by hand and then given a worktree
    // through recreation.
    git("branch " + branch);
    auto record = call("worktree_recreate",
        { { "projectPath", repository().string() }, { "branch", branch }, { "label", "x" } });
    ASSERT_TRUE(record.is_object()) << record;
    git("config branch." + branch + ".note mine");
    git("config branch." + look_alike + ".note other");
    auto answer = remove(record, false, true);
    EXPECT_EQ(answer.dump(), removal(true).dump());
    EXPECT_EQ(git("config --get-regexp '^branch\\.'"), "branch." + look_alike + ".note other");
}

// The configuration is cleared only while git holds the branch name reserved, since somebody could
// otherwise recreate the branch and lose their settings. Without that reservation the branch is
// still deleted, but the settings stay and the answer says so: branchDeleted is true with an error
// beside it.
TEST_F(WorktreeRemove, git_without_transaction_start_keeps_the_configuration_of_the_deleted_branch)
{
    auto record = created();
    auto branch = record["branch"].get<std::string>();
    git("config branch." + branch + ".note mine");
    use_fake_git("no-transaction-start");
    auto answer = remove(record, false, true);
    EXPECT_EQ(answer.dump(),
        removal(true, nullptr, nullptr,
            "The deleted branch was recreated or Git could not reserve its name; configuration was kept")
            .dump());
    EXPECT_EQ(tip(record), "");
    EXPECT_EQ(git("config branch." + branch + ".note"), "mine");
}

TEST_F(WorktreeRemove, keeping_the_branch_and_a_branch_deleted_by_somebody_else)
{
    auto kept = created("kept");
    git("update-ref refs/brenvolt/worktrees/t1/applied HEAD^{tree}");
    // Without a thread the applied reference is left alone.
    EXPECT_EQ(remove(kept, false, false, nullptr).dump(), removal(false, kept["branch"], git("rev-parse HEAD")).dump());
    EXPECT_EQ(git("rev-parse refs/brenvolt/worktrees/t1/applied"), git("rev-parse HEAD^{tree}"));

    auto other = created("other");
    // update-ref deletes the branch although the worktree has it checked out, which git branch
    // would refuse. A branch that is already gone is answered as deleted, not as an error.
    git("update-ref -d refs/heads/" + other["branch"].get<std::string>());
    EXPECT_EQ(remove(other, true, true).dump(), removal(true).dump());
    EXPECT_FALSE(std::filesystem::exists(path_of(other)));
}

TEST_F(WorktreeRemove, retained_branch_cleanup)
{
    auto record = created();
    write("work.txt", "w\n", path_of(record));
    commit_all("work", path_of(record));
    auto kept_tip = tip(record);
    // The first removal keeps the branch and hands out its commit, which the calls below must send
    // back.
    ASSERT_EQ(remove(record, false, false)["retainedBranchOid"], kept_tip);
    struct Case {
        nlohmann::json thread;
        nlohmann::json oid;
        bool force;
        bool delete_branch;
        std::string answer;
    };
    // Each row spoils one part of a valid request: no commit, no thread, a shortened commit,
    // force, no deletion asked for, and last a full commit id that is the project's HEAD and not
    // the branch's tip.
    const Case cases[] = {
        { "t1", nullptr, false, true, "The worktree folder is missing. Review its retained branch before retrying cleanup." },
        { nullptr, kept_tip, false, true, "Retained branch cleanup needs its recorded thread and full commit identity." },
        { "t1", kept_tip.substr(0, 12), false, true,
            "Retained branch cleanup needs its recorded thread and full commit identity." },
        { "t1", kept_tip, true, true, "Retained branch cleanup requires safe deletion without force." },
        { "t1", kept_tip, false, false, "Retained branch cleanup requires safe deletion without force." },
        { "t1", git("rev-parse HEAD"), false, true,
            "The retained branch changed since removal. Review it before deleting it." },
    };
    for (const auto& row : cases)
        EXPECT_EQ(remove(record, row.force, row.delete_branch, row.thread, row.oid), row.answer) << row.oid;

    // Approved, the unmerged branch is still only deleted when merged.
    git("merge -q --no-edit " + record["branch"].get<std::string>());
    auto answer = remove(record, false, true, "t1", kept_tip);
    EXPECT_EQ(answer.dump(), removal(true).dump());
    EXPECT_EQ(tip(record), "");
    // A branch that no longer exists answers deleted without running the deletion.
    EXPECT_EQ(remove(record, false, true, "t1", kept_tip).dump(), removal(true).dump());
}

TEST_F(WorktreeRemove, branch_checked_out_elsewhere_is_kept_by_retained_cleanup)
{
    auto record = created();
    auto kept_tip = tip(record);
    ASSERT_TRUE(remove(record, false, false).is_object());
    auto elsewhere = home() / "elsewhere";
    // This worktree lies outside the managed folder, and still its checkout protects the branch.
    git("worktree add -q '" + elsewhere.string() + "' " + record["branch"].get<std::string>());
    EXPECT_EQ(remove(record, false, true, "t1", kept_tip),
        "The retained branch is checked out in another worktree. Keep it until that worktree is finished.");
    EXPECT_EQ(tip(record), kept_tip);
}

TEST_F(WorktreeRemove, a_worktree_folder_deleted_by_hand_is_cleaned_up)
{
    auto record = created();
    auto kept_tip = tip(record);
    std::filesystem::remove_all(path_of(record));
    // Git still records the worktree, with its branch checked out, until it is pruned.
    ASSERT_NE(git("worktree list --porcelain").find(record["branch"].get<std::string>()), std::string::npos);
    // No earlier removal took place here, yet the missing folder and the branch's commit are
    // enough for the cleanup. The stale record has to be pruned first, or the branch would still
    // count as checked out. It holds no commits of its own, so deleting it needs no merge.
    EXPECT_EQ(remove(record, false, true, "t1", kept_tip).dump(), removal(true).dump());
    EXPECT_EQ(tip(record), "");
    EXPECT_EQ(git("worktree list --porcelain").find(path_of(record).string()), std::string::npos);
}

}
