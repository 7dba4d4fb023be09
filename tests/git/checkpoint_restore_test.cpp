// Checkpoint restore behind a safety checkpoint, against real Git repositories: what it
// writes and deletes, and what it refuses before anything changes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checkpoint_fixture.hpp"
#include "git/project_git/checkpoint.hpp"
#include "git/project_git/checkpoint_restore.hpp"

namespace {

namespace fs = std::filesystem;
namespace project_git = tavrin_vazi_lib::project_git;
using nlohmann::ordered_json;
using tavrin_test::CheckpointFixture;

// Adds a way to see which files a restore wrote: age_files moves modification times 48 hours back,
// and touched_files later lists those less than an hour old. The wide gap between the two keeps a
// slow run or coarse file times from blurring the result.
class CheckpointRestoreTest : public CheckpointFixture {
protected:
    /// Sets every file's modification time to an old one, so a rewrite shows.
    void age_files()
    {
        auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
        for (auto walk = fs::recursive_directory_iterator(repository()); walk != fs::recursive_directory_iterator();
             ++walk) {
            if (walk->path().filename() == ".git") {
                // Skipping the entry alone would still let the iterator descend into it on the
                // next step, so recursion is switched off as well and Git's own files keep their
                // times.
                walk.disable_recursion_pending();
                continue;
            }
            // is_regular_file follows links, so a link to a file has to be ruled out separately;
            // last_write_time would otherwise change the file it points to.
            if (walk->is_regular_file() && !walk->is_symlink())
                fs::last_write_time(walk->path(), old);
        }
    }

    /// The files whose modification time is recent.
    std::vector<std::string> touched_files()
    {
        std::vector<std::string> touched;
        auto recent = fs::file_time_type::clock::now() - std::chrono::hours(1);
        for (auto walk = fs::recursive_directory_iterator(repository()); walk != fs::recursive_directory_iterator();
             ++walk) {
            if (walk->path().filename() == ".git") {
                walk.disable_recursion_pending();
                continue;
            }
            // Links are left out here too, so a link that was put back does not appear in the list
            // and has to be checked by its target.
            if (walk->is_regular_file() && !walk->is_symlink() && fs::last_write_time(walk->path()) > recent)
                touched.push_back(walk->path().lexically_relative(repository()).string());
        }
        // Directory iteration has no fixed order, and the result is compared with a literal list.
        std::sort(touched.begin(), touched.end());
        return touched;
    }
};

// One turn changes content, deletes, adds, flips a mode, retargets a link and writes an ignored
// file, so a single restore has to handle them all. A second restore, aimed at the first safety
// checkpoint, then has to bring the turn back.
TEST_F(CheckpointRestoreTest, restores_a_turn_and_the_safety_checkpoint_undoes_it)
{
    write(".gitignore", "*.log\n");
    write("keep.txt", "keep\n");
    write("edit.txt", "before\n");
    write("gone.txt", "deleted by the turn\n");
    write("deep/stay.txt", "stay\n");
    write("run.sh", "#!/bin/sh\n");
    fs::permissions(repository() / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_symlink("keep.txt", repository() / "link");
    commit_all();
    // Leaves "staged" in the index while the file on disk returns to "before". The index now
    // differs from both HEAD and the working files, so a restore that rebuilt or refreshed it
    // would show in the byte comparison further down.
    write("edit.txt", "staged\n");
    git("add edit.txt");
    write("edit.txt", "before\n");
    auto index_bytes = tavrin_test::read_file(repository() / ".git/index");
    auto head = git("rev-parse HEAD");

    checkpoint("checkpoint_create", "turn");
    write("edit.txt", "after\n");
    fs::remove(repository() / "gone.txt");
    write("added/nested/new.txt", "new\n");
    write("deep/more.txt", "more\n");
    write("build.log", "ignored\n");
    fs::permissions(repository() / "run.sh", fs::perms::owner_exec, fs::perm_options::remove);
    fs::remove(repository() / "link");
    fs::create_symlink("edit.txt", repository() / "link");
    checkpoint("checkpoint_complete", "turn");
    // A listing records type, content and link target but no permission bits, which is why the
    // mode of run.sh has its own check.
    auto after_state = listing(repository());

    save_safety("safety-1");
    // Has to come after the last write of the test and before the restore, so that a recent time
    // can stem from the restore alone.
    age_files();
    auto restored = restore("turn", "before", "safety-1");
    ASSERT_TRUE(restored.is_object()) << restored;
    EXPECT_EQ(restored["commit"], git("rev-parse refs/brenvolt/checkpoints/turn/before"));
    // The seven are .gitignore, keep.txt, edit.txt, gone.txt, deep/stay.txt, run.sh and the link.
    // build.log is ignored and did not exist when the checkpoint was made.
    EXPECT_EQ(restored["fileCount"], 7);
    EXPECT_EQ(restored["branch"], "main");
    EXPECT_EQ(restored["head"], head);
    EXPECT_EQ(tavrin_test::read_file(repository() / "edit.txt"), "before\n");
    EXPECT_EQ(tavrin_test::read_file(repository() / "gone.txt"), "deleted by the turn\n");
    // Removing added/nested/new.txt must also take away the two folders it leaves empty, while
    // deep stays because stay.txt is still in it.
    EXPECT_FALSE(fs::exists(repository() / "added"));
    EXPECT_FALSE(fs::exists(repository() / "deep/more.txt"));
    EXPECT_TRUE(fs::exists(repository() / "deep/stay.txt"));
    EXPECT_EQ(tavrin_test::read_file(repository() / "build.log"), "ignored\n");
    EXPECT_EQ(fs::read_symlink(repository() / "link"), "keep.txt");
    EXPECT_NE(fs::status(repository() / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
    // Only what differs was written.
    EXPECT_EQ(touched_files(), (std::vector<std::string> { "edit.txt", "gone.txt", "run.sh" }));
    // Compares the files on disk, hashed through a separate index, with the tree of the checkpoint
    // commit; "^{tree}" turns the commit into its tree. This also covers the modes, which listing
    // leaves out.
    EXPECT_EQ(reference_tree(), git("rev-parse refs/brenvolt/checkpoints/turn/before^{tree}"));
    EXPECT_EQ(tavrin_test::read_file(repository() / ".git/index"), index_bytes);
    EXPECT_EQ(git("rev-parse HEAD"), head);
    EXPECT_EQ(git("symbolic-ref --short HEAD"), "main");

    // The safety checkpoint brings the turn back, behind a safety checkpoint of its own.
    save_safety("safety-2");
    auto back = restore("safety-1", "after", "safety-2");
    ASSERT_TRUE(back.is_object()) << back;
    EXPECT_EQ(listing(repository()), after_state);
    EXPECT_EQ(temporary_leftovers(), 0u);
}

TEST_F(CheckpointRestoreTest, the_checkpoint_after_a_restore_starts_from_the_restored_files)
{
    write(".gitignore", "*.log\n");
    write("edit.txt", "before\n");
    write("gone.txt", "gone\n");
    commit_all();
    auto record = repository() / ".git/brenvolt-checkpoint.index.base";
    struct Case {
        const char* name;
        std::function<void()> after_restore;
    };
    const Case cases[] = {
        { "nothing changed", [] {} },
        // Rewritten at once with as many bytes: the next checkpoint still reads it.
        { "a restored file rewritten", [this] { write("edit.txt", "BEFORE\n"); } },
        { "a new file", [this] { write("fresh.txt", "fresh\n"); } },
        { "a restored file deleted", [this] { fs::remove(repository() / "gone.txt"); } },
        { "an ignored file", [this] { write("run.log", "log\n"); } },
    };
    // Numbers the ids and logs, since the rows share one repository and the checkpoints of earlier
    // rounds remain in it.
    int round = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        auto turn = "turn-" + std::to_string(++round);
        auto safety = "safety-" + std::to_string(round);
        checkpoint("checkpoint_create", turn);
        write("edit.txt", "after\n");
        fs::remove(repository() / "gone.txt");
        write("added/new.txt", "new\n");
        checkpoint("checkpoint_complete", turn);
        save_safety(safety);
        auto restored = restore(turn, "before", safety);
        ASSERT_TRUE(restored.is_object()) << restored;
        EXPECT_EQ(reference_tree(), git("rev-parse refs/brenvolt/checkpoints/" + turn + "/before^{tree}"));
        // The restored state has HEAD's very paths, and says so.
        EXPECT_TRUE(fs::exists(record));
        // Runs before logging starts and before the next checkpoint, so that checkpoint is the
        // first one to meet the change.
        row.after_restore();
        use_fake_git("log-commands");
        auto log = home() / ("runs-" + std::to_string(round) + ".log");
        env().set("FAKE_GIT_LOG", log.string());
        auto next = checkpoint("checkpoint_create", "next-" + std::to_string(round));
        // Sends later logging to another file. The log of this round then holds the runs of the
        // one checkpoint_create above, and not those of the helpers that follow or of the next
        // round's setup.
        env().set("FAKE_GIT_MODE", "log-commands");
        env().set("FAKE_GIT_LOG", (home() / "ignored.log").string());
        ASSERT_TRUE(next.is_object()) << next;
        EXPECT_EQ(git("rev-parse " + next["commit"].get<std::string>() + "^{tree}"), reference_tree());
        auto runs = tavrin_test::read_file(log);
        // The next checkpoint must come out right without either command, in the rows with a new
        // or an ignored file as well. That is the sign that it started from the state the restore
        // left behind instead of working it out again.
        EXPECT_EQ(runs.find("diff-index"), std::string::npos) << runs;
        EXPECT_EQ(runs.find("check-ignore"), std::string::npos) << runs;
        // Puts the tracked files back, for instance "BEFORE" to "before" and the deleted gone.txt,
        // and removes untracked files, so the next row starts from the commit. Without -x, clean
        // leaves ignored files such as run.log in place.
        git("checkout -q -- . && git clean -qfd");
    }
    EXPECT_EQ(temporary_leftovers(), 0u);
}

TEST_F(CheckpointRestoreTest, refuses_without_a_current_safety_checkpoint)
{
    write("a.txt", "a\n");
    write(".gitignore", "*.log\n");
    commit_all();
    checkpoint("checkpoint_create", "turn");
    write("a.txt", "b\n");
    checkpoint("checkpoint_complete", "turn");

    EXPECT_EQ(restore("never", "before", "turn"), "That checkpoint snapshot is no longer available");
    // This checkpoint is created but never completed, so its id exists and yet it does not count
    // as a safety checkpoint.
    checkpoint("checkpoint_create", "half");
    EXPECT_EQ(restore("turn", "before", "half"), "A current safety checkpoint is required before restoring");

    save_safety("safety");
    write("a.txt", "edited after the safety checkpoint\n");
    auto state = listing(repository());
    // The edit makes the project differ from what "safety" saved, and a restore would lose it for
    // good. The listing taken just before shows that the refusal came ahead of any write.
    EXPECT_EQ(restore("turn", "before", "safety"),
        "The project changed after its safety checkpoint was created; save a new safety checkpoint and try again");
    EXPECT_EQ(listing(repository()), state);

    // An ignored file may change.
    write("a.txt", "b\n");
    write("debug.log", "ignored\n");
    // The same safety checkpoint is accepted again, because a.txt is back to the "b" it saved.
    // What counts is the content, not whether the file was written in between.
    EXPECT_TRUE(restore("turn", "before", "safety").is_object());
    EXPECT_EQ(tavrin_test::read_file(repository() / "a.txt"), "a\n");

    call("checkpoint_delete", { { "id", "turn" }, { "cwd", repository().string() } });
    save_safety("safety-2");
    // safety-2 matches the project, so the missing target is the one thing left to refuse. Asking
    // for "after" shows that deleting a checkpoint takes that side away too.
    EXPECT_EQ(restore("turn", "after", "safety-2"), "That checkpoint snapshot is no longer available");
}

// In each row the obstacle can be found by looking at the project first, so the restore has to
// refuse with the exact sentence and leave the listing unchanged. The turn creates the obstacle,
// and going back to "before" would have to run over it.
TEST_F(CheckpointRestoreTest, foreseeable_refusals_leave_every_file_in_place)
{
    struct Row {
        const char* name;
        std::function<void(CheckpointRestoreTest&)> turn;
        std::string expected;
    };
    std::vector<Row> rows {
        { "submodule the target lacks",
            [](CheckpointRestoreTest& t) {
                auto library = t.home() / "library";
                fs::create_directories(library);
                t.git("init -q -b main", library);
                t.write("lib.c", "int lib;\n", library);
                t.commit_all("library", library);
                // This file is absent from the target and sorts ahead of the obstacle. A restore
                // that checked while it worked would already have deleted it when it reached sub,
                // and the listing would show that. The other rows write it for the same reason.
                t.write("a-first.txt", "sorts before\n");
                // Git refuses to clone a submodule from a local path by default, so the file
                // protocol is allowed for this one command.
                t.git("-c protocol.file.allow=always submodule --quiet add '" + library.string() + "' sub");
            },
            "Checkpoint restore cannot replace the nested repository or directory at sub" },
        { "embedded repository the target lacks",
            [](CheckpointRestoreTest& t) {
                auto inner = t.repository() / "inner";
                fs::create_directories(inner);
                t.git("init -q -b main", inner);
                t.write("x.txt", "x\n", inner);
                t.commit_all("inner", inner);
                t.write("a-first.txt", "sorts before\n");
            },
            "Checkpoint restore cannot replace the nested repository or directory at inner" },
        { "ignored file at a target path",
            [](CheckpointRestoreTest& t) {
                fs::remove(t.repository() / "out/result.txt");
                // The "before" checkpoint holds out/result.txt, but from here on the folder is
                // ignored. The new content written below is thus in no checkpoint, and overwriting
                // it could not be undone.
                t.write(".gitignore", "out/\n");
                t.write("a-first.txt", "sorts before\n");
                t.write("out/result.txt", "ignored now\n");
            },
            "Checkpoint restore cannot overwrite the ignored file at out/result.txt" },
        { "ignored symbolic link where a target folder was",
            [](CheckpointRestoreTest& t) {
                fs::remove_all(t.repository() / "out");
                // Written without a trailing slash, because "out/" matches folders and not a
                // symbolic link of that name.
                t.write(".gitignore", "out\n");
                t.write("a-first.txt", "sorts before\n");
                // The link leads out of the repository to the home folder, so writing
                // out/result.txt through it would create a file outside the project.
                fs::create_directory_symlink(t.home(), t.repository() / "out");
            },
            "Checkpoint restore cannot safely replace out because it may contain ignored or external files" },
        { "file replacing a folder that holds ignored files",
            [](CheckpointRestoreTest& t) {
                fs::remove(t.repository() / "plain.txt");
                t.write("plain.txt/inside.txt", "tracked\n");
                // Going back needs a file at plain.txt, which means removing the folder.
                // inside.txt is saved in the safety checkpoint, but this ignored file is not and
                // would be lost.
                t.write("plain.txt/cache.tmp", "ignored\n");
                t.write(".gitignore", "*.tmp\n");
                t.write("a-first.txt", "sorts before\n");
            },
            "Checkpoint restore cannot replace the nested repository or directory at plain.txt" },
    };
    int number = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts each row from a new repository, as the previous one may have left a submodule, a
        // nested repository or ignore rules behind.
        fs::remove_all(repository());
        fs::create_directories(repository());
        git("init -q -b main");
        write("plain.txt", "plain\n");
        commit_all();
        // Untracked, so an ignore rule can take it out of a later state.
        write("out/result.txt", "result\n");
        auto id = "turn-" + std::to_string(++number);
        checkpoint("checkpoint_create", id);
        row.turn(*this);
        auto completed = checkpoint("checkpoint_complete", id);
        ASSERT_TRUE(completed.is_object()) << completed;
        save_safety("safety-" + id);
        // Taken after the safety checkpoint, right before the call, so any difference afterwards
        // comes from the refused restore.
        auto state = listing(repository());
        EXPECT_EQ(restore(id, "before", "safety-" + id), row.expected);
        EXPECT_EQ(listing(repository()), state);
        EXPECT_EQ(temporary_leftovers(), 0u);
    }
}

// The path "a" is a file on one side and a folder on the other, so both directions depend on
// order: a/b.txt and its folder must go before the file can be written, and the file must go
// before the folder can be made.
TEST_F(CheckpointRestoreTest, a_file_becomes_a_folder_and_back)
{
    write("a", "a file\n");
    write("keep.txt", "k\n");
    commit_all();
    checkpoint("checkpoint_create", "turn");
    fs::remove(repository() / "a");
    write("a/b.txt", "inside\n");
    checkpoint("checkpoint_complete", "turn");

    save_safety("s1");
    auto before = restore("turn", "before", "s1");
    ASSERT_TRUE(before.is_object()) << before;
    EXPECT_EQ(tavrin_test::read_file(repository() / "a"), "a file\n");
    save_safety("s2");
    auto after = restore("turn", "after", "s2");
    ASSERT_TRUE(after.is_object()) << after;
    EXPECT_EQ(tavrin_test::read_file(repository() / "a/b.txt"), "inside\n");
}

TEST_F(CheckpointRestoreTest, a_turn_that_only_added_files_is_undone_down_to_the_root)
{
    // An empty commit gives the repository a HEAD with no files in it, so the target tree is empty
    // and fileCount is 0.
    git("commit -q --allow-empty -m empty");
    checkpoint("checkpoint_create", "turn");
    write("x/y/z.txt", "z\n");
    write("top.txt", "t\n");
    checkpoint("checkpoint_complete", "turn");
    save_safety("s");
    auto restored = restore("turn", "before", "s");
    ASSERT_TRUE(restored.is_object()) << restored;
    EXPECT_EQ(restored["fileCount"], 0);
    EXPECT_TRUE(fs::is_directory(repository()));
    auto left = listing(repository());
    // listing reports .git as a single entry and does not look inside, so one entry means that x,
    // x/y and both files are gone while the root folder itself was kept.
    EXPECT_EQ(left.size(), 1u) << left.begin()->first;
    EXPECT_TRUE(left.contains(".git"));
}

// Calls the three checks directly with hand-made paths, without checkpoints or a commit. They
// answer with the first problem they meet, so the order of the paths decides which sentence comes
// back.
TEST_F(CheckpointRestoreTest, checks_on_their_own)
{
    write("a.txt", "a\n");
    write("f", "file\n");
    fs::create_symlink(home(), repository() / "link");
    fs::create_directories(repository() / "dir");
    write("ignored.txt", "x\n");
    auto root = repository();
    using Set = project_git::ProjectPathSet;

    // a.txt sits at the root and dir is a real folder, so both pass; f is a file where a folder is
    // needed and ends the check before link/z is looked at.
    auto parents = project_git::check_replaceable_parents(root, { "a.txt", "dir/x", "f/y", "link/z" }, Set {});
    // error() may be read just when the call failed. A success is compared as an empty string
    // instead, so an unexpected pass shows up as an ordinary mismatch.
    EXPECT_EQ(parents ? "" : parents.error(),
        "Checkpoint restore cannot safely replace f because it may contain ignored or external files");
    // Naming f and link in the set lets the same two paths through.
    EXPECT_TRUE(project_git::check_replaceable_parents(root, { "f/y", "link/z" }, Set { "f", "link" }));

    // Three paths pass for different reasons: a.txt is in the set, dir is a folder and nothing
    // exists at missing. ignored.txt is a file on disk that neither set names, so it is the one
    // reported.
    auto ignored = project_git::check_ignored_overwrites(root, { "a.txt", "dir", "missing", "ignored.txt" },
        Set { "a.txt" }, Set {});
    EXPECT_EQ(ignored ? "" : ignored.error(), "Checkpoint restore cannot overwrite the ignored file at ignored.txt");
    // ".//a.txt" has to count as the "a.txt" in the set, although it is spelled differently.
    EXPECT_TRUE(project_git::check_ignored_overwrites(root, { "f/ignored.txt", ".//a.txt" }, Set { "a.txt" }, Set { "f" }));

    // A plain file may be removed, but dir is a folder where a file was expected. The link is not
    // reached in this call and gets its own below.
    auto removals = project_git::check_removals(root, { "a.txt", "dir", "link/q" });
    EXPECT_EQ(removals ? "" : removals.error(),
        "Checkpoint restore cannot replace the nested repository or directory at dir");
    removals = project_git::check_removals(root, { "f/q" });
    EXPECT_EQ(removals ? "" : removals.error(), "Checkpoint restore stopped because f is not a directory");
    removals = project_git::check_removals(root, { "link/q" });
    EXPECT_EQ(removals ? "" : removals.error(), "Checkpoint restore stopped because link is a symbolic-link directory");
}

TEST_F(CheckpointRestoreTest, safety_check_for_other_changes)
{
    write("a.txt", "a\n");
    commit_all();
    auto root = fs::canonical(repository());
    auto missing = project_git::require_current_safety_checkpoint(root, "none");
    EXPECT_EQ(missing ? "" : missing.error(), "A current safety checkpoint is required before changing the project");
    save_safety("s");
    auto current = project_git::require_current_safety_checkpoint(root, "s");
    ASSERT_TRUE(current) << current.error();
    // On success the check answers the tree id of the safety checkpoint, which can be passed
    // straight on to restore_project_tree.
    EXPECT_EQ(*current, git("rev-parse refs/brenvolt/checkpoints/s/after^{tree}"));
    write("a.txt", "b\n");
    auto changed = project_git::require_current_safety_checkpoint(root, "s");
    EXPECT_EQ(changed ? "" : changed.error(),
        "The project changed after its safety checkpoint was created; save a new safety checkpoint and try again");
    // The same tree is given for both arguments, yet the call must be refused: a.txt now holds
    // "b", so the project no longer matches it. The check is thus made again here and does not
    // rest on the earlier one.
    auto replaced = project_git::restore_project_tree(root, *current, *current);
    EXPECT_EQ(replaced ? "" : replaced.error(),
        "The project changed after its safety checkpoint was created; no files were applied");
}

TEST_F(CheckpointRestoreTest, two_restores_at_once_run_one_after_the_other)
{
    // Enough files that two write-outs at once would meet on the same ones.
    for (int round = 0; round < 2; ++round) {
        for (int file = 0; file < 200; ++file)
            write("files/f" + std::to_string(file) + ".txt", "before " + std::to_string(round) + "\n");
        auto turn = "turn-" + std::to_string(round);
        ASSERT_TRUE(checkpoint("checkpoint_create", turn).is_object());
        for (int file = 0; file < 200; ++file)
            write("files/f" + std::to_string(file) + ".txt", "after " + std::to_string(round) + "\n");
        ASSERT_TRUE(checkpoint("checkpoint_complete", turn).is_object());
        // Despite its name this is the tree of the "after" files, which are on disk at this point.
        // The last line of the round asks that the project has moved away from it.
        auto target = reference_tree();
        // Both safety checkpoints are saved from the same state, so either restore may go first
        // and would succeed on its own.
        save_safety("safety-a-" + std::to_string(round));
        save_safety("safety-b-" + std::to_string(round));

        // The async policy forces a thread of its own. Under the default policy the call could be
        // put off until get(), and the two would never overlap.
        auto first = std::async(std::launch::async, [&] { return restore(turn, "before", "safety-a-" + std::to_string(round)); });
        auto second = std::async(std::launch::async, [&] { return restore(turn, "before", "safety-b-" + std::to_string(round)); });
        std::vector<ordered_json> answers { first.get(), second.get() };
        // The second waits for the first; the project it then finds is no longer the one its
        // safety checkpoint saved, and it says so instead of failing half-way.
        int restored = 0;
        for (const auto& answer : answers) {
            if (answer.is_object()) {
                ++restored;
                continue;
            }
            EXPECT_EQ(answer, "The project changed after its safety checkpoint was created; save a new safety "
                              "checkpoint and try again");
        }
        // Exactly one may succeed, whichever it was; two would mean that the second did not look
        // at the project again after waiting.
        EXPECT_EQ(restored, 1) << answers[0] << answers[1];
        EXPECT_EQ(tavrin_test::read_file(repository() / "files" / "f7.txt"), "before " + std::to_string(round) + "\n");
        EXPECT_NE(reference_tree(), target);
    }
}

TEST_F(CheckpointRestoreTest, awkward_names_are_captured_and_restored_byte_for_byte)
{
    struct Case {
        const char* what;
        std::string name;
    };
    Case cases[] = {
        { "line break", "line\nbreak.txt" },
        { "tab", "tab\tname.txt" },
        { "invalid UTF-8", "bad\xff\xfe.txt" },
        { "invalid UTF-8 folder", "dir\x80/inner.txt" },
        { "leading dash", "-rf" },
        { "NFD spelling", "cafe\xcc\x81.txt" },
        { "NFC spelling", "caf\xc3\xa9.txt" },
    };
    write("plain.txt", "plain\n");
    commit_all();
    for (const auto& c : cases)
        write(c.name, std::string("content of ") + c.what + "\n");
    auto with_names = listing(repository());
    auto created = checkpoint("checkpoint_create", "names");
    ASSERT_TRUE(created.is_object()) << created;
    // plain.txt and the seven names above make 8. The composed and decomposed spellings of the
    // same word look alike but differ in bytes, so they have to be counted as two files.
    EXPECT_EQ(created["fileCount"], 1 + std::size(cases));

    // Every one of them deleted: the checkpoint still brings each back.
    for (const auto& c : cases)
        fs::remove(repository() / c.name);
    // The loop removed the file inside but not its folder. With the folder gone as well, the
    // restore has to create one whose name is not valid UTF-8.
    fs::remove(repository() / "dir\x80");
    save_safety("safety-deleted");
    auto back = restore("names", "before", "safety-deleted");
    ASSERT_TRUE(back.is_object()) << back;
    EXPECT_EQ(listing(repository()), with_names);

    // And the state without them removes exactly them.
    save_safety("safety-with");
    // Here the safety checkpoint of the earlier restore serves as the target, as it saved the
    // project without the awkward names.
    auto without = restore("safety-deleted", "after", "safety-with");
    ASSERT_TRUE(without.is_object()) << without;
    for (const auto& c : cases)
        EXPECT_FALSE(fs::exists(repository() / c.name)) << c.what;
    EXPECT_TRUE(fs::exists(repository() / "plain.txt"));
    EXPECT_EQ(temporary_leftovers(), 0u);
}

TEST_F(CheckpointRestoreTest, a_refusal_names_an_awkward_file_in_a_readable_form)
{
    write("plain.txt", "plain\n");
    write(".gitignore", "*.log\n");
    commit_all();
    write("bad\xff.log", "tracked by the checkpoint\n");
    // -f is needed because *.log is ignored. Once committed the file is tracked, so the checkpoint
    // made next includes it.
    git("add -f 'bad\xff.log' && git commit -q -m forced");
    checkpoint("checkpoint_create", "forced");
    git("rm -q --cached 'bad\xff.log' && git commit -q -m untrack");
    fs::remove(repository() / "bad\xff.log");
    // Saved while the file is absent. Writing it again afterwards does not make this checkpoint
    // outdated, since the file is ignored by then, and the restore gets as far as the overwrite
    // check.
    save_safety("safety");
    // Ignored now and on disk where the checkpoint has a file: refused, with a readable name.
    write("bad\xff.log", "ignored now\n");
    auto refused = restore("forced", "before", "safety");
    // The byte 0xff is shown as its octal escape, 3*64 + 7*8 + 7 = 255, inside quotes. The raw
    // string keeps the backslash as a character of the expected text.
    EXPECT_EQ(refused, R"(Checkpoint restore cannot overwrite the ignored file at "bad\377.log")");
}

}
