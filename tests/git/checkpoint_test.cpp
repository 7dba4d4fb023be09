// Checkpoint snapshots and the checkpoint commands, against real Git repositories.

#include <filesystem>
#include <functional>
#include <string>
#include <fcntl.h>
#include <ctime>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checkpoint_fixture.hpp"
#include "git/project_git/checkpoint.hpp"
#include "git/project_git/checkpoint_commands.hpp"
#include "git/project_git/git_identity.hpp"

namespace {

namespace fs = std::filesystem;
namespace project_git = tavrin_vazi_lib::project_git;
using nlohmann::ordered_json;
using tavrin_test::CheckpointFixture;

// The tests share the fixture's repository, home and temporary folders. A typical test writes
// files, runs real Git commands, calls a checkpoint command and then asks Git itself what the new
// references hold. Command answers are JSON: an object, string or null on success and a plain
// string on failure, so the tests assert on is_object() before they read fields.
class CheckpointTest : public CheckpointFixture { };

/// Entries of a tree, counted from Git's NUL-separated listing.
std::size_t tree_entries(const CheckpointTest& test, const std::string& tree)
{
    // The doubled backslash reaches tr as \000. Everything but the NUL bytes is deleted and the
    // rest counted, so a name holding a line break still counts as one entry, where counting lines
    // would give two.
    auto listing = test.git("ls-tree -r -z --name-only " + tree + " | tr -cd '\\000' | wc -c");
    return std::stoul(listing);
}

// Each row brings a fresh repository into one awkward state. The loop records the user's status
// and index, takes a checkpoint, and then demands two things: the tree equals the fixture's
// reference tree, and the user's index and status are exactly as before.
TEST_F(CheckpointTest, capture_gives_the_literal_tree_in_every_state_of_the_user_index)
{
    // Prepare receives the running test, so the captureless lambdas can use its helpers. The two
    // flags say whether the answer must carry a value or JSON null.
    struct Row {
        const char* name;
        std::function<void(CheckpointTest&)> prepare;
        // True when the answer must name main. This holds before the first commit too, because
        // HEAD already points at the unborn branch.
        bool branch;
        // True when a commit exists, so that the answer must carry its id.
        bool head;
    };
    std::vector<Row> rows {
        { "no commit yet",
            [](CheckpointTest& t) {
                t.write("a.txt", "a\n");
                t.write("dir/b.txt", "b\n");
                // Only a.txt is staged, so dir/b.txt is untracked and there is no HEAD tree to
                // start from.
                t.git("add a.txt");
            },
            true, false },
        { "detached head",
            [](CheckpointTest& t) {
                t.write("a.txt", "a\n");
                t.commit_all();
                // HEAD now holds a commit id instead of a branch name, so the branch must be null
                // while the head is still reported.
                t.git("checkout -q --detach");
                t.write("a.txt", "edited\n");
            },
            false, true },
        { "a file named like HEAD",
            [](CheckpointTest& t) {
                // With this file present, a bare HEAD on a Git command line can mean a revision or
                // a path, and Git may refuse it as ambiguous.
                t.write("HEAD", "not a revision\n");
                t.commit_all();
                t.write("HEAD", "edited\n");
            },
            true, true },
        { "staged change unlike the working copy, staged file deleted on disk",
            [](CheckpointTest& t) {
                t.write("a.txt", "one\n");
                t.commit_all();
                // After these steps a.txt reads "one" in HEAD, "two" in the index and "three" on
                // disk, so a capture from the wrong source gives a different tree. The file
                // gone.txt exists in the index alone.
                t.write("a.txt", "two\n");
                t.write("gone.txt", "x\n");
                t.git("add a.txt gone.txt");
                t.write("a.txt", "three\n");
                fs::remove(t.repository() / "gone.txt");
            },
            true, true },
        { "ignored build folder",
            [](CheckpointTest& t) {
                t.write(".gitignore", "build/\n");
                t.write("src.c", "int x;\n");
                t.commit_all();
                t.write("build/out.o", "object\n");
                t.write("new.c", "int y;\n");
            },
            true, true },
        { "tracked and force-staged files matching an ignore rule",
            [](CheckpointTest& t) {
                t.write("keep.log", "tracked\n");
                t.commit_all();
                t.write(".gitignore", "*.log\n");
                t.write("keep.log", "tracked, edited\n");
                t.write("forced.log", "staged by force\n");
                t.git("add -f forced.log");
                // Now keep.log is in HEAD and on disk but no longer in the index, while forced.log
                // is in the index but not in HEAD. Both match the ignore rule, so it matters which
                // list of tracked paths a capture starts from.
                t.git("rm -q --cached keep.log");
            },
            true, true },
        { "symbolic links",
            [](CheckpointTest& t) {
                t.write("a.txt", "a\n");
                fs::create_symlink("a.txt", t.repository() / "old-link");
                t.commit_all();
                // The target does not exist. Git stores a link as its target text, so a capture
                // that followed links would fail here or store the wrong content.
                fs::create_symlink("missing", t.repository() / "new-link");
            },
            true, true },
        { "submodule",
            [](CheckpointTest& t) {
                // The library lives outside the repository, so its files do not appear there as
                // untracked ones.
                auto library = t.home() / "library";
                fs::create_directories(library);
                t.git("init -q -b main", library);
                t.write("lib.c", "int lib;\n", library);
                t.commit_all("library", library);
                t.write("a.txt", "a\n");
                t.commit_all();
                // Git by default refuses to clone a submodule over the file protocol, hence the
                // setting for this one command.
                t.git("-c protocol.file.allow=always submodule --quiet add '" + library.string() + "' lib");
                t.commit_all("with submodule");
                t.write("a.txt", "b\n");
            },
            true, true },
        { "names with spaces and line breaks",
            [](CheckpointTest& t) {
                t.write("with space.txt", "s\n");
                t.commit_all();
                // A listing split at line breaks would turn this one name into two paths.
                t.write("line\nbreak.txt", "n\n");
                t.write("with space.txt", "edited\n");
            },
            true, true },
        { "assume-unchanged and skip-worktree edits",
            [](CheckpointTest& t) {
                t.write("assumed.txt", "one\n");
                t.write("skipped.txt", "one\n");
                t.commit_all();
                // Both flags tell Git to trust the index entry without looking at the file. A
                // capture that took the flags over would keep the old 4 bytes instead of the 12
                // written below.
                t.git("update-index --assume-unchanged assumed.txt");
                t.git("update-index --skip-worktree skipped.txt");
                t.write("assumed.txt", "two, longer\n");
                t.write("skipped.txt", "two, longer\n");
            },
            true, true },
        { "same-size edit in the second the index was written",
            [](CheckpointTest& t) {
                // The change time cannot be set by utimensat and moves with every write. Leaving
                // it out of Git's comparison means size and modification time alone decide whether
                // a file looks changed.
                t.git("config core.trustctime false");
                t.write("racy.txt", "aaaa\n");
                // Older than the index Git writes next, so Git records the entry as clean.
                struct timespec stamps[2] = { { ::time(nullptr) - 10, 0 }, { ::time(nullptr) - 10, 0 } };
                ASSERT_EQ(::utimensat(AT_FDCWD, (t.repository() / "racy.txt").c_str(), stamps, 0), 0);
                t.commit_all();
                // Again 5 bytes, so the size does not give the edit away.
                t.write("racy.txt", "bbbb\n");
                // The file and the index now share one time stamp: only the content tells.
                ASSERT_EQ(::utimensat(AT_FDCWD, (t.repository() / "racy.txt").c_str(), stamps, 0), 0);
                // Git rereads a file whose time is not older than the index file's own time. Here
                // the two are equal, so the edit is found; work on a copy of the index with a
                // later time would lose that hint and keep "aaaa".
                ASSERT_EQ(::utimensat(AT_FDCWD, (t.repository() / ".git/index").c_str(), stamps, 0), 0);
            },
            true, true },
        { "intent to add, also of an ignored file",
            [](CheckpointTest& t) {
                t.write(".gitignore", "*.tmp\n");
                t.commit_all();
                t.write("planned.txt", "p\n");
                t.write("planned.tmp", "ignored\n");
                t.git("add -N planned.txt");
                // Intent-to-add entries name a path without its content. The second one is also
                // ignored, and is in the index only because of -f.
                t.git("add -N -f planned.tmp");
            },
            true, true },
        { "unmerged index",
            [](CheckpointTest& t) {
                t.write("c.txt", "base\n");
                t.commit_all();
                t.git("checkout -q -b other");
                t.write("c.txt", "other\n");
                t.commit_all();
                t.git("checkout -q main");
                t.write("c.txt", "main\n");
                t.commit_all();
                // The merge stops on a conflict and leaves c.txt in the index as three stages
                // instead of one normal entry. The trailing true makes the shell line succeed all
                // the same.
                t.run("git merge -q other >/dev/null 2>&1; true");
            },
            true, true },
    };

    int number = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a repository of its own.
        fs::remove_all(repository());
        fs::create_directories(repository());
        // Naming the branch keeps the expected "main" independent of the user's default branch
        // setting.
        git("init -q -b main");
        row.prepare(*this);
        // A plain status may refresh the index and write it back, which would spoil the comparison
        // below. Without optional locks it only reads.
        auto status = git("--no-optional-locks status --porcelain=v1 -z --untracked-files=all --ignored");
        auto index_file = repository() / ".git/index";
        // A missing index stands as empty bytes on both sides, so a capture that created one would
        // fail as well.
        bool had_index = fs::exists(index_file);
        auto index_bytes = had_index ? tavrin_test::read_file(index_file) : std::string();
        struct stat index_before {};
        ::stat(index_file.c_str(), &index_before);

        auto id = "row-" + std::to_string(++number);
        auto answer = checkpoint("checkpoint_create", id, row.name);
        // A failed command answers with a string, and stopping here prints that message instead of
        // failing on missing fields later.
        ASSERT_TRUE(answer.is_object()) << answer;

        EXPECT_EQ(had_index ? tavrin_test::read_file(index_file) : std::string(), index_bytes);
        struct stat index_after {};
        ::stat(index_file.c_str(), &index_after);
        // Rewriting the index with identical bytes would pass the comparison above, but it would
        // move the modification time.
        EXPECT_EQ(index_after.st_mtim.tv_nsec, index_before.st_mtim.tv_nsec);
        EXPECT_EQ(git("--no-optional-locks status --porcelain=v1 -z --untracked-files=all --ignored"), status);

        // Peeling the commit to its tree leaves author, time and message out of the comparison.
        auto tree = git("rev-parse refs/brenvolt/checkpoints/" + id + "/before^{tree}");
        // Equal tree ids mean equal names, modes and contents throughout, so one comparison covers
        // the whole snapshot.
        EXPECT_EQ(tree, reference_tree());
        EXPECT_EQ(answer["fileCount"], tree_entries(*this, tree));
        EXPECT_EQ(answer["commit"], git("rev-parse refs/brenvolt/checkpoints/" + id + "/before"));
        // The temporary folder may itself be reached through a symbolic link, so the expected path
        // is resolved too.
        EXPECT_EQ(answer["repoRoot"], fs::canonical(repository()).string());
        // Wrapping both outcomes in ordered_json gives the conditional one type and makes the
        // absent case JSON null, not an empty string.
        EXPECT_EQ(answer["branch"], row.branch ? ordered_json("main") : ordered_json(nullptr));
        EXPECT_EQ(answer["head"], row.head ? ordered_json(git("rev-parse HEAD")) : ordered_json(nullptr));
        EXPECT_EQ(temporary_leftovers(), 0u);
    }
}

TEST_F(CheckpointTest, capture_answers_in_order_and_commits_without_parent_as_the_checkpoint_author)
{
    write("a.txt", "a\n");
    commit_all();
    auto answer = checkpoint("checkpoint_create", "turn-1", "Before turn 1");
    ASSERT_TRUE(answer.is_object()) << answer;
    std::vector<std::string> keys;
    for (auto it = answer.begin(); it != answer.end(); ++it)
        keys.push_back(it.key());
    // The order can be checked because ordered_json keeps insertion order, where plain
    // nlohmann::json would sort the keys.
    EXPECT_EQ(keys, (std::vector<std::string> { "commit", "repoRoot", "fileCount", "branch", "head" }));
    // The last field, %P, lists the parents. The expected text ends right after the final bar, so
    // the commit has none although HEAD exists.
    EXPECT_EQ(git("log -1 --format='%an|%ae|%cn|%ce|%s|%P' refs/brenvolt/checkpoints/turn-1/before"),
        std::string("Tavrin Zedi Checkpoints|") + project_git::checkpoint_commit_email + "|Tavrin Zedi Checkpoints|"
            + project_git::checkpoint_commit_email + "|Before turn 1|");

    // Capturing again moves the reference.
    write("a.txt", "b\n");
    auto again = checkpoint("checkpoint_create", "turn-1", "again");
    EXPECT_NE(again["commit"], answer["commit"]);
    EXPECT_EQ(again["commit"], git("rev-parse refs/brenvolt/checkpoints/turn-1/before"));
}

// The expected field holds either the full reference name or the error text. The table pins the
// length limit between 80 and 81 characters, refuses empty names, dots, slashes, spaces and
// non-ASCII letters, and takes the phase in lower case only.
TEST_F(CheckpointTest, identity_and_phase_rules)
{
    struct Case {
        std::string identity;
        std::string phase;
        std::string expected;
    };
    std::string longest(80, 'a');
    // The last case has both a bad identity and a bad phase and expects the identity message,
    // which fixes the order of the two checks.
    Case cases[] = {
        { longest, "before", "refs/brenvolt/checkpoints/" + longest + "/before" },
        { "Turn_7-a", "after", "refs/brenvolt/checkpoints/Turn_7-a/after" },
        { std::string(81, 'a'), "before", "Checkpoint identity is invalid" },
        { "", "before", "Checkpoint identity is invalid" },
        { "a.b", "before", "Checkpoint identity is invalid" },
        { "a/b", "before", "Checkpoint identity is invalid" },
        { "a b", "before", "Checkpoint identity is invalid" },
        { "caf\xc3\xa9", "before", "Checkpoint identity is invalid" },
        { "turn", "Before", "Checkpoint phase must be before or after" },
        { "turn", "AFTER", "Checkpoint phase must be before or after" },
        { "a.b", "during", "Checkpoint identity is invalid" },
    };
    for (const auto& c : cases) {
        auto ref = project_git::checkpoint_ref(c.identity, c.phase);
        EXPECT_EQ(ref ? *ref : ref.error(), c.expected) << c.identity << " " << c.phase;
    }
}

TEST_F(CheckpointTest, each_command_checks_identity_and_folder_in_its_order)
{
    // Combining a bad identity with a missing folder makes the order visible: whichever check runs
    // first supplies the message.
    auto missing = (home() / "missing").string();
    auto refused_folder = "Could not open the project folder: No such file or directory";
    auto args = [](const std::string& id, const std::string& cwd) {
        return nlohmann::json { { "id", id }, { "cwd", cwd }, { "label", "l" } };
    };
    // Captures check the identity first, the others resolve the folder first.
    EXPECT_EQ(call("checkpoint_create", args("bad id", missing)), "Checkpoint identity is invalid");
    EXPECT_EQ(call("checkpoint_complete", args("bad id", missing)), "Checkpoint identity is invalid");
    EXPECT_EQ(call("checkpoint_diff", args("bad id", missing)), refused_folder);
    EXPECT_EQ(call("checkpoint_delete", args("bad id", missing)), refused_folder);
    // With a folder that opens, diff and delete do reach the identity check, so the earlier
    // answers came from order and not from a missing check.
    EXPECT_EQ(call("checkpoint_diff", args("bad id", repository().string())), "Checkpoint identity is invalid");
    EXPECT_EQ(call("checkpoint_delete", args("bad id", repository().string())), "Checkpoint identity is invalid");
    // Restore checks its target phase before the folder: the folder is missing here too, yet the
    // phase message comes back.
    EXPECT_EQ(call("checkpoint_restore",
                  { { "id", "t" }, { "cwd", missing }, { "target", "Before" }, { "safetyId", "s" } }),
        "Checkpoint phase must be before or after");
    // The safety identity follows the same rules as the checkpoint's own and is also checked
    // before the folder is opened.
    EXPECT_EQ(call("checkpoint_restore",
                  { { "id", "t" }, { "cwd", missing }, { "target", "before" }, { "safetyId", "s/1" } }),
        "Checkpoint identity is invalid");
    auto missing_label = call("checkpoint_create", { { "id", "t" }, { "cwd", repository().string() } });
    ASSERT_TRUE(missing_label.is_string());
    // Only the start of the message is compared, which leaves the wording after the command name
    // free.
    EXPECT_TRUE(missing_label.get<std::string>().starts_with("invalid args `label` for command `checkpoint_create`"))
        << missing_label;
}

TEST_F(CheckpointTest, project_folder_must_be_the_repository_root)
{
    write("a.txt", "a\n");
    commit_all();
    fs::create_directories(repository() / "sub");
    fs::create_directories(home() / "plain");
    // A link to the root is accepted, and the answer is the resolved path, not the link.
    fs::create_directory_symlink(repository(), home() / "link");
    struct Case {
        std::string folder;
        std::string expected;
    };
    // A subfolder, a plain folder, a file and a missing path each have their own message. The NUL
    // is appended as a one-character std::string, because a C literal would end before it and the
    // path would look valid.
    Case cases[] = {
        { (repository() / "sub").string(), "Checkpoints currently require the project folder to be the Git repository root" },
        { (home() / "plain").string(), "Checkpoints require a Git repository" },
        { (repository() / "a.txt").string(), "Checkpoints require a project folder" },
        { (home() / "missing").string(), "Could not open the project folder: No such file or directory" },
        { repository().string() + std::string(1, '\0'), "Could not open the project folder: file name contained an unexpected NUL byte" },
        { (home() / "link").string(), fs::canonical(repository()).string() },
    };
    for (const auto& c : cases) {
        auto root = project_git::checkpoint_repo(c.folder);
        EXPECT_EQ(root ? root->string() : root.error(), c.expected) << c.folder;
    }
}

TEST_F(CheckpointTest, temporary_index_is_private_and_goes_with_its_lock_and_folder)
{
    // Declared outside the inner block so that the path is still known after the index object has
    // been destroyed.
    fs::path folder;
    {
        auto index = project_git::temporary_index_path();
        ASSERT_TRUE(index) << index.error();
        folder = index->path().parent_path();
        EXPECT_EQ(folder.parent_path(), temporary());
        auto name = index->path().filename().string();
        // The prefix is 20 characters and ".index" is 6, which leaves 36 for the part between
        // them, 62 in total.
        EXPECT_TRUE(name.starts_with("brenvolt-checkpoint-") && name.ends_with(".index") && name.size() == 20 + 36 + 6)
            << name;
        // Git locks an index by creating the same path with ".lock" added, so cleaning up has to
        // cover that name as well.
        EXPECT_EQ(index->lock_path(), folder / (name + ".lock"));
        // Only the owner may enter the folder. The mask drops special bits such as setgid, which a
        // parent folder can pass on.
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        // Both files are really created, so the destructor has to empty the folder before it can
        // remove it.
        tavrin_test::write_file(index->path(), "index");
        tavrin_test::write_file(index->lock_path(), "lock");
    }
    // Leaving the block ran the destructor, which must take the index, its lock and the folder
    // along.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(temporary_leftovers(), 0u);
}

TEST_F(CheckpointTest, turn_counts_changes_and_diffs_them)
{
    write("a.txt", "one\ntwo\n");
    // The length is given because the literal contains a NUL, at which a plain C string would end.
    // That NUL also makes Git treat the file as binary.
    write("image.png", std::string("\x89PNG\0\1", 6));
    commit_all();
    auto created = checkpoint("checkpoint_create", "turn", "Turn");
    ASSERT_TRUE(created.is_object()) << created;
    write("a.txt", "one\nthree\nfour\n");
    write("image.png", std::string("\x89PNG\0\2", 6));
    write("new/b.txt", "b\n");
    auto completed = checkpoint("checkpoint_complete", "turn", "Turn");
    ASSERT_TRUE(completed.is_object()) << completed;
    std::vector<std::string> keys;
    for (auto it = completed.begin(); it != completed.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string> { "snapshot", "changedFiles", "additions", "deletions" }));
    EXPECT_EQ(completed["snapshot"]["commit"], git("rev-parse refs/brenvolt/checkpoints/turn/after"));
    // These are a.txt, image.png and the untracked new/b.txt, which was never staged.
    EXPECT_EQ(completed["snapshot"]["fileCount"], 3);
    // The image counts as a changed file without lines.
    EXPECT_EQ(completed["changedFiles"], 3);
    // In a.txt "two" gives way to "three" and "four", which is 2 additions and 1 deletion. The one
    // line of new/b.txt brings the additions to 3.
    EXPECT_EQ(completed["additions"], 3);
    EXPECT_EQ(completed["deletions"], 1);

    auto diff = call("checkpoint_diff", { { "id", "turn" }, { "cwd", repository().string() } });
    ASSERT_TRUE(diff.is_string()) << diff;
    auto text = diff.get<std::string>();
    EXPECT_TRUE(text.starts_with("diff --git a/a.txt b/a.txt")) << text;
    EXPECT_NE(text.find("+three"), std::string::npos);
    EXPECT_NE(text.find("Binary files a/image.png and b/image.png differ"), std::string::npos);
    // The final line break of Git's output is trimmed from the answer.
    EXPECT_FALSE(text.ends_with("\n"));

    // A checkpoint saved on request: no change between its two states.
    checkpoint("checkpoint_create", "saved", "Saved");
    auto unchanged = checkpoint("checkpoint_complete", "saved", "Saved");
    EXPECT_EQ(unchanged["changedFiles"], 0);
    EXPECT_EQ(unchanged["additions"], 0);
    EXPECT_EQ(unchanged["deletions"], 0);
    EXPECT_EQ(call("checkpoint_diff", { { "id", "saved" }, { "cwd", repository().string() } }), "");

    EXPECT_EQ(call("checkpoint_delete", { { "id", "turn" }, { "cwd", repository().string() } }), nullptr);
    // Deleting removes both phases of "turn", while the two references of "saved" stay.
    EXPECT_EQ(git("for-each-ref --format='%(refname)' refs/brenvolt/checkpoints/turn"), "");
    EXPECT_EQ(git("for-each-ref --format='%(refname)' refs/brenvolt/checkpoints/saved | wc -l"), "2");
    EXPECT_EQ(temporary_leftovers(), 0u);
}

TEST_F(CheckpointTest, diff_text_is_plain_whatever_colours_the_user_set)
{
    write("a.txt", "one\n");
    commit_all();
    // The value "always" makes Git write colour codes even into a pipe, so the diff command has to
    // override the user's setting.
    git("config color.ui always");
    git("config color.diff always");
    checkpoint("checkpoint_create", "colour", "Turn");
    write("a.txt", "two\n");
    checkpoint("checkpoint_complete", "colour", "Turn");
    auto diff = call("checkpoint_diff", { { "id", "colour" }, { "cwd", repository().string() } });
    ASSERT_TRUE(diff.is_string()) << diff;
    auto text = diff.get<std::string>();
    // Colour codes start with the escape byte 0x1b, so its absence shows that the text is plain.
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("diff --git a/a.txt b/a.txt")) << text;
    EXPECT_NE(text.find("\n-one\n+two"), std::string::npos) << text;
}

TEST_F(CheckpointTest, completing_without_a_before_state_keeps_the_after_reference_and_answers_git)
{
    write("a.txt", "a\n");
    commit_all();
    auto answer = checkpoint("checkpoint_complete", "lonely");
    ASSERT_TRUE(answer.is_string()) << answer;
    // The failure comes from comparing with the missing before state, and Git's own message, which
    // names that reference, is passed on.
    EXPECT_NE(answer.get<std::string>().find("refs/brenvolt/checkpoints/lonely/before"), std::string::npos) << answer;
    // The after state was stored before the comparison failed and is not rolled back. With -q
    // --verify, Git prints nothing for a reference that does not exist.
    EXPECT_NE(git("rev-parse -q --verify refs/brenvolt/checkpoints/lonely/after"), "");
}

TEST_F(CheckpointTest, numstat_counts_skip_short_lines_and_saturate)
{
    struct Case {
        std::string text;
        std::uint64_t files;
        std::uint64_t additions;
        std::uint64_t deletions;
    };
    // A line counts as a file once it has two tabs; later tabs belong to the name. A field that is
    // no number, such as "-" or "x", adds 0, while "+5" adds 5. In the fifth case the additions
    // would pass the 64-bit maximum by 1 and stay at the maximum, but the deletion field that is
    // itself too large adds 0.
    Case cases[] = {
        { "3\t1\ta.txt\n-\t-\timage.png\n", 2, 3, 1 },
        { "+5\t2\ta b\tc.txt\r\n\n   \n", 1, 5, 2 },
        { "7\tonly-one-tab\n12\n", 0, 0, 0 },
        { "x\t4\tp\n", 1, 0, 4 },
        { "18446744073709551615\t0\ta\n1\t18446744073709551616\tb\n", 2, 18446744073709551615u, 0 },
        { "", 0, 0, 0 },
    };
    for (const auto& c : cases) {
        auto stats = project_git::numstat_counts(c.text);
        EXPECT_EQ(stats.changed_files, c.files) << c.text;
        EXPECT_EQ(stats.additions, c.additions) << c.text;
        EXPECT_EQ(stats.deletions, c.deletions) << c.text;
    }
}

TEST_F(CheckpointTest, diff_keeps_at_most_32_mib_and_says_so)
{
    write("a.txt", "a\n");
    commit_all();
    checkpoint("checkpoint_create", "big");
    // Each line is 99 characters and a line break, 100 bytes in the file and 101 in the diff with
    // its leading plus sign.
    std::string line(99, 'x');
    line += '\n';
    std::string generated;
    generated.reserve(34u << 20);
    // 33 MiB is 34603008 bytes, so the loop stops after 346031 lines, which is enough to push the
    // diff past the limit.
    while (generated.size() < (33u << 20))
        generated += line;
    write("generated.txt", generated);
    checkpoint("checkpoint_complete", "big");
    auto diff = call("checkpoint_diff", { { "id", "big" }, { "cwd", repository().string() } });
    ASSERT_TRUE(diff.is_string());
    auto text = diff.get<std::string>();
    // The extra 100 bytes leave room for the note, which is added after the cut.
    EXPECT_LE(text.size(), project_git::checkpoint_diff_max_bytes + 100);
    // The text before the note must be one complete line, so the cut falls at a line end and not
    // in the middle of a line.
    EXPECT_TRUE(text.ends_with(std::string("\n+") + std::string(99, 'x') + "\n"
                    + project_git::checkpoint_diff_truncation_note))
        << text.substr(text.size() - 200);
}

TEST_F(CheckpointTest, file_listing_refuses_unsafe_paths_and_keeps_the_bytes_of_the_others)
{
    // The empty blob is written to the object store because mktree wants the objects it names to
    // exist.
    auto blob = git("hash-object -w --stdin </dev/null");
    // mktree builds a tree directly from text, which allows names that could not be created as
    // files and added. The quoted EOF stops the shell from changing the name.
    auto tree_with = [&](const std::string& name) {
        return git("mktree <<'EOF'\n100644 blob " + blob + "\t" + name + "\nEOF");
    };
    // The bad name sits one level down, as inner/.., so checking just the start of a path would
    // miss it.
    auto nested = git("mktree <<'EOF'\n040000 tree " + tree_with("..") + "\tinner\nEOF");
    struct Case {
        std::string tree;
        std::string expected;
    };
    // Bytes that are not UTF-8 come back unchanged. The doubled backslash puts a real backslash
    // and an n into the name, which must not turn into a line break. For an unknown tree, Git's
    // message is the error.
    Case cases[] = {
        { tree_with(".."), "Git returned an unsafe project path" },
        { nested, "Git returned an unsafe project path" },
        { tree_with("."), "Git returned an unsafe project path" },
        { tree_with("caf\xff.txt"), "caf\xff.txt" },
        { tree_with("line\\nbreak"), "line\\nbreak" },
        { tree_with("plain.txt"), "plain.txt" },
        { "no-such-tree", "fatal: Not a valid object name no-such-tree" },
    };
    for (const auto& c : cases) {
        auto listed = project_git::list_checkpoint_files(repository(), c.tree);
        // A listing without exactly one path, even an empty one, becomes "several" and so matches
        // no expected value.
        EXPECT_EQ(listed ? (listed->size() == 1 ? listed->front() : "several") : listed.error(), c.expected);
    }
}

// After a checkpoint an index is kept inside .git for the next one to start from. The test first
// shows that file contents are really reused, then changes the repository in ways that make the
// kept index stale or unusable, and compares the tree after each.
TEST_F(CheckpointTest, later_checkpoints_start_from_the_kept_index_and_still_give_the_literal_tree)
{
    // The file times are set back below, which itself moves the change time. With this setting Git
    // ignores that and can take the file as unchanged.
    git("config core.trustctime false");
    write(".gitignore", "*.o\n");
    write("src/a.c", "int a;\n");
    write("tracked.o", "tracked although ignored\n");
    git("add -A && git add -f tracked.o && git commit -q -m base");
    write("untracked.bin", std::string(100'000, 'u'));
    // Older than any index written from now on: Git takes its status data as settled.
    struct timespec old[2] = { { ::time(nullptr) - 100, 0 }, { ::time(nullptr) - 100, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, (repository() / "untracked.bin").c_str(), old, 0), 0);

    auto kept = repository() / ".git/brenvolt-checkpoint.index";
    int number = 0;
    // Takes a checkpoint under the next id, kept-1, kept-2 and so on, and checks the tree, the
    // file count and that the kept index exists, readable and writable by its owner alone.
    auto capture_matches = [&](const char* step) {
        SCOPED_TRACE(step);
        auto id = "kept-" + std::to_string(++number);
        auto answer = checkpoint("checkpoint_create", id);
        ASSERT_TRUE(answer.is_object()) << answer;
        auto tree = git("rev-parse refs/brenvolt/checkpoints/" + id + "/before^{tree}");
        EXPECT_EQ(tree, reference_tree());
        EXPECT_EQ(answer["fileCount"], tree_entries(*this, tree));
        EXPECT_TRUE(fs::exists(kept));
        EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(temporary_leftovers(), 0u);
    };
    capture_matches("first checkpoint");
    auto first_blob = git("rev-parse refs/brenvolt/checkpoints/kept-1/before:untracked.bin");

    // Same size and times: the kept index vouches for the file, which is not read again.
    write("untracked.bin", std::string(100'000, 'v'));
    // The write moved the modification time, so it is put back for the file to look untouched.
    ASSERT_EQ(::utimensat(AT_FDCWD, (repository() / "untracked.bin").c_str(), old, 0), 0);
    write("src/a.c", "int a = 1;\n");
    // Called directly and not through capture_matches, because this tree deliberately differs from
    // what is on disk.
    auto second = checkpoint("checkpoint_create", "kept-reuse");
    ASSERT_TRUE(second.is_object()) << second;
    // The disk now holds "v" bytes, yet the blob is still the one with "u", which shows that the
    // file was not read again. The edit to src/a.c changed its size and is picked up.
    EXPECT_EQ(git("rev-parse refs/brenvolt/checkpoints/kept-reuse/before:untracked.bin"), first_blob);
    EXPECT_NE(git("rev-parse refs/brenvolt/checkpoints/kept-reuse/before:src/a.c"),
        git("rev-parse refs/brenvolt/checkpoints/kept-1/before:src/a.c"));
    // One byte longer than before, so the size alone reveals the change and the following
    // comparisons with the reference tree can hold again.
    write("untracked.bin", std::string(100'001, 'w'));

    struct Step {
        const char* name;
        std::function<void(CheckpointTest&)> change;
    };
    // The steps run in order on the same repository, so each starts from the kept index and files
    // the previous one left.
    std::vector<Step> steps {
        { "an untracked file Git now ignores",
            [](CheckpointTest& t) {
                t.write("notes.txt", "n\n");
                t.checkpoint("checkpoint_create", "kept-notes");
                // Git applies ignore rules only to paths missing from the index. The kept index
                // already lists notes.txt, so adding to it would go on carrying the file.
                t.write(".gitignore", "*.o\nnotes.txt\n");
            } },
        { "a tracked ignored file deleted, checkpointed, then back",
            [](CheckpointTest& t) {
                fs::remove(t.repository() / "tracked.o");
                t.checkpoint("checkpoint_create", "kept-gone");
                // The reverse case: the kept index has lost tracked.o, and because the file
                // matches an ignore rule, a plain add would not bring it back.
                t.write("tracked.o", "back again\n");
            } },
        { "HEAD moved: files committed, one removed from the branch",
            [](CheckpointTest& t) {
                t.write("committed.txt", "c\n");
                // The new commit drops src/a.c while the file stays on disk, so it changes from
                // tracked to untracked.
                t.git("add committed.txt && git rm -q --cached src/a.c && git commit -q -m move");
            } },
        { "the ignore rule dropped again", [](CheckpointTest& t) { t.write(".gitignore", "*.o\n"); } },
        { "a corrupt kept index",
            [](CheckpointTest& t) {
                // The content starts with the signature of a Git index but has no valid body. The
                // checkpoint must still succeed and leave a usable kept index.
                tavrin_test::write_file(t.repository() / ".git/brenvolt-checkpoint.index", "DIRC garbage");
                t.write("fresh.txt", "f\n");
            } },
        { "a kept index naming objects that were pruned",
            [](CheckpointTest& t) {
                t.write("short-lived.txt", "only in checkpoints\n");
                t.checkpoint("checkpoint_create", "kept-pruned");
                t.run("git for-each-ref --format='%(refname)' refs/brenvolt | xargs -n1 git update-ref -d");
                // With the references and reflogs gone, prune deletes the objects that only
                // checkpoints held. Git does not look at the kept index when it decides what is
                // still in use, so that index now names missing blobs.
                t.run("git reflog expire --expire=now --all && git prune --expire=now");
                // Here hash-object only computes the id, since it has no -w. The line prints
                // nothing while the blob exists, so an empty answer would mean that the setup
                // failed.
                ASSERT_NE(t.run("git cat-file -e $(git hash-object short-lived.txt) 2>/dev/null || echo pruned"), "");
            } },
    };
    for (const auto& step : steps) {
        step.change(*this);
        capture_matches(step.name);
    }
}

}

namespace {

// Besides the kept index there can be a record that its paths are those of HEAD. The test follows
// when that record appears and disappears, and checks that the tree stays correct when the record
// is stale or the objects it relies on have been pruned.
TEST_F(CheckpointTest, a_kept_index_recorded_with_heads_paths_still_gives_the_literal_tree)
{
    write(".gitignore", "*.o\n");
    write("src/a.c", "int a;\n");
    write("tracked.o", "tracked although ignored\n");
    git("add -A && git add -f tracked.o && git commit -q -m base");
    auto record = repository() / ".git/brenvolt-checkpoint.index.base";
    int number = 0;
    // Filled by each capture so that later lines can compare trees across checkpoints or name the
    // one that was pruned.
    std::string last_tree;
    auto capture_matches = [&](const char* step, bool recorded) {
        SCOPED_TRACE(step);
        auto id = "heads-" + std::to_string(++number);
        auto answer = checkpoint("checkpoint_create", id);
        ASSERT_TRUE(answer.is_object()) << answer;
        last_tree = git("rev-parse refs/brenvolt/checkpoints/" + id + "/before^{tree}");
        EXPECT_EQ(last_tree, reference_tree());
        EXPECT_EQ(answer["fileCount"], tree_entries(*this, last_tree));
        // Asking for the type reads the object itself, which proves that the tree is in the store
        // and not merely named by the commit.
        EXPECT_EQ(git("cat-file -t " + last_tree), "tree");
        // The record is there exactly when the kept index holds HEAD's paths.
        EXPECT_EQ(fs::exists(record), recorded);
    };
    write("src/a.c", "int a = 1;\n");
    // New content in a tracked file leaves the set of paths equal to HEAD's, so the record is
    // expected.
    capture_matches("a tracked file changed", true);
    auto changed_tree = last_tree;
    capture_matches("nothing changed since", true);
    EXPECT_EQ(last_tree, changed_tree);
    fs::remove(repository() / "tracked.o");
    // A path of HEAD is missing now, so the record must go, even though no path was added.
    capture_matches("a tracked ignored file deleted", false);
    write("tracked.o", "back again\n");
    capture_matches("the tracked ignored file back", true);
    write("new/untracked.txt", "u\n");
    capture_matches("an untracked file", false);
    fs::remove_all(repository() / "new");
    // Recorded from the checkpoint after the one that dropped the path.
    capture_matches("the untracked file gone", false);
    capture_matches("still without it", true);
    // The commit changes HEAD but not the set of paths, so one checkpoint is enough to have the
    // record again.
    git("add src/a.c && git commit -q -m moved");
    write("src/a.c", "int a = 2;\n");
    capture_matches("HEAD moved", true);
    // The second field does not belong to the present kept index. Trusting this record would miss
    // other.txt, so it has to be discarded.
    tavrin_test::write_file(record, reference_tree() + " " + std::string(40, 'a') + "\n");
    write("other.txt", "o\n");
    capture_matches("a record of another index", false);
    fs::remove(repository() / "other.txt");
    // As before, it takes two checkpoints: the first drops other.txt from the kept index, and the
    // next one writes the record.
    capture_matches("back to HEAD's paths", false);
    capture_matches("still HEAD's paths", true);

    // Unchanged since a checkpoint whose tree was pruned with its references: the tree the
    // kept index remembers is written again.
    write("src/a.c", "int a = 3; // only in checkpoints\n");
    // Older than the index written next: Git takes its status data as settled, so the next
    // add changes nothing and the cached tree serves.
    struct timespec old[2] = { { ::time(nullptr) - 100, 0 }, { ::time(nullptr) - 100, 0 } };
    ASSERT_EQ(::utimensat(AT_FDCWD, (repository() / "src/a.c").c_str(), old, 0), 0);
    capture_matches("a change only checkpoints hold", true);
    auto pruned = last_tree;
    run("git for-each-ref --format='%(refname)' refs/brenvolt | xargs -n1 git update-ref -d");
    run("git reflog expire --expire=now --all && git prune --expire=now");
    // Makes sure that the tree is really gone, since otherwise the next capture would pass without
    // writing it again.
    ASSERT_EQ(run("git cat-file -e " + pruned + " 2>/dev/null || echo pruned"), "pruned");
    capture_matches("unchanged after the prune", true);
    EXPECT_EQ(last_tree, pruned);

    // The same when only the record beside the kept index names the tree: files read again
    // without change drop the cached tree data of their folders.
    write("src/a.c", "int a = 4; // only in checkpoints\n");
    capture_matches("another change only checkpoints hold", true);
    // Same bytes but a new modification time, so Git has to read the file again although the tree
    // stays the same.
    write("src/a.c", "int a = 4; // only in checkpoints\n");
    capture_matches("the same bytes written again", true);
    auto pruned_again = last_tree;
    // The tree id is remembered in this third file, and the last capture depends on it, so its
    // presence is checked before the prune.
    ASSERT_TRUE(fs::exists(repository() / ".git/brenvolt-checkpoint.index.tree"));
    run("git for-each-ref --format='%(refname)' refs/brenvolt | xargs -n1 git update-ref -d");
    run("git reflog expire --expire=now --all && git prune --expire=now");
    ASSERT_EQ(run("git cat-file -e " + pruned_again + " 2>/dev/null || echo pruned"), "pruned");
    // Written once more after the prune, so that the next capture rereads the file and cannot rely
    // on tree data cached in the index.
    write("src/a.c", "int a = 4; // only in checkpoints\n");
    capture_matches("read again after the prune", true);
    EXPECT_EQ(last_tree, pruned_again);
}

}
