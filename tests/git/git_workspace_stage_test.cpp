// Staging and unstaging from the Git tab against real Git, and the checks every change of the
// tab shares: the repository's top folder only, and the checkout the tab showed.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git_workspace_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using tavrin_test::GitWorkspaceFixture;

// Stages and unstages through the tab's operations and reads the index back with real Git. A
// success answers an object and a refusal answers a string; the tests check the staged names too,
// since a refused call must leave the index as it was. The optional head and branch arguments
// state which checkout the caller last saw, and the optional folder replaces the fixture's
// repository. Loops over several cases reset the index between passes, because every pass counts
// on starting with nothing staged.
class GitWorkspaceStageTest : public GitWorkspaceFixture {
protected:
    void SetUp() override
    {
        // Must come first: the commit below needs the repository that the base class prepares.
        GitWorkspaceFixture::SetUp();
        commit_named("a.txt", "a\n", "first");
    }
};

// Successes are objects, so comparing a whole answer with one of these texts also proves that the
// call was refused.
constexpr const char* outside_root = "Open the Git repository root before changing Git";
constexpr const char* changed = "The repository changed since it was shown. Refresh and try again.";

TEST_F(GitWorkspaceStageTest, whole_repository_stages_changes_deletions_and_new_files_then_unstages_them)
{
    // Committed first, so that removing the file later is a deletion Git tracks.
    commit_named("gone.txt", "g\n");
    write("a.txt", "changed\n");
    write("new.txt", "n\n");
    fs::remove(repository() / "gone.txt");
    // A null path means the whole repository, and false means stage rather than unstage.
    auto staged = stage(nullptr, false);
    ASSERT_TRUE(staged.is_object()) << staged;
    EXPECT_EQ(staged, ordered_json({ { "stdout", "" }, { "stderr", "" } }));
    EXPECT_EQ(staged_names(), "a.txt\ngone.txt\nnew.txt");

    // Passes the checkout as it really is, so the expected-checkout check is exercised on its
    // accepting side.
    auto unstaged = stage(nullptr, true, head(), "main");
    ASSERT_TRUE(unstaged.is_object()) << unstaged;
    EXPECT_EQ(staged_names(), "");
    // new.txt leaves the index but not the disk; it is simply untracked again.
    EXPECT_TRUE(fs::exists(repository() / "new.txt"));
}

TEST_F(GitWorkspaceStageTest, unstaging_either_side_of_a_rename_unstages_both)
{
    // A staged rename is a deletion of a.txt plus an addition of b.txt. Unstaging just the named
    // path would leave the other half staged.
    for (const char* side : { "b.txt", "a.txt" }) {
        in_repository("git mv a.txt b.txt");
        auto answer = stage(side, true);
        ASSERT_TRUE(answer.is_object()) << side << answer;
        EXPECT_EQ(staged_names(), "") << side;
        // After unstaging, b.txt is an untracked file and a.txt is missing from the disk. Both are
        // put right so that the second pass can do the same rename.
        in_repository("rm b.txt && git checkout -q -- a.txt");
    }
}

TEST_F(GitWorkspaceStageTest, pattern_characters_are_literal_names)
{
    // Read as a pattern, * would stage all four new files, and :(top)a would ask for a file named
    // a, which does not exist. The names b and a? are there to be caught by a wrong match.
    for (const char* name : { "*", ":(top)a", "b", "a?" })
        write(name, "x\n");
    for (const char* name : { "*", ":(top)a" }) {
        auto answer = stage(name, false);
        ASSERT_TRUE(answer.is_object()) << name << answer;
        EXPECT_EQ(staged_names(), name) << name;
        answer = stage(name, true);
        ASSERT_TRUE(answer.is_object()) << name << answer;
        EXPECT_EQ(staged_names(), "") << name;
    }
}

TEST_F(GitWorkspaceStageTest, paths_outside_the_repository_are_refused)
{
    struct Case {
        const char* path;
        bool accepted;
    };
    // The last path leads back to a.txt inside the repository and is refused all the same: a path
    // with .. is not resolved to see where it ends. A leading ./ is accepted.
    for (auto [path, accepted] : { Case { "", false }, Case { "/etc/passwd", false }, Case { "..", false },
             Case { "../a.txt", false }, Case { "sub/../../a.txt", false }, Case { "./a.txt", true },
             Case { "sub//../a.txt", false } }) {
        // Makes a.txt differ from the commit in every pass, so a refused path that was wrongly
        // reduced to a.txt would show up among the staged names.
        write("a.txt", std::string("changed ") + path + "\n");
        auto answer = stage(path, false);
        if (accepted) {
            EXPECT_TRUE(answer.is_object()) << path << answer;
            in_repository("git reset -q");
        } else {
            EXPECT_EQ(answer, "Choose a file inside the Git repository") << path;
            EXPECT_EQ(staged_names(), "") << path;
        }
    }
}

TEST_F(GitWorkspaceStageTest, without_commits_unstaging_removes_index_entries_only)
{
    // A separate repository is needed because SetUp has already committed in the fixture's own.
    auto fresh = home() / "fresh";
    shell("git init -q -b main '" + fresh.string() + "' && cd '" + fresh.string()
        + "' && echo x > x.txt && git add x.txt");
    // There is no commit to restore the entry from, so unstaging here means dropping x.txt from
    // the index. The file itself must stay.
    auto answer = stage("x.txt", true, nullptr, nullptr, fresh.string());
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_TRUE(fs::exists(fresh / "x.txt"));
    // A name the index does not hold is no error either.
    answer = stage("missing.txt", true, nullptr, nullptr, fresh.string());
    EXPECT_TRUE(answer.is_object()) << answer;
    // test -z makes the command fail if any staged name is left.
    shell("cd '" + fresh.string() + "' && test -z \"$(git diff --cached --name-only)\"");
}

TEST_F(GitWorkspaceStageTest, rename_with_a_non_unicode_side_asks_for_unstage_all)
{
    // The shell's printf turns \377 into the single byte 0xff, so the new name is not valid UTF-8
    // while the old one is.
    in_repository("git mv a.txt \"$(printf 'n\\377')\"");
    // The path asked for is fine, but unstaging it needs the other side as well, and that one
    // cannot be handled by name. With no path given, the next call succeeds.
    EXPECT_EQ(stage("a.txt", true), "This rename contains a non-Unicode path. Use Unstage all changes.");
    EXPECT_TRUE(stage(nullptr, true).is_object());
    EXPECT_EQ(staged_names(), "");
}

TEST_F(GitWorkspaceStageTest, git_failure_is_its_own_text)
{
    // Staging a name that exists nowhere is an error, whereas unstaging one is not.
    auto answer = stage("missing.txt", false);
    ASSERT_TRUE(answer.is_string()) << answer;
    EXPECT_EQ(answer, "fatal: pathspec 'missing.txt' did not match any files");
}

TEST_F(GitWorkspaceStageTest, expected_checkout_combinations)
{
    auto oid = head();
    write("a.txt", "changed\n");
    struct Case {
        ordered_json head;
        ordered_json branch;
        bool accepted;
    };
    // Two nulls mean that no checkout is claimed, and nothing is compared. As soon as one is
    // given, a null in the other is a claim too: an id without a branch says detached, a branch
    // without an id says no commits. Neither is true here, so both are refused.
    std::vector<Case> cases {
        { nullptr, nullptr, true },
        { oid, "main", true },
        { oid, nullptr, false },
        { nullptr, "main", false },
        { oid, "other", false },
        { std::string(40, '0'), "main", false },
    };
    for (const auto& c : cases) {
        auto answer = stage("a.txt", false, c.head, c.branch);
        if (c.accepted) {
            EXPECT_TRUE(answer.is_object()) << c.head << c.branch << answer;
        } else {
            EXPECT_EQ(answer, changed) << c.head << c.branch;
            EXPECT_EQ(staged_names(), "");
        }
        // Clears the accepted rows' staging, so that the next refusal can be checked against an
        // empty index.
        in_repository("git reset -q");
    }
    // A detached HEAD matches only an absent branch.
    in_repository("git checkout -q --detach");
    EXPECT_TRUE(stage("a.txt", false, oid, nullptr).is_object());
    in_repository("git reset -q");
    EXPECT_EQ(stage("a.txt", false, oid, "main"), changed);
    // A repository without commits matches only an absent HEAD.
    auto fresh = home() / "fresh";
    shell("git init -q -b main '" + fresh.string() + "' && touch '" + (fresh / "x").string() + "'");
    // The same pair of null and main that was refused above is accepted here, since this
    // repository has no commit.
    EXPECT_TRUE(stage("x", false, nullptr, "main", fresh.string()).is_object());
    EXPECT_EQ(stage("x", false, oid, "main", fresh.string()), changed);
}

TEST_F(GitWorkspaceStageTest, only_the_top_folder_may_change_git)
{
    fs::create_directories(repository() / "sub");
    // Gives the sub folder something to stage, so the empty index checked after the loop means
    // something.
    write("sub/s.txt", "s\n");
    auto outer = home() / "outer";
    shell("git init -q -b main '" + outer.string() + "' && mkdir -p '" + (outer / "project").string() + "'");
    tavrin_test::write_file(outer / "project" / "p.txt", "p\n");
    auto link = home() / "link";
    fs::create_directory_symlink(repository(), link);

    // One is a subfolder of the fixture's repository, the other a plain folder inside a different
    // one.
    for (const auto& folder : { repository() / "sub", outer / "project" }) {
        EXPECT_EQ(stage(nullptr, false, nullptr, nullptr, folder.string()), outside_root) << folder;
        EXPECT_EQ(commit("m", false, nullptr, nullptr, folder.string()), outside_root) << folder;
        // For outer/project this id and branch do not match either, as that repository has no
        // commits. The answer is still the one about the root, so the folder is checked before the
        // checkout.
        EXPECT_EQ(branch("x", true, head(), "main", folder.string()), outside_root) << folder;
    }
    EXPECT_EQ(staged_names(), "");
    // Both sides are made canonical, so a link to the top folder is that folder.
    auto answer = stage("sub/s.txt", false, nullptr, nullptr, link.string());
    EXPECT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(staged_names(), "sub/s.txt");
}

TEST_F(GitWorkspaceStageTest, outside_any_repository_the_lock_refuses)
{
    auto plain = home() / "plain";
    fs::create_directories(plain);
    auto answer = stage(nullptr, false, nullptr, nullptr, plain.string());
    ASSERT_TRUE(answer.is_string()) << answer;
    EXPECT_NE(answer.get<std::string>().find("not a git repository"), std::string::npos) << answer;
}

}
