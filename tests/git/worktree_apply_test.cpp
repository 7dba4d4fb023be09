/*
 * Carries changes from a worktree into its project as uncommitted edits, and tests when that must
 * be refused. The apply tests share one order: create the worktree, write files, save a safety
 * checkpoint of the project, then apply with a thread id and the name of that checkpoint. Edits to
 * the project belong before the checkpoint, because an apply refuses a project that no longer
 * matches it. A successful apply records the worktree's tree in a reference of its thread, so the
 * next one carries only what came later. Refusals are checked for leaving files and reference as
 * they were.
 */
#include "worktree_fixture.hpp"

#include "git/project_git/worktree_apply.hpp"

namespace {

using tavrin_test::WorktreeFixture;
using tavrin_test::read_file;
using tavrin_vazi_lib::project_git::worktree_applied_ref;

class WorktreeApply : public WorktreeFixture {
protected:
    std::string applied(const std::string& thread)
    {
        // A missing reference makes rev-parse fail without output, and "|| true" turns that into
        // success, so the result is an empty string. Tests use this to show that no reference was
        // left.
        return git("rev-parse -q --verify refs/brenvolt/worktrees/" + thread + "/applied || true");
    }
};

TEST(WorktreeAppliedRef, thread_id_rule)
{
    EXPECT_EQ(worktree_applied_ref("T_1-a").value(), "refs/brenvolt/worktrees/T_1-a/applied");
    EXPECT_TRUE(worktree_applied_ref(std::string(80, 'a')));
    // The id becomes one component of a reference name. Allowed are 1 to 80 ASCII letters, digits,
    // "_" and "-"; the bad values are an empty id, one of 81 characters, a slash, a dot and a
    // letter outside ASCII.
    for (const std::string& bad : { std::string(), std::string(81, 'a'), std::string("a/b"), std::string("a.b"),
             std::string("\xC3\xA4") })
        EXPECT_EQ(worktree_applied_ref(bad).error(), "Checkpoint identity is invalid") << bad;
}

TEST_F(WorktreeApply, second_apply_carries_only_the_new_changes)
{
    auto record = created();
    auto path = path_of(record);
    write("README.md", "hello\nfrom worktree\n", path);
    write("new.txt", "new\n", path);
    save_safety("s1");
    auto first = apply(record, "t1", "s1");
    ASSERT_TRUE(first.is_object()) << first;
    // Two added lines in two files: one appended to README.md and one in the new file. The tree is
    // worked out separately from the worktree's files, and the dump also fixes the order of the
    // keys.
    EXPECT_EQ(first.dump(), nlohmann::ordered_json({ { "changedFiles", 2 }, { "additions", 2 }, { "deletions", 0 },
                                { "isolatedTree", reference_tree(path) } })
                                .dump());
    EXPECT_EQ(read_file(repository() / "README.md"), "hello\nfrom worktree\n");
    EXPECT_EQ(read_file(repository() / "new.txt"), "new\n");
    // Working changes only: no commit, the index untouched.
    EXPECT_EQ(git("rev-list --count HEAD"), "1");
    EXPECT_EQ(git("diff --cached --name-only"), "");
    // The returned tree and the recorded one must agree, since the next apply starts from the
    // recorded one.
    EXPECT_EQ(first["isolatedTree"], applied("t1"));

    // The project's copy of new.txt is edited by hand; the next apply must not carry the
    // first change again, so it applies cleanly on top.
    write("new.txt", "new\nproject line\n");
    write("later.txt", "later\n", path);
    // The project has changed since "s1", through the first apply and the edit by hand, so that
    // checkpoint would be refused now.
    save_safety("s2");
    auto second = apply(record, "t1", "s2");
    ASSERT_TRUE(second.is_object()) << second;
    // Only later.txt differs from the tree recorded by the first apply. Measured from the
    // worktree's first commit it would be three files.
    EXPECT_EQ(second["changedFiles"], 1);
    EXPECT_EQ(read_file(repository() / "later.txt"), "later\n");
    EXPECT_EQ(read_file(repository() / "new.txt"), "new\nproject line\n");
}

TEST_F(WorktreeApply, empty_patch_still_moves_the_reference)
{
    auto record = created();
    save_safety("s1");
    // Taken after the checkpoint is saved, so that the comparison at the end covers the apply
    // alone.
    auto before = listing(repository());
    auto answer = apply(record, "t1", "s1");
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["changedFiles"], 0);
    EXPECT_EQ(answer["additions"], 0);
    // The reference is set even though there was nothing to carry.
    EXPECT_EQ(answer["isolatedTree"], applied("t1"));
    EXPECT_EQ(listing(repository()), before);
}

TEST_F(WorktreeApply, conflicting_patch_leaves_project_and_reference_unchanged)
{
    auto record = created();
    write("README.md", "worktree\n", path_of(record));
    write("README.md", "project\n");
    // Saved after the project's own edit, so the checkpoint matches and the refusal comes from the
    // conflicting patch.
    save_safety("s1");
    auto before = listing(repository());
    auto answer = apply(record, "t1", "s1");
    ASSERT_TRUE(answer.is_string()) << answer;
    // The wording is left open; what matters is that some reason is given.
    EXPECT_FALSE(answer.get<std::string>().empty());
    EXPECT_EQ(listing(repository()), before);
    EXPECT_EQ(applied("t1"), "");
    EXPECT_EQ(temporary_leftovers(), 0u);
}

TEST_F(WorktreeApply, binary_file_is_carried_byte_for_byte)
{
    auto record = created();
    // The length is given because the first byte is NUL and a plain literal would end there: 4
    // bytes, a space, 6 letters, a NUL and a line break make 13.
    std::string bytes("\x00\x01\xFF\xFE binary\x00\n", 13);
    write("image.bin", bytes, path_of(record));
    save_safety("s1");
    auto answer = apply(record, "t1", "s1");
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(read_file(repository() / "image.bin"), bytes);
}

TEST_F(WorktreeApply, diff_display_settings_never_shape_the_carried_patch)
{
    // Settings a user may keep for reading diffs: none of them may change what reaches the
    // project, neither by failing the apply nor by carrying other bytes or nothing at all.
    write(".git/info/attributes", "*.bin diff=shout\n");
    struct Case {
        const char* name;
        const char* setting;
    };
    // In Git these settings replace file content with converted text, hand the diff to a command
    // that prints nothing, drop the a/ and b/ prefixes, add colour codes, and leave out the
    // context lines.
    const Case cases[] = {
        { "textconv", "diff.shout.textconv 'sed s/raw/RAW/'" },
        { "external", "diff.external true" },
        { "noprefix", "diff.noprefix true" },
        { "color", "color.ui always" },
        { "context", "diff.context 0" },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto record = created(row.name);
        auto path = path_of(record);
        // Built on the project's current content, which grows by one line per row because each row
        // ends with a commit.
        auto readme = read_file(repository() / "README.md") + "line from " + row.name + "\n";
        // The count keeps the NUL: 3 letters, the NUL and 9 characters make 13. The content begins
        // with "raw", which the textconv row would turn into "RAW" if its output were carried.
        std::string bytes = std::string("raw\0bytes of ", 13) + row.name + "\n";
        write("README.md", readme, path);
        write(std::string("src/") + row.name + ".bin", bytes, path);
        git(std::string("config ") + row.setting);
        save_safety(std::string("s-") + row.name);
        auto answer = apply(record, std::string("t-") + row.name, std::string("s-") + row.name);
        // Removed before the results are checked, so that a row does not pass its setting on to
        // the next. The key is the text before the first space, for example "diff.noprefix" from
        // "diff.noprefix true".
        git(std::string("config --unset ") + std::string(row.setting).substr(0, std::string(row.setting).find(' ')));
        if (answer.is_object()) {
            EXPECT_EQ(answer["changedFiles"], 2);
        } else {
            // Records the failure without leaving the test, so the remaining settings are still
            // tried.
            ADD_FAILURE() << answer;
        }
        EXPECT_EQ(read_file(repository() / "README.md"), readme);
        auto carried = repository() / "src" / (std::string(row.name) + ".bin");
        // A file that did not arrive is compared as "(missing)", which shows in the failure
        // message.
        EXPECT_EQ(std::filesystem::exists(carried) ? read_file(carried) : std::string("(missing)"), bytes);
        // Commits what was carried, so the next row's worktree starts from the same files as the
        // project. An empty commit is allowed for a row that carried nothing.
        git(std::string("add -A && git commit -q --allow-empty -m ") + row.name);
    }
}

TEST_F(WorktreeApply, option_shaped_base_commit_is_never_an_option)
{
    auto record = created();
    write("a.txt", "a\n", path_of(record));
    save_safety("s1");
    auto target = home() / "written-by-git";
    // The last argument stands where a base commit is expected. Git's diff would read this text as
    // an option and write its output to the named file.
    auto answer = apply(record, "t1", "s1", "--output=" + target.string());
    EXPECT_EQ(answer, "The worktree's last applied source state is no longer available");
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(path_of(record) / ("--output=" + target.string())));
}

TEST_F(WorktreeApply, refusals_before_anything_changes)
{
    auto record = created();
    write("a.txt", "a\n", path_of(record));
    save_safety("s1");
    auto other = home() / "other";
    shell(with_path("git init -q -b main '{}'", other));
    git("commit -q --allow-empty -m first", other);
    // A copy of a valid record with only its path changed to an unrelated repository, so the
    // refusal must come from comparing that path with the project.
    auto foreign = record;
    foreign["path"] = other.string();
    struct Case {
        nlohmann::ordered_json record;
        std::string thread;
        std::string safety;
        std::string base;
        std::string answer;
    };
    // An empty base means that none is given. The 40 digits have the form of an object id but name
    // no object here. Each row has one fault, so it can only meet its own sentence.
    const Case cases[] = {
        { record, "a/b", "s1", "", "Checkpoint identity is invalid" },
        { record, "", "s1", "", "Checkpoint identity is invalid" },
        { record, "t1", "s1", "0123456789012345678901234567890123456789",
            "The worktree's last applied source state is no longer available" },
        { foreign, "t1", "s1", "", "That worktree does not belong to the selected project" },
        { record, "t1", "missing", "", "A current safety checkpoint is required before changing the project" },
    };
    for (const auto& row : cases)
        EXPECT_EQ(apply(row.record, row.thread, row.safety, row.base), row.answer) << row.thread << row.base;
    EXPECT_FALSE(std::filesystem::exists(repository() / "a.txt"));
}

TEST_F(WorktreeApply, a_project_changed_while_the_apply_runs_is_refused_and_the_reference_put_back)
{
    // The project is changed by a hook of the applied reference's move: after the apply
    // proved the project to be its safety checkpoint, right before its files are written.
    struct Case {
        const char* name;
        const char* change;
        bool refused;
    };
    // The last row replaces README.md with a new file of the same content. It must not be refused,
    // so the check has to compare contents and not file times or inodes.
    const Case cases[] = {
        { "edited", "printf 'meanwhile\\n' >> README.md", true },
        { "new file", "printf 'new\\n' > meanwhile.txt", true },
        { "deleted", "rm README.md", true },
        { "same bytes written again", "cp README.md copy && mv copy README.md", false },
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The row's index gives the threads t0 to t3, so each row starts without an applied
        // reference.
        auto thread = std::string("t") + std::to_string(&row - cases);
        auto record = created(row.name);
        write("carried.txt", std::string("carried from ") + row.name + "\n", path_of(record));
        save_safety("s-" + thread);
        auto marker = home() / ("changed-" + thread);
        // Git runs this hook with the state of a reference update as its first argument and the
        // references on standard input. It acts on "prepared" for a worktrees/ reference only. The
        // marker makes it act once: putting the reference back is an update as well and would
        // otherwise change the project again.
        write(".git/hooks/reference-transaction",
            "#!/bin/sh\n[ \"$1\" = prepared ] || exit 0\ngrep -q worktrees/ || exit 0\n[ -e '" + marker.string()
                + "' ] && exit 0\ntouch '" + marker.string() + "'\ncd '" + repository().string() + "' && "
                + row.change + "\n");
        std::filesystem::permissions(repository() / ".git/hooks/reference-transaction", std::filesystem::perms::owner_all);
        auto answer = apply(record, thread, "s-" + thread);
        // Removed at once, so that no later reference update in this test runs it.
        std::filesystem::remove(repository() / ".git/hooks/reference-transaction");
        // Without this check a hook that never ran would let the last row pass for the wrong
        // reason.
        ASSERT_TRUE(std::filesystem::exists(marker));
        if (row.refused) {
            EXPECT_EQ(answer, "The project changed after its safety checkpoint was created; no files were applied");
            EXPECT_FALSE(std::filesystem::exists(repository() / "carried.txt"));
            // The reference had already been moved when the change was noticed. As it did not
            // exist before, putting it back means deleting it.
            EXPECT_EQ(applied(thread), "");
        } else {
            ASSERT_TRUE(answer.is_object()) << answer;
            EXPECT_EQ(answer["changedFiles"], 1);
            EXPECT_EQ(read_file(repository() / "carried.txt"), std::string("carried from ") + row.name + "\n");
            EXPECT_EQ(applied(thread), answer["isolatedTree"].get<std::string>());
        }
        EXPECT_EQ(temporary_leftovers(), 0u);
        // Back to HEAD for the next row.
        git("checkout -q -- . && git clean -qfd");
    }
}

TEST_F(WorktreeApply, a_project_changed_since_its_safety_checkpoint_is_refused_first)
{
    auto record = created();
    write("carried.txt", "carried\n", path_of(record));
    save_safety("s1");
    write("README.md", "changed after the safety checkpoint\n");
    auto before = listing(repository());
    // This sentence differs from the one for a change during the apply: here the mismatch is found
    // at the start, and a new checkpoint is all the user needs.
    EXPECT_EQ(apply(record, "t1", "s1"),
        "The project changed after its safety checkpoint was created; save a new safety checkpoint and try again");
    EXPECT_EQ(listing(repository()), before);
    EXPECT_EQ(applied("t1"), "");
    EXPECT_EQ(temporary_leftovers(), 0u);
}

TEST_F(WorktreeApply, an_ignored_file_in_the_way_is_refused_and_the_reference_put_back)
{
    write(".gitignore", "*.log\n");
    commit_all("ignore logs");
    auto record = created();
    auto path = path_of(record);
    // With the ignore rule gone in the worktree, its build.log counts as a change to carry. In the
    // project the same name is still ignored.
    write(".gitignore", "", path);
    write("build.log", "from the worktree\n", path);
    // Being ignored, this file is not part of the safety checkpoint, so overwriting it could not
    // be undone from there.
    write("build.log", "the user's own log\n");
    save_safety("s1");
    auto before = listing(repository());
    auto answer = apply(record, "t1", "s1");
    EXPECT_EQ(answer, "Checkpoint restore cannot overwrite the ignored file at build.log");
    EXPECT_EQ(listing(repository()), before);
    // Also empty after the refusal, so a later apply would still carry the file once the log is
    // out of the way.
    EXPECT_EQ(applied("t1"), "");
    EXPECT_EQ(temporary_leftovers(), 0u);
}

TEST_F(WorktreeApply, deletions_modes_and_links_arrive_and_the_next_checkpoint_sees_the_project_as_it_stands)
{
    write("old.txt", "old\n");
    write("tool.sh", "echo tool\n");
    write("keep/a.txt", "a\n");
    commit_all("more files");
    auto record = created();
    auto path = path_of(record);
    std::filesystem::remove(path / "old.txt");
    std::filesystem::permissions(path / "tool.sh", std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    std::filesystem::create_symlink("keep/a.txt", path / "link");
    write("deep/new/file.txt", "deep\n", path);
    write("keep/a.txt", "a\nchanged\n", path);
    save_safety("s1");
    auto answer = apply(record, "t1", "s1");
    ASSERT_TRUE(answer.is_object()) << answer;
    // The five are old.txt deleted, tool.sh with a new mode, link added, deep/new/file.txt added
    // and keep/a.txt changed.
    EXPECT_EQ(answer["changedFiles"], 5);
    // The project now holds exactly the worktree's files.
    EXPECT_EQ(reference_tree(), reference_tree(path));
    EXPECT_FALSE(std::filesystem::exists(repository() / "old.txt"));
    // Reads the link itself; a copy of the file it points to would not pass.
    EXPECT_EQ(std::filesystem::read_symlink(repository() / "link"), "keep/a.txt");
    EXPECT_NE(std::filesystem::status(repository() / "tool.sh").permissions() & std::filesystem::perms::owner_exec,
        std::filesystem::perms::none);
    // A file rewritten at once with as many bytes: the next checkpoint still reads it.
    write("keep/a.txt", "b\nchanged\n");
    // The old and the new content of keep/a.txt are 10 bytes each and written moments apart, so
    // size and time alone may not show the change. The checkpoint must still hold the new bytes.
    auto next = checkpoint("checkpoint_create", "after-apply");
    ASSERT_TRUE(next.is_object()) << next;
    // The checkpoint is a commit, and its tree must equal the one worked out from the project's
    // files.
    EXPECT_EQ(git("rev-parse " + next["commit"].get<std::string>() + "^{tree}"), reference_tree());
    EXPECT_EQ(git("diff --cached --name-only"), "");
}

TEST_F(WorktreeApply, baseline_records_the_tree_of_a_commit)
{
    auto head = git("rev-parse HEAD");
    auto tree = git("rev-parse HEAD^{tree}");
    auto answer = call("worktree_set_applied_baseline",
        { { "threadId", "t1" }, { "projectPath", repository().string() }, { "baseline", head } });
    // A commit goes in and its tree comes back, the same kind of id that an apply records.
    EXPECT_EQ(answer, tree);
    EXPECT_EQ(applied("t1"), tree);
    // An unresolvable baseline is reported before an invalid thread id.
    auto both_bad = call("worktree_set_applied_baseline",
        { { "threadId", "a/b" }, { "projectPath", repository().string() }, { "baseline", "nothing" } });
    // Both arguments are wrong here, so the sentence shows which is looked at first; the next call
    // repairs the baseline and gets the other one.
    EXPECT_EQ(both_bad, "The saved worktree baseline is no longer available");
    auto bad_thread = call("worktree_set_applied_baseline",
        { { "threadId", "a/b" }, { "projectPath", repository().string() }, { "baseline", head } });
    EXPECT_EQ(bad_thread, "Checkpoint identity is invalid");
}

}
