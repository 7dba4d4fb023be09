/*
 * Checks how a label or project path becomes a slug, then drives worktree_create and
 * worktree_recreate against a real repository. The slug tests call the functions directly; the
 * others go through the fixture's call(), which answers a JSON object on success and a plain
 * string on refusal. Several refusal tests end by checking that managed() does not exist, which
 * proves something only because they create no worktree beforehand.
 */
#include <regex>

#include "worktree_fixture.hpp"

#include "git/project_git/worktree_create.hpp"

namespace {

using tavrin_test::WorktreeFixture;
using tavrin_test::read_file;
using tavrin_vazi_lib::project_git::worktree_label_slug;
using tavrin_vazi_lib::project_git::worktree_project_slug;

// Runs of characters other than ASCII letters and digits collapse into one hyphen, hyphens at
// either end are dropped, and a label with nothing left becomes "thread". The two long rows pin
// the limit of 28 characters: the first keeps 26 letters plus "ab"; in the second the space would
// be the 28th character, so its hyphen is trimmed and 27 letters remain. The two bytes of "ß" give
// a single hyphen.
TEST(WorktreeLabelSlug, follows_the_lower_case_walk)
{
    struct Case {
        const char* label;
        const char* slug;
    };
    const Case cases[] = {
        { "", "thread" },
        { "...", "thread" },
        { "\xC3\xA4\xC3\xB6\xC3\xBC", "thread" },
        { "Fix: Login issue!!", "fix-login-issue" },
        { "  --a__b--  ", "a-b" },
        { "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN", "abcdefghijklmnopqrstuvwxyzab" },
        { "abcdefghijklmnopqrstuvwxyza bc", "abcdefghijklmnopqrstuvwxyza" },
        // Capital I with dot above lower-cases to "i" and a combining dot.
        { "\xC4\xB0", "i" },
        { "My.Project", "my-project" },
        { "Straße 12", "stra-e-12" },
    };
    for (const auto& row : cases)
        EXPECT_EQ(worktree_label_slug(row.label), row.slug) << row.label;
}

// A name that is not valid UTF-8 is given up as a whole: "bad\xFF" gives "project", not "bad". The
// root has no last component to take a name from, so it falls back too.
TEST(WorktreeLabelSlug, project_folder_without_plain_utf8_name_is_project)
{
    EXPECT_EQ(worktree_project_slug("/work/My.Project"), "my-project");
    EXPECT_EQ(worktree_project_slug("/work/bad\xFF"), "project");
    EXPECT_EQ(worktree_project_slug("/"), "project");
}

class WorktreeCreate : public WorktreeFixture {};

TEST_F(WorktreeCreate, creates_a_managed_branch_and_folder_at_head)
{
    auto head = git("rev-parse HEAD");
    auto record = created("Fix login");
    ASSERT_TRUE(record.is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items())
        keys.push_back(key);
    // ordered_json keeps insertion order, so this fixes the order of the keys as well as their
    // names.
    EXPECT_EQ(keys, (std::vector<std::string> { "path", "branch", "baseCommit", "gitDir" }));
    auto branch = record["branch"].get<std::string>();
    ASSERT_TRUE(std::regex_match(branch, std::regex("tavrin/fix-login-[0-9a-f]{8}"))) << branch;
    auto path = path_of(record);
    // Branch and folder share the eight hex digits: tavrin/fix-login-1a2b3c4d lives in
    // fix-login-1a2b3c4d.
    EXPECT_EQ(path, managed() / "repository" / ("fix-login-" + branch.substr(branch.size() - 8)));
    EXPECT_EQ(record["baseCommit"], head);
    // The record names the project's own .git with links resolved, not the worktree's private git
    // directory.
    EXPECT_EQ(record["gitDir"], std::filesystem::canonical(repository() / ".git").string());
    EXPECT_EQ(git("symbolic-ref --short HEAD", path), branch);
    EXPECT_EQ(read_file(path / "README.md"), "hello\n");

    auto second = created("Fix login");
    EXPECT_NE(second["branch"], record["branch"]);
    EXPECT_NE(second["path"], record["path"]);
}

TEST_F(WorktreeCreate, unborn_repository_is_refused_before_any_folder)
{
    auto unborn = home() / "unborn";
    shell(with_path("git init -q -b main '{}'", unborn));
    auto answer = call("worktree_create", { { "projectPath", unborn.string() }, { "label", "x" } });
    EXPECT_EQ(answer, "Isolated worktrees require a repository with at least one commit");
    EXPECT_FALSE(std::filesystem::exists(managed()));
}

TEST_F(WorktreeCreate, project_subfolder_is_refused)
{
    write("sub/file", "x");
    commit_all();
    auto answer = call("worktree_create", { { "projectPath", (repository() / "sub").string() }, { "label", "x" } });
    ASSERT_TRUE(answer.is_string());
    EXPECT_FALSE(std::filesystem::exists(managed()));
}

TEST_F(WorktreeCreate, recreation_after_the_folder_was_deleted_starts_from_the_branch_tip)
{
    auto record = created();
    auto path = path_of(record);
    write("work.txt", "work\n", path);
    commit_all("work", path);
    auto tip = git("rev-parse HEAD", path);
    // Git keeps its own record of the worktree when only the folder goes, so recreation meets a
    // branch still listed as checked out.
    std::filesystem::remove_all(path);

    auto again = call("worktree_recreate",
        { { "projectPath", repository().string() }, { "branch", record["branch"] }, { "label", "Fix login" } });
    ASSERT_TRUE(again.is_object()) << again;
    EXPECT_EQ(again["branch"], record["branch"]);
    EXPECT_EQ(again["baseCommit"], tip);
    EXPECT_NE(again["path"], record["path"]);
    EXPECT_EQ(read_file(path_of(again) / "work.txt"), "work\n");
}

TEST_F(WorktreeCreate, recreation_refusals)
{
    struct Case {
        const char* branch;
        const char* answer;
    };
    // The prefix is compared with case, so "Tavrin/" is unmanaged, while "tavrin/" and "brenvolt/"
    // both pass that check and fail only on the missing branch.
    const Case cases[] = {
        { "feature/x", "That branch is not managed by Tavrin Zedi" },
        { "Tavrin/x-1a2b3c4d", "That branch is not managed by Tavrin Zedi" },
        { "brenvolt/old-1a2b3c4d", "The isolated branch is no longer available" },
        { "tavrin/gone-1a2b3c4d", "The isolated branch is no longer available" },
    };
    for (const auto& row : cases) {
        auto answer = call("worktree_recreate",
            { { "projectPath", repository().string() }, { "branch", row.branch }, { "label", "x" } });
        EXPECT_EQ(answer, row.answer) << row.branch;
    }
    // The unmanaged branch was refused before any folder was made.
    EXPECT_FALSE(std::filesystem::exists(managed()));
}

TEST_F(WorktreeCreate, recreation_of_a_branch_still_checked_out_answers_gits_sentence)
{
    auto record = created();
    auto answer = call("worktree_recreate",
        { { "projectPath", repository().string() }, { "branch", record["branch"] }, { "label", "x" } });
    ASSERT_TRUE(answer.is_string());
    // Only the branch name is looked for, which leaves the rest of git's wording free to vary.
    EXPECT_NE(answer.get<std::string>().find(record["branch"].get<std::string>()), std::string::npos) << answer;
}

}
