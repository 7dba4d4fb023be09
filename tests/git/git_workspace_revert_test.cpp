// The Git tab's two reverts against real Git: each preview's lists or refusal, the revert's
// effect on disk and in the index, and refusals that leave the folder and the index
// byte-identical.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/git_workspace/revert_all.hpp"
#include "git/git_workspace/revert_confirmation.hpp"
#include "git_workspace_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using tavrin_test::GitWorkspaceFixture;

// These sentences are compared whole with what the commands answer, so a change in wording has to
// be made here too. This one answers a single-path revert whose token is known but whose file,
// index, HEAD or requested path no longer matches the preview.
constexpr const char* path_changed
    = "The repository or file changed during confirmation. Nothing was reverted; refresh and confirm again.";
// The counterpart for Revert all, which speaks of files instead of one file.
constexpr const char* files_changed
    = "The repository or files changed during confirmation. Nothing was reverted; refresh and confirm again.";
// Answers a second use of a token, even when its first use was refused, and also a token issued by
// the other kind of preview.
constexpr const char* used = "This revert confirmation expired or was already used. Refresh and confirm again.";

// Each test starts from one commit holding three small files. The helpers call the commands by
// name and describe the folder, so a refusal can be proved by equal prints before and after it.
class GitWorkspaceRevertTest : public GitWorkspaceFixture {
protected:
    void SetUp() override
    {
        GitWorkspaceFixture::SetUp();
        write("a.txt", "a\n");
        write("b.txt", "b\n");
        write("notes.txt", "notes\n");
        commit_all("first");
    }

    /// Every file of the work tree (its type, mode and bytes or link target; a large file's size
    /// and time) and the index's bytes.
    std::string folder_print()
    {
        // One line is kept per entry, folders and links included, so a file that appears,
        // disappears or changes type shows up as a difference.
        std::vector<std::string> lines;
        for (auto at = fs::recursive_directory_iterator(repository()); at != fs::recursive_directory_iterator(); ++at) {
            auto relative = fs::relative(at->path(), repository()).string();
            // Disabling the pending recursion keeps the iterator out of .git, whose objects and
            // logs may change without the user's files changing. The index is the one part of it
            // that counts here, and it is added at the end.
            if (relative == ".git") {
                at.disable_recursion_pending();
                continue;
            }
            // lstat describes a link itself. stat would follow it, reporting the target's type and
            // failing on a dangling link.
            struct stat status { };
            ::lstat(at->path().c_str(), &status);
            std::string body;
            if (S_ISLNK(status.st_mode))
                body = fs::read_symlink(at->path()).string();
            else if (S_ISREG(status.st_mode) && status.st_size <= 1'048'576)
                body = read_file(at->path());
            else if (S_ISREG(status.st_mode)) // the sparse files of many MiB: any write moves these
                body = fmt::format("{} bytes, modified {}.{:09}", status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
            lines.push_back(fmt::format("{} {:o} {}", relative, status.st_mode, body));
        }
        // Directory iteration has no specified order, so without sorting two prints of an
        // unchanged folder could differ.
        std::sort(lines.begin(), lines.end());
        std::string print;
        for (const auto& line : lines)
            print += line + "\n";
        // The index is compared as raw bytes, so a rewrite that only refreshes its cached file
        // times counts as a change even though nothing was staged.
        return print + "index " + read_file(repository() / ".git" / "index");
    }

    // A file that cannot be opened reads as an empty string rather than failing the test. The
    // checks on the hashing log rely on this when no log was written.
    static std::string read_file(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    ordered_json preview(const std::string& path)
    {
        return call("git_workspace_revert_preview", { { "cwd", cwd() }, { "path", path } });
    }
    // The token must come from an earlier preview. Passing the path again lets the command compare
    // it with the path that was previewed.
    ordered_json revert(const std::string& path, const std::string& token)
    {
        return call("git_workspace_revert", { { "cwd", cwd() }, { "path", path }, { "expectedToken", token } });
    }
    ordered_json preview_all() { return call("git_workspace_revert_all_preview", { { "cwd", cwd() } }); }
    ordered_json revert_all(const std::string& token)
    {
        return call("git_workspace_revert_all", { { "cwd", cwd() }, { "expectedToken", token } });
    }

    /// Whether the path's index entry and working copy equal HEAD's.
    bool at_head(const std::string& path)
    {
        // Status prints nothing for a clean path but also nothing for a path Git has never heard
        // of, so the file must exist as well.
        return git_line({ "status", "--porcelain", "--", path }).empty() && fs::exists(repository() / path);
    }
    /// One path's short status code (two letters), or "" when clean.
    std::string code(const std::string& path)
    {
        // With all untracked files listed, a new file inside a new folder is named itself instead
        // of being folded into its folder. Empty output stays empty, because substr from position
        // 0 is valid on an empty string.
        return git_line({ "status", "--porcelain", "--untracked-files=all", "--", path }).substr(0, 2);
    }
};

TEST_F(GitWorkspaceRevertTest, one_path_previews_and_reverts_as_each_case_asks)
{
    // Also the answer for "*.txt", which is taken as a literal name that matches no tracked file
    // although a.txt was modified.
    constexpr const char* untracked = "This file is not tracked by Git. Revert does not delete untracked files.";
    constexpr const char* added = "This is a newly added or copied file with no committed version to restore. Use Unstage to "
                                  "keep its working contents; Revert does not delete new files.";
    // Here the index holds the only copy of the contents, so dropping the entry would lose them.
    // That is why this case has its own refusal instead of the advice to unstage.
    constexpr const char* no_copy = "This newly staged file has no working copy. Its contents remain in the index; restore the "
                                    "working copy or export the staged contents before unstaging. Unstage cannot recover a "
                                    "missing working file. Nothing was reverted.";
    // The type of `answer` selects the branch taken in the loop: a string is a refusal that must
    // leave the folder alone, an array of three lists is a preview to be carried out. `after` runs
    // only once the revert has succeeded.
    struct Case {
        const char* name;
        std::string setup;
        std::string path;
        ordered_json answer; // the refusal, or {paths, restorePaths, preservedPaths}
        std::function<void()> after = [] { };
    };
    // The nested braces stay JSON arrays because nlohmann builds an object only when every element
    // is a pair that starts with a string. The one-name lists and the empty array prevent that,
    // even where the first list is { "b.txt", "c.txt" }.
    std::vector<Case> cases {
        { "untracked", "echo n > new.txt", "new.txt", untracked },
        { "newly added", "echo n > new.txt && git add new.txt", "new.txt", added },
        { "newly added without its working copy", "echo n > new.txt && git add new.txt && rm new.txt", "new.txt", no_copy },
        { "a pattern that names no file", "echo x > a.txt", "*.txt", untracked },
        { "modified, unstaged", "echo changed > a.txt", "a.txt", { { "a.txt" }, { "a.txt" }, ordered_json::array() },
            [&] { EXPECT_TRUE(at_head("a.txt")); } },
        { "modified, staged and edited again", "echo staged > a.txt && git add a.txt && echo more >> a.txt", "a.txt",
            { { "a.txt" }, { "a.txt" }, ordered_json::array() }, [&] { EXPECT_TRUE(at_head("a.txt")); } },
        { "deleted, unstaged", "rm a.txt", "a.txt", { { "a.txt" }, { "a.txt" }, ordered_json::array() },
            [&] { EXPECT_TRUE(at_head("a.txt")); } },
        { "deleted, staged", "git rm -q a.txt", "a.txt", { { "a.txt" }, { "a.txt" }, ordered_json::array() },
            [&] { EXPECT_TRUE(at_head("a.txt")); } },
        { "staged deletion recreated", "git rm -q a.txt && echo new > a.txt", "a.txt",
            "The deleted path a.txt has been recreated. Revert would overwrite that file; move or preserve it before trying again." },
        { "staged rename, by its old name", "git mv b.txt c.txt", "b.txt", { { "b.txt", "c.txt" }, { "b.txt" }, { "c.txt" } },
            [&] {
                // Reverting a rename brings the old name back from HEAD and takes the new name out
                // of the index, while the new file stays on disk as untracked with its bytes.
                EXPECT_TRUE(at_head("b.txt"));
                EXPECT_EQ(code("c.txt"), "??");
                EXPECT_EQ(read_file(repository() / "c.txt"), "b\n");
            } },
        { "staged rename, by its new name", "git mv b.txt c.txt", "c.txt", { { "b.txt", "c.txt" }, { "b.txt" }, { "c.txt" } },
            [&] {
                // Either name of the rename selects the same pair, so the lists and the result
                // match the case above.
                EXPECT_TRUE(at_head("b.txt"));
                EXPECT_EQ(code("c.txt"), "??");
            } },
        { "a folder", "mkdir -p sub && echo s > sub/s.txt && git add sub", "sub", "Choose one file, not a folder, to revert" },
        { "inside .git", "true", ".git/HEAD", "Choose one file inside the Git repository to revert" },
    };
    // The cases share one repository, so each has to leave it as the next expects to find it.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        in_repository(c.setup);
        // Taken after the setup, so the comparison covers the preview alone.
        auto before = folder_print();
        auto answer = preview(c.path);
        if (c.answer.is_string()) {
            EXPECT_EQ(answer, c.answer);
            EXPECT_EQ(folder_print(), before);
        } else {
            ASSERT_TRUE(answer.is_object()) << answer;
            std::vector<std::string> keys;
            for (const auto& [key, value] : answer.items())
                keys.push_back(key);
            // ordered_json keeps insertion order, so this checks the order of the fields as well
            // as their names. The extra parentheses keep the macro from splitting the braced list
            // at its commas.
            EXPECT_EQ(keys, (std::vector<std::string> { "token", "paths", "restorePaths", "preservedPaths", "headOid", "branch" }));
            EXPECT_EQ(answer["paths"], c.answer[0]);
            EXPECT_EQ(answer["restorePaths"], c.answer[1]);
            EXPECT_EQ(answer["preservedPaths"], c.answer[2]);
            EXPECT_EQ(answer["headOid"], head());
            EXPECT_EQ(answer["branch"], "main");
            // Checked before the revert runs, since afterwards a difference would be expected.
            EXPECT_EQ(folder_print(), before) << "the preview only reads";
            auto reverted = revert(c.path, answer["token"]);
            ASSERT_TRUE(reverted.is_object()) << reverted;
            c.after();
        }
        // The reset drops staged changes and restores tracked files; the clean then removes what
        // is untracked, such as the c.txt that a reverted rename leaves behind.
        in_repository("git reset -q --hard && git clean -fdq");
    }
}

// The token is spent by the refused attempt too, so the user has to preview again and cannot
// simply retry.
TEST_F(GitWorkspaceRevertTest, a_change_during_confirmation_reverts_nothing_and_uses_up_the_token)
{
    struct Case {
        const char* name;
        std::string change;
    };
    // Each change touches a different part of the state. The permission change leaves the bytes
    // alone, staging changes only the index, and detaching keeps the same commit and files but
    // leaves the branch.
    for (const auto& c : { Case { "an edit", "echo more >> a.txt" }, Case { "a permission change", "chmod +x a.txt" },
             Case { "staging", "git add a.txt" },
             Case { "a commit", std::string("git add a.txt && ") + fixture_git + " commit -q -m edit" },
             Case { "a HEAD moved elsewhere", "git checkout -q --detach" } }) {
        SCOPED_TRACE(c.name);
        write("a.txt", "edited\n");
        auto answer = preview("a.txt");
        ASSERT_TRUE(answer.is_object()) << answer;
        in_repository(c.change);
        // Taken after the change, so what is compared is the refused revert's own effect.
        auto before = folder_print();
        EXPECT_EQ(revert("a.txt", answer["token"]), path_changed);
        EXPECT_EQ(folder_print(), before);
        // The same token now gets the other sentence, which shows that the refusal above consumed
        // it.
        EXPECT_EQ(revert("a.txt", answer["token"]), used);
        in_repository("git checkout -q main && git reset -q --hard && git clean -fdq");
    }
    // Another path than the preview's.
    write("a.txt", "edited\n");
    // Both files are edited, so b.txt has something to lose if the token for a.txt were accepted
    // for it.
    write("b.txt", "edited\n");
    auto answer = preview("a.txt");
    EXPECT_EQ(revert("b.txt", answer["token"]), path_changed);
    EXPECT_EQ(read_file(repository() / "b.txt"), "edited\n");
}

TEST_F(GitWorkspaceRevertTest, literal_names_detached_heads_and_repositories_without_commits)
{
    // Git would read both names as patterns if they were passed unguarded: "*" matches every file
    // and ":(top)a.txt" means a.txt at the root. Only literal handling restores the oddly named
    // files themselves.
    write("*", "star\n");
    write(":(top)a.txt", "colon\n");
    commit_all("odd names");
    write("*", "changed\n");
    write(":(top)a.txt", "changed\n");
    // This edit is the bait: a revert that treated either name as a pattern would undo it.
    write("a.txt", "changed\n");
    for (const char* name : { "*", ":(top)a.txt" }) {
        auto answer = preview(name);
        ASSERT_TRUE(answer.is_object()) << name << answer;
        EXPECT_EQ(answer["paths"], ordered_json::array({ name }));
        ASSERT_TRUE(revert(name, answer["token"]).is_object());
    }
    EXPECT_EQ(read_file(repository() / "*"), "star\n");
    EXPECT_EQ(read_file(repository() / "a.txt"), "changed\n") << "no pattern matched another file";

    // Detaching at the current commit carries the edit of a.txt along, so there is still a change
    // to revert but no branch to name.
    in_repository("git checkout -q --detach");
    auto detached = preview("a.txt");
    ASSERT_TRUE(detached.is_object()) << detached;
    EXPECT_EQ(detached["branch"], nullptr);
    ASSERT_TRUE(revert("a.txt", detached["token"]).is_object());
    EXPECT_TRUE(at_head("a.txt"));

    // A fresh repository has an index entry for a.txt but a HEAD that points at a branch without
    // commits, so there is nothing to restore from. The two previews word this differently.
    in_repository("rm -rf .git && git init -q -b main && git add a.txt");
    EXPECT_EQ(preview("a.txt"), "This repository has no saved commit to restore. Use Unstage to keep its initial files.");
    EXPECT_EQ(preview_all(), "This repository has no readable saved commit. Use Unstage to keep its initial files.");
}

TEST_F(GitWorkspaceRevertTest, revert_all_restores_committed_files_and_keeps_new_ones)
{
    write("a.txt", "edited\n");
    // Together with the edit of a.txt this covers a staged rename, an unstaged deletion, an
    // untracked file and a newly staged file in one checkout.
    in_repository("git mv b.txt c.txt && rm notes.txt && echo n > new.txt && echo s > staged-new.txt && git add staged-new.txt");
    auto answer = preview_all();
    ASSERT_TRUE(answer.is_object()) << answer;
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string> { "token", "restorePaths", "preservedPaths", "headOid", "branch" }));
    // The rename is split between the lists: b.txt is restored because HEAD has it, and c.txt is
    // preserved because HEAD does not. Both lists come sorted by name.
    EXPECT_EQ(answer["restorePaths"], ordered_json({ "a.txt", "b.txt", "notes.txt" }));
    EXPECT_EQ(answer["preservedPaths"], ordered_json({ "c.txt", "new.txt", "staged-new.txt" }));
    EXPECT_EQ(answer["branch"], "main");
    auto reverted = revert_all(answer["token"]);
    ASSERT_TRUE(reverted.is_object()) << reverted;
    for (const char* name : { "a.txt", "b.txt", "notes.txt" })
        EXPECT_TRUE(at_head(name)) << name;
    for (const char* name : { "c.txt", "new.txt", "staged-new.txt" })
        EXPECT_EQ(code(name), "??") << name;
    // A successful revert spends the token just as a refused one does.
    EXPECT_EQ(revert_all(answer["token"]), used);

    // Only new files: the index step alone, nothing removed.
    auto only_new = preview_all();
    ASSERT_TRUE(only_new.is_object()) << only_new;
    // An empty restore list is still a valid preview, because the untracked files count as
    // changes. A checkout with none at all is refused instead.
    EXPECT_EQ(only_new["restorePaths"], ordered_json::array());
    ASSERT_TRUE(revert_all(only_new["token"]).is_object());
    EXPECT_TRUE(fs::exists(repository() / "new.txt"));

    // A detached HEAD.
    in_repository("git clean -fdq && git checkout -q --detach && echo x > a.txt");
    auto detached = preview_all();
    ASSERT_TRUE(detached.is_object()) << detached;
    EXPECT_EQ(detached["branch"], nullptr);
    ASSERT_TRUE(revert_all(detached["token"]).is_object());
    EXPECT_TRUE(at_head("a.txt"));
}

/// One refusal of Revert all: how the checkout is set up (a shell line in the repository, and
/// new files of one name length), and the sentence.
struct RevertAllRefusal {
    // Also used as the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    std::string shell;
    int new_files = 0;
    // The full length of each name, number included. It must be at least as long as the largest
    // number's digits, or the unsigned subtraction that sizes the padding would wrap around.
    std::size_t name_length = 0;
    std::string refusal;
};

constexpr const char* too_many_paths = "This checkout has too many changed paths to safely confirm Revert all. Nothing was "
                                       "reverted; use per-file actions.";
constexpr const char* too_large_files = "The changed files are too large to safely confirm Revert all. Nothing was reverted; "
                                        "use per-file actions.";
constexpr const char* recreated_a = "The deleted or renamed source a.txt has been recreated. Revert all would overwrite a new "
                                    "file; preserve it before trying again.";
// The identity is given on the command line, so these commits do not depend on any configured
// user.
constexpr const char* author_git = "git -c user.name='Fixture Author' -c user.email=author@fixture.invalid";
// Both branches change the same line of a.txt, which leaves the merge unresolved. Git exits with
// an error on a conflict, and the final "|| true" keeps the whole shell line successful.
const std::string merge_conflict = std::string("git checkout -q -b other && echo other > a.txt && ")
    + author_git + " commit -qam other && git checkout -q main && echo mine > a.txt && "
    + author_git + " commit -qam mine && (" + author_git
    + " merge -q other >/dev/null 2>&1 || true)";

// Both sides add "added.txt" with other contents: status names it "AA", without a "U".
const std::string both_added = std::string("git checkout -q -b other && echo other > added.txt && git add added.txt && ")
    + author_git + " commit -qm other && git checkout -q main && echo mine > added.txt && git add added.txt && "
    + author_git + " commit -qm mine && (" + author_git + " merge -q other >/dev/null 2>&1 || true)";

// Rows are sized to isolate one limit or to show which refusal wins. 255 names of 64 bytes give
// 16320 bytes and the shell's file adds the rest, with only 256 files, one fewer than in the row
// before. 5300 names of 100 bytes make 530000, above 524288. The two big files sum to 134217729,
// one byte over 128 MiB. A recreated source is reported before the size of z.bin, and a conflict
// before the 257 extra paths.
const std::vector<RevertAllRefusal> revert_all_refusals {
    { "clean", "true", 0, 0, "There are no changes to revert." },
    { "changed_files_257", "true", 257, 8, too_many_paths },
    { "path_bytes_16385", "echo x > nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnx", 255, 64, too_many_paths },
    { "listing_over_524288_bytes", "true", 5300, 100,
        "This checkout is too large to safely confirm Revert all. Nothing was reverted; use per-file actions." },
    { "staged_deletion_recreated", "git rm -q a.txt && echo new > a.txt", 0, 0, recreated_a },
    { "new_file_without_working_copy", "echo n > n.txt && git add n.txt && rm n.txt", 0, 0,
        "The newly staged file n.txt has no working copy. Restore or unstage it manually before Revert all so its staged "
        "contents are not lost." },
    { "sparse_files_134217729_bytes", "truncate -s 67108864 big1.bin && truncate -s 67108865 big2.bin && echo x > small.txt",
        0, 0, too_large_files },
    { "recreated_deletion_before_128_MiB", "git rm -q a.txt && echo new > a.txt && truncate -s 134217729 z.bin", 0, 0,
        recreated_a },
    { "merge_conflict", merge_conflict, 0, 0, "Resolve Git conflicts before using Revert all. Nothing was reverted." },
    { "both_added_conflict_among_257_changes", both_added, 257, 8,
        "Resolve Git conflicts before using Revert all. Nothing was reverted." },
};

// The parameter is a row number, so the test body and the name generator look up the same row.
class RevertAllRefusalTest : public GitWorkspaceRevertTest, public ::testing::WithParamInterface<std::size_t> { };

TEST_P(RevertAllRefusalTest, leaves_the_folder_and_the_index_as_they_were)
{
    const auto& c = revert_all_refusals[GetParam()];
    use_fake_git("log-hashing");
    // The log lies beside the repository, because inside it the log would itself be an untracked
    // change.
    auto log = repository().parent_path() / "hashed.log";
    env().set("FAKE_GIT_LOG", log.string());
    in_repository(c.shell);
    for (int at = 0; at < c.new_files; ++at) {
        auto number = std::to_string(at);
        // The number is padded on the left with "n" to the wanted length: for length 8, file 0 is
        // "nnnnnnn0" and file 256 is "nnnnn256". The names stay distinct and equally long.
        write(std::string(c.name_length - number.size(), 'n') + number, "x");
    }
    auto before = folder_print();
    EXPECT_EQ(preview_all(), c.refusal);
    EXPECT_EQ(folder_print(), before);
    auto hashed = read_file(log);
    // Both log checks run for each row and pass trivially where no such file exists or nothing was
    // hashed.
    EXPECT_EQ(hashed.find("z.bin"), std::string::npos) << "the file past the mark is never hashed";
    // big1.bin alone is 64 MiB and fits; adding big2.bin crosses 128 MiB, so the refusal has to
    // come from the sizes, before that file is read.
    EXPECT_EQ(hashed.find("big2.bin"), std::string::npos);
}

// Range excludes its end, so the parameters run from 0 to the last row's number.
INSTANTIATE_TEST_SUITE_P(Cases, RevertAllRefusalTest, ::testing::Range<std::size_t>(0, revert_all_refusals.size()),
    [](const ::testing::TestParamInfo<std::size_t>& row) { return std::string(revert_all_refusals[row.param].name); });

TEST_F(GitWorkspaceRevertTest, revert_all_confirms_a_checkout_whose_whole_index_passes_the_read_cap)
{
    in_repository("mkdir many && seq -f 'many/f%05g.txt' 1 10000 | xargs touch");
    commit_all("many files");
    // Guards the premise of the test. With 40-digit object names an entry such as "100644 <id> 0",
    // a tab, "many/f00001.txt" and a NUL takes 66 bytes, so 10000 of them come to about 660000.
    ASSERT_GT(git_raw({ "ls-files", "--stage", "-z" }).size(), 524'288u);
    write("a.txt", "edited\n");
    write("many/f00042.txt", "edited\n");
    write("new.txt", "new\n");
    auto answer = preview_all();
    ASSERT_TRUE(answer.is_object()) << answer;
    // Only three paths differ, so a large index must not cause a refusal by itself. The edit
    // inside "many" shows that entries from the large folder are still found.
    EXPECT_EQ(answer["restorePaths"], ordered_json({ "a.txt", "many/f00042.txt" }));
    EXPECT_EQ(answer["preservedPaths"], ordered_json({ "new.txt" }));
    ASSERT_TRUE(revert_all(answer["token"]).is_object());
    EXPECT_TRUE(at_head("a.txt"));
    EXPECT_TRUE(at_head("many/f00042.txt"));
    EXPECT_EQ(code("new.txt"), "??");
}

TEST_F(GitWorkspaceRevertTest, revert_all_hashes_every_regular_file_in_one_git_run)
{
    use_fake_git("log-hashing");
    auto log = repository().parent_path() / "hashed.log";
    env().set("FAKE_GIT_LOG", log.string());
    write("a.txt", "edited\n");
    // These two names need quoting on a line-based input: a raw line break would split one path
    // into two.
    write("quote\"d.txt", "q\n");
    write("line\nbreak.txt", "l\n");
    // The link is listed as preserved but must be absent from the hashing log, since hash-object
    // would follow it and hash a.txt's contents instead.
    fs::create_symlink("a.txt", repository() / "link");
    auto answer = preview_all();
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["preservedPaths"], ordered_json({ "line\nbreak.txt", "link", "quote\"d.txt" }));
    // The whole log is compared: one command line, then the three regular files in name order,
    // each in C-style quotes. With --no-filters Git hashes the bytes as they are on disk, without
    // line-ending or clean filters.
    EXPECT_EQ(read_file(log),
        "hash-object --no-filters --stdin-paths\n\"a.txt\"\n\"line\\nbreak.txt\"\n\"quote\\\"d.txt\"\n");

    // A file appended to while Git hashes it.
    env().set("FAKE_GIT_MODE", "append-while-hashing");
    // The target is a file the preview is hashing, so the hash may not describe the file it
    // started with and no token may be issued for it.
    env().set("FAKE_GIT_TARGET", (repository() / "a.txt").string());
    EXPECT_EQ(preview_all(), "The working file changed while it was inspected. Try again.");
}

TEST_F(GitWorkspaceRevertTest, revert_all_preview_refuses_what_moves_while_it_inspects)
{
    // Each change is made while Git hashes the changed files, after the first listing.
    const std::string moved = "The repository changed while Revert all was inspected. Nothing was reverted; refresh and try again.";
    // Given when HEAD's commit or branch differs; the sentence above it is for a changed index or
    // a changed set of files.
    const std::string shown = "The repository changed since it was shown. Refresh and try again.";
    const std::pair<std::string, std::string> cases[] = {
        { "/usr/bin/git add a.txt", moved },
        { "echo n > new.txt", moved },
        { "/usr/bin/git update-index --chmod=+x a.txt", moved },
        { "/usr/bin/git -c user.name=T -c user.email=t@t.invalid commit -q --allow-empty -m empty", shown },
        { "/usr/bin/git checkout -q --detach", shown },
        { "/usr/bin/git checkout -q -b elsewhere", shown },
    };
    use_fake_git("run-while-hashing");
    for (const auto& [change, answer] : cases) {
        SCOPED_TRACE(change);
        write("a.txt", "edited\n");
        env().set("FAKE_GIT_RUN", change);
        EXPECT_EQ(preview_all(), answer);
        // Makes the hook do nothing before the cleanup, so the change is not repeated there.
        env().set("FAKE_GIT_RUN", "true");
        // Switching back to main comes first, because the last two changes leave HEAD detached or
        // on another branch.
        in_repository("git checkout -q main && git reset -q --hard && git clean -fdq");
    }
    // The control: with the same fake Git and a harmless command the preview succeeds, so the
    // refusals above come from the changes themselves.
    write("a.txt", "edited\n");
    EXPECT_TRUE(preview_all().is_object());
}

TEST_F(GitWorkspaceRevertTest, revert_all_refuses_changes_made_during_confirmation)
{
    // The new file matters although the preview never listed it: the whole set of changed paths is
    // confirmed, not just the contents of those shown.
    for (const std::string& change : { std::string("echo more >> a.txt"), std::string("echo n > new.txt"),
             std::string("chmod +x a.txt"), std::string("git checkout -q --detach"),
             std::string(fixture_git) + " commit -q --allow-empty -m empty" }) {
        SCOPED_TRACE(change);
        write("a.txt", "edited\n");
        auto answer = preview_all();
        ASSERT_TRUE(answer.is_object()) << answer;
        in_repository(change);
        // Taken after the change, so the user's own change must survive the refusal along with
        // everything else.
        auto before = folder_print();
        EXPECT_EQ(revert_all(answer["token"]), files_changed);
        EXPECT_EQ(folder_print(), before);
        in_repository("git checkout -q main && git reset -q --hard && git clean -fdq");
    }
    // A single-path token does not confirm Revert all, nor the other way round.
    write("a.txt", "edited\n");
    // Each kind of token is unknown to the other command, so the answer is that of a used token
    // and not that of a changed file.
    auto one = preview("a.txt");
    EXPECT_EQ(revert_all(one["token"]), used);
    auto all = preview_all();
    EXPECT_EQ(revert("a.txt", all["token"]), used);
}

TEST_F(GitWorkspaceRevertTest, status_reads_start_no_file_system_monitor)
{
    // The marker is outside the work tree, so creating it could not alter the status being read.
    auto marker = repository().parent_path() / "monitor-ran";
    tavrin_test::write_file(repository().parent_path() / "monitor.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    // The script must be executable, or Git could not run it and the missing marker would prove
    // nothing.
    fs::permissions(repository().parent_path() / "monitor.sh", fs::perms::owner_all, fs::perm_options::replace);
    in_repository("git config core.fsmonitor '" + (repository().parent_path() / "monitor.sh").string() + "'");
    write("a.txt", "edited\n");
    auto answer = preview_all();
    // A preview that failed early would also leave no marker, so success is required before the
    // marker is checked.
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_FALSE(fs::exists(marker));
    // The commit message context is checked in the same way, under the same configuration.
    auto context = call("git_commit_message_context", { { "cwd", cwd() } });
    ASSERT_TRUE(context.is_object()) << context;
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(GitWorkspaceRevertTest, a_failing_random_source_fails_the_preview_job)
{
    using namespace tavrin_vazi_lib;
    SharedState state;
    // The first callable supplies the time and the second the new identifier, which here always
    // fails. A separate state and registry are built so that this source replaces the usual one.
    state.manage(std::make_shared<git_workspace::RevertConfirmations>([] { return std::chrono::steady_clock::now(); },
        []() -> std::expected<release_qa::Uuid, std::string> { return std::unexpected("no entropy"); }));
    write("a.txt", "edited\n");
    CommandRegistry registry;
    git_workspace::register_commands(registry);
    // Each command puts its own prefix before the source's error text, so the two sentences differ
    // although the cause is the same.
    for (auto [name, arguments, sentence] :
        { std::tuple { "git_workspace_revert_preview", nlohmann::json { { "cwd", cwd() }, { "path", "a.txt" } },
              "Git revert preview failed: no entropy" },
            std::tuple { "git_workspace_revert_all_preview", nlohmann::json { { "cwd", cwd() } },
                "Git bulk revert preview failed: no entropy" } }) {
        CommandInvocation invocation(name, "main", arguments, state);
        auto answer = boost::asio::co_spawn(
            AsyncRuntime::shared().executor(), (*registry.task(name))(std::move(invocation)), boost::asio::use_future);
        // Waits for the job on the shared runtime to finish, so it is over before the next round
        // and before the local state is destroyed.
        auto result = answer.get();
        // This must stop the test on success, because reading error() from an expected that holds
        // a value is undefined.
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), sentence);
    }
}

}
